# Cross-builds static, self-contained 64-bit Windows executables with MinGW-w64 (the
# posix-threads compilers of Debian's g++-mingw-w64-x86-64-posix). The libraries come
# from the prefix tools/build-windows-deps prints:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#     -DDISCCONV_MINGW_PREFIX=$(tools/build-windows-deps)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

# try_compile projects see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DISCCONV_MINGW_PREFIX)
if(NOT DISCCONV_MINGW_PREFIX AND DEFINED ENV{DISCCONV_MINGW_PREFIX})
  set(DISCCONV_MINGW_PREFIX $ENV{DISCCONV_MINGW_PREFIX})
endif()
if(NOT DISCCONV_MINGW_PREFIX)
  message(FATAL_ERROR "Set DISCCONV_MINGW_PREFIX to the prefix tools/build-windows-deps prints")
endif()

set(CMAKE_FIND_ROOT_PATH ${DISCCONV_MINGW_PREFIX} /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_PREFIX_PATH ${DISCCONV_MINGW_PREFIX})

# pkg-config answers from the prefix alone, with what static linking needs.
set(ENV{PKG_CONFIG_LIBDIR} ${DISCCONV_MINGW_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN --static)

# The libraries are static: their headers must not expect DLL imports.
set(CMAKE_C_FLAGS_INIT "-DLIBARCHIVE_STATIC -DFLAC__NO_DLL")
set(CMAKE_CXX_FLAGS_INIT "-DLIBARCHIVE_STATIC -DFLAC__NO_DLL")
# Everything static, the C and C++ runtimes and winpthreads included, so that the
# executables need nothing but the system's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests and the sample disc generator run through Wine when found.
find_program(DISCCONV_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(DISCCONV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DISCCONV_WINE})
endif()
