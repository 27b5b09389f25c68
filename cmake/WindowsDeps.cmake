# Third-party libraries of the Windows cross build. MinGW-w64 has no packages of them here, but the
# ones the Windows build needs are header-only: spdlog (with fmt), nlohmann-json and SimpleIni are
# used from the machine's own headers. Only those headers are exposed, through a folder of links
# in the build tree: adding /usr/include itself would put the host's C library headers in front
# of MinGW's.
set(SOLVANTA_WIN_HEADERS ${CMAKE_BINARY_DIR}/third_party/include)
file(MAKE_DIRECTORY ${SOLVANTA_WIN_HEADERS})
foreach(entry spdlog fmt nlohmann SimpleIni.h)
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "/usr/include/${entry} is missing: run scripts/install-deps.sh")
  endif()
  file(CREATE_LINK /usr/include/${entry} ${SOLVANTA_WIN_HEADERS}/${entry} SYMBOLIC)
endforeach()

# fmt compiled into every object that uses it (FMT_HEADER_ONLY), spdlog header-only on top of it.
add_library(solvanta_fmt INTERFACE)
target_include_directories(solvanta_fmt SYSTEM INTERFACE ${SOLVANTA_WIN_HEADERS})
target_compile_definitions(solvanta_fmt INTERFACE FMT_HEADER_ONLY=1)
add_library(fmt::fmt ALIAS solvanta_fmt)

add_library(solvanta_spdlog INTERFACE)
target_compile_definitions(solvanta_spdlog INTERFACE SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL)
target_link_libraries(solvanta_spdlog INTERFACE solvanta_fmt)
add_library(spdlog::spdlog ALIAS solvanta_spdlog)

add_library(solvanta_nlohmann_json INTERFACE)
target_include_directories(solvanta_nlohmann_json SYSTEM INTERFACE ${SOLVANTA_WIN_HEADERS})
add_library(nlohmann_json::nlohmann_json ALIAS solvanta_nlohmann_json)

# Boost: Beast and Asio, header-only, for the gateway connector's link. Only the boost folder is
# exposed, as for the others. Asio on Windows is Winsock: ws2_32, and mswsock for its
# AcceptEx/ConnectEx.
if(NOT EXISTS /usr/include/boost/beast.hpp)
  message(FATAL_ERROR "/usr/include/boost is missing: run scripts/install-deps.sh")
endif()
file(CREATE_LINK /usr/include/boost ${SOLVANTA_WIN_HEADERS}/boost SYMBOLIC)
add_library(solvanta_boost_headers INTERFACE)
target_include_directories(solvanta_boost_headers SYSTEM INTERFACE ${SOLVANTA_WIN_HEADERS})
target_link_libraries(solvanta_boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS solvanta_boost_headers)

# SimpleIni is included as <SimpleIni.h>, as on Linux where it sits in /usr/include.
include_directories(SYSTEM ${SOLVANTA_WIN_HEADERS})

# Windows headers: Unicode (W) functions by default, nothing of the old <windows.h> extras, no
# min/max macros, no GDI (whose ERROR macro would clash), and the API of Windows 10.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX NOGDI _WIN32_WINNT=0x0A00
                        __USE_MINGW_ANSI_STDIO=1)
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:SHELL:-include ${PROJECT_SOURCE_DIR}/cmake/win32/prelude.h>")
# printf-style formatting goes through MinGW's C99 functions (__USE_MINGW_ANSI_STDIO above), but
# GCC checks format(printf) declarations against the Microsoft runtime's, which has no %zu or %lld;
# the Linux build checks the same format strings.
add_compile_options(-Wno-format)
