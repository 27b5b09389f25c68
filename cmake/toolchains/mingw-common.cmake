# Shared part of the MinGW-w64 cross toolchains; included by mingw-x86_64.cmake and
# mingw-i686.cmake after they set SOLVANTA_MINGW_TRIPLE.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10)

# The "-posix" compilers: their C++ runtime has std::thread, std::mutex and timed waits, which
# the runtime's locks and threads are built on (the "-win32" ones have none of them).
set(CMAKE_C_COMPILER ${SOLVANTA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SOLVANTA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${SOLVANTA_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${SOLVANTA_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${SOLVANTA_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${SOLVANTA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's runtime (libgcc, libstdc++, winpthread) is linked in statically, so the DLL and
# the programs need nothing beside them but system DLLs: a machine, or a wine prefix, has no
# MinGW runtime DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test programs run under wine (64-bit only; 32-bit programs cannot run on the build machines).
if(SOLVANTA_MINGW_TRIPLE STREQUAL "x86_64-w64-mingw32")
  find_program(SOLVANTA_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
  if(SOLVANTA_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${SOLVANTA_WINE})
  endif()
endif()
