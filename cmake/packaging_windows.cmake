# The Windows archive: one zip per architecture (buslink-VERSION-win64.zip,
# buslink-VERSION-win32.zip), everything in one folder of that name, nothing
# to install system-wide: bin/ (buslink.dll, buslink.exe, memverify.exe),
# lib/ (the import libraries for mingw-w64 and MSVC, buslink.def, the CMake
# package and buslink.pc), include/buslink/, README-windows.txt and the licence.
set(CPACK_GENERATOR ZIP)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_COMPONENTS_ALL ${BUSLINK_PACKAGED_COMPONENTS})
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(BUSLINK_WINDOWS_ARCH win32)
else()
  set(BUSLINK_WINDOWS_ARCH win64)
endif()
set(CPACK_PACKAGE_FILE_NAME buslink-${PROJECT_VERSION}-${BUSLINK_WINDOWS_ARCH})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/README-windows.txt DESTINATION . COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT runtime)
