# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (POSIX threads flavour). The
# libraries that have no MinGW package are looked up in PAKMILL_WIN_PREFIX, where
# scripts/setup-windows.sh builds them; the tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR ${_triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triple}-ranlib CACHE FILEPATH "")

if(NOT PAKMILL_WIN_PREFIX AND DEFINED ENV{PAKMILL_WIN_PREFIX})
  set(PAKMILL_WIN_PREFIX "$ENV{PAKMILL_WIN_PREFIX}")
endif()
set(PAKMILL_WIN_PREFIX "${PAKMILL_WIN_PREFIX}" CACHE PATH "Where the Windows builds of the libraries are")
set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${PAKMILL_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything static: pakmill.exe needs no DLL beside it, only the system's own.
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The tests run the Windows programs under Wine (the wine64 package's loader), in a prefix inside
# the build folder, quietly, and with a UTF-8 locale: Wine converts arguments and file names with
# the Unix locale, and under "C" a Cyrillic name would arrive mangled.
find_program(PAKMILL_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(PAKMILL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEDEBUG=-all
      LC_ALL=C.UTF-8 ${PAKMILL_WINE})
endif()
