# Cross build for 32-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-i686): the deliverable
# Solvanta.Channels.dll with its stdcall exports. Its programs cannot run on the build machines.
set(SOLVANTA_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
