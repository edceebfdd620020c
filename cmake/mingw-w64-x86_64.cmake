# Cross-builds the tree for 64-bit Windows with mingw-w64 (posix threads), on
# Linux. Programs link the C and C++ runtimes statically, so they import only
# system DLLs, and run here under Wine.
#
# The prefix holding the Windows builds of GoogleTest and libsodium comes from
# -DMIRELOT_WIN_DEPS=<prefix> or the environment variable of the same name
# (scripts/windows-deps prints it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MIRELOT_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MIRELOT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MIRELOT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MIRELOT_MINGW_TRIPLE}-windres)

# CMake reads this file again inside every try_compile, where only the
# variables named here survive; the environment carries the prefix there too.
if(NOT MIRELOT_WIN_DEPS AND DEFINED ENV{MIRELOT_WIN_DEPS})
  set(MIRELOT_WIN_DEPS $ENV{MIRELOT_WIN_DEPS})
endif()
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MIRELOT_WIN_DEPS)
if(MIRELOT_WIN_DEPS)
  set(ENV{MIRELOT_WIN_DEPS} ${MIRELOT_WIN_DEPS})
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${MIRELOT_MINGW_TRIPLE} ${MIRELOT_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see only the Windows builds, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${MIRELOT_WIN_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under the 64-bit Wine loader, so ctest and GoogleTest's
# case discovery work unchanged.
find_program(MIRELOT_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT MIRELOT_WINE64)
  find_program(MIRELOT_WINE64 NAMES wine64 wine)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${MIRELOT_WINE64})
