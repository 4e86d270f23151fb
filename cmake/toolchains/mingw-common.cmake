# Cross toolchain for Windows with Debian's MinGW-w64, POSIX thread model
# (std::thread, std::mutex and std::condition_variable need it). Included by
# mingw-i686.cmake and mingw-x86_64.cmake, which set MINGW_ARCH first.
# Test programs run under Wine: cmake/VelkorWine.cmake, included by the
# project, sets the CMAKE_CROSSCOMPILING_EMULATOR for them.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${MINGW_ARCH})
set(MINGW_TRIPLET ${MINGW_ARCH}-w64-mingw32)

set(CMAKE_C_COMPILER   ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER  ${MINGW_TRIPLET}-windres)

# Headers, libraries and packages come from the MinGW sysroot only, never
# from the host; programs (code generators and the like) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Link the GCC, C++ and winpthread runtimes statically, so that the DLL and
# the test programs need no MinGW DLLs beside them (on Windows or under Wine).
set(CMAKE_EXE_LINKER_FLAGS_INIT    "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
