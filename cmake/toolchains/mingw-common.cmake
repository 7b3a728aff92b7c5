# What both mingw-w64 toolchain files share; each sets
# talmoro_mingw_triple, talmoro_mingw_processor and talmoro_wine_arch
# first. Only the target is chosen here: the build type, the library kind,
# the project's options and the install prefix stay the caller's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${talmoro_mingw_processor})

# The POSIX thread model of Debian's compilers: a program's std::thread
# needs it with GCC 12. The library itself uses no threads library (see
# library/platform/threads.h), so its DLL needs none either.
set(CMAKE_C_COMPILER ${talmoro_mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${talmoro_mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${talmoro_mingw_triple}-windres)

# Libraries and headers of the target only; programs of the build machine.
# Packages are searched everywhere, so that a consumer's CMAKE_PREFIX_PATH
# finds an installed talmoro wherever it lies.
set(CMAKE_FIND_ROOT_PATH /usr/${talmoro_mingw_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Programs of the build run under Wine (ctest, custom commands): quietly,
# in a Wine prefix of the build's own unless the caller names one.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR
    "${CMAKE_CURRENT_LIST_DIR}/wine-run;${talmoro_wine_arch};${CMAKE_BINARY_DIR}/wine-prefix")
endif()
