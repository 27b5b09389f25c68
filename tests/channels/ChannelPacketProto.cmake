# libprotobuf's view of the channel packet, shared by the interop tests and the codec benchmark.
# libprotobuf is only a yardstick: it is never linked into the product.
find_package(Protobuf REQUIRED)
if(NOT TARGET channel_packet_proto)
  protobuf_generate_cpp(CHANNEL_PACKET_PROTO_SRCS CHANNEL_PACKET_PROTO_HDRS
    ${CMAKE_CURRENT_LIST_DIR}/channel_packet.proto)
  add_library(channel_packet_proto STATIC ${CHANNEL_PACKET_PROTO_SRCS} ${CHANNEL_PACKET_PROTO_HDRS})
  # Generated code: not ours to keep warning-free.
  target_compile_options(channel_packet_proto PRIVATE -w)
  target_include_directories(channel_packet_proto SYSTEM PUBLIC ${CMAKE_CURRENT_BINARY_DIR})
  target_link_libraries(channel_packet_proto PUBLIC protobuf::libprotobuf)
endif()
