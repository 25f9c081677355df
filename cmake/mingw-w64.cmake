# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix thread
# model, which std::thread and GoogleTest need):
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# mingw-w64-i686.cmake is the same for 32-bit Windows. The programs are
# linked statically against the compiler's runtime, so that buslink.dll and
# the .exe files need nothing but Windows' own DLLs.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(BUSLINK_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
