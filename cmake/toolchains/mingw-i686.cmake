# Cross toolchain: Windows (i686) with Debian's MinGW-w64; use through the
# presets (cmake --preset win32) or -DCMAKE_TOOLCHAIN_FILE=<this file>.
set(MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
