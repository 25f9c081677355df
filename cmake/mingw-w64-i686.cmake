# Cross build for 32-bit Windows with Debian's mingw-w64 (i686, the posix
# thread model), where I2CLinkParams has 4-byte pointers and its 99-byte
# layout:
#   cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
set(CMAKE_SYSTEM_PROCESSOR x86)
set(BUSLINK_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
