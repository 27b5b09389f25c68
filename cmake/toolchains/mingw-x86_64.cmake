# Cross build for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64); its test
# programs run under wine64: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-x86_64.cmake
set(SOLVANTA_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
