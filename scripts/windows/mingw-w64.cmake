# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix threads, for std::thread).
# ZUNO_WINDOWS_PREFIX is the folder the dependencies were built into (scripts/windows/deps.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(ZUNO_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZUNO_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZUNO_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${ZUNO_MINGW}-windres)
set(CMAKE_AR ${ZUNO_MINGW}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${ZUNO_MINGW}-ranlib CACHE FILEPATH "")

if(NOT ZUNO_WINDOWS_PREFIX AND DEFINED ENV{ZUNO_WINDOWS_PREFIX})
  set(ZUNO_WINDOWS_PREFIX $ENV{ZUNO_WINDOWS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${ZUNO_MINGW} ${ZUNO_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static libraries only: the program needs no DLL beyond those of Windows itself. (Set after
# project(), where CMake's Windows platform files would otherwise put ".dll.a" first.)
set(CMAKE_PROJECT_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/static-libraries.cmake)
if(ZUNO_WINDOWS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR}
      ${ZUNO_WINDOWS_PREFIX}/lib/pkgconfig:${ZUNO_WINDOWS_PREFIX}/share/pkgconfig:/usr/${ZUNO_MINGW}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
  set(PKG_CONFIG_ARGN --static)
endif()

# Tests and helpers run under Wine.
find_program(ZUNO_WINE wine)
if(ZUNO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZUNO_WINE})
endif()
