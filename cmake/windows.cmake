# Windows build settings, used when the target is Windows (a cross build with
# cmake/mingw-w64.cmake, or a native mingw-w64 build).

# Cross-built programs run under Wine: CTest starts each one through
# scripts/wine-run.sh with the build's own Wine prefix, which that script
# makes on first use and reuses after.
set(BUSLINK_WINEPREFIX ${CMAKE_BINARY_DIR}/wine CACHE PATH "Wine prefix in which cross-built tests run")
# A 32-bit build's prefix is made 32-bit (a prefix keeps the architecture it
# was made with: scripts/wine-env.sh).
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(BUSLINK_WINEARCH win64)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(BUSLINK_WINEARCH win32)
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEARCH=${BUSLINK_WINEARCH} ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh
                                    ${BUSLINK_WINEPREFIX})
endif()

# A Linux build of this tree on the build machine, whose vantik-sim and
# pty_echo are the peers of the tests under Wine; scripts/windows.sh makes
# one in build-win/host and passes it.
set(BUSLINK_HOST_BUILD "" CACHE PATH "Linux build folder of this tree with vantik-sim and pty_echo, for the tests under Wine")

# GoogleTest from its sources (Debian: the googletest package), built with
# the target's compiler, since the build machine's libraries do not fit.
set(BUSLINK_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources, for a cross build")
macro(buslink_googletest_for_target)
  if(NOT EXISTS ${BUSLINK_GTEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${BUSLINK_GTEST_SOURCE}: "
                        "install them (apt-get install googletest) or set BUSLINK_GTEST_SOURCE")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(${BUSLINK_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endmacro()
