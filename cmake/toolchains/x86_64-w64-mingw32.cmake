# Cross build for 64-bit Windows with Debian's MinGW-w64 compilers of the
# posix thread model (g++-mingw-w64-x86-64-posix); the win32 model lacks
# std::thread and std::recursive_mutex. Programs built here run through Wine
# (wine64), which ctest and gtest_discover_tests use as the emulator.
#
# Libraries and packages are searched for only in the MinGW-w64 tree and in
# the directories that CMAKE_FIND_ROOT_PATH already holds when this file is
# read (the Windows presets put the dependency prefix there), never among the
# build machine's own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)

list(APPEND CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian installs wine64 outside PATH; without it the programs still build.
find_program(MINGW_WINE64 wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(MINGW_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MINGW_WINE64})
endif()
