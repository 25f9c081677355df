# What the two mingw-w64 toolchain files share: the compilers of the triple
# BUSLINK_MINGW_TRIPLE that the file including this one sets.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${BUSLINK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BUSLINK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${BUSLINK_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${BUSLINK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread linked in: no runtime DLLs to ship.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
