# libprotobuf's view of the published print protocol (include/solvanta/print.proto), shared by the
# interop tests and the codec benchmark. A yardstick only: never linked into the product.
find_package(Protobuf REQUIRED)
if(NOT TARGET print_proto)
  protobuf_generate_cpp(PRINT_PROTO_SRCS PRINT_PROTO_HDRS
    ${PROJECT_SOURCE_DIR}/include/solvanta/print.proto)
  add_library(print_proto STATIC ${PRINT_PROTO_SRCS} ${PRINT_PROTO_HDRS})
  target_compile_options(print_proto PRIVATE -w) # generated code
  target_include_directories(print_proto SYSTEM PUBLIC ${CMAKE_CURRENT_BINARY_DIR})
  target_link_libraries(print_proto PUBLIC protobuf::libprotobuf)
endif()
