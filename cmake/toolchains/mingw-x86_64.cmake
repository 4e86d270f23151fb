# Cross toolchain: Windows (x86_64) with Debian's MinGW-w64; use through the
# presets (cmake --preset win64) or -DCMAKE_TOOLCHAIN_FILE=<this file>.
set(MINGW_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
