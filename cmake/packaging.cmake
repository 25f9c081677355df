# Packages from the install rules (cpack in a build tree; scripts/package.sh
# makes and checks them): Debian packages on Linux, one zip archive per
# architecture on Windows. Each install rule names a component; a component
# becomes a package once some rule installs into it, so a new program is one
# install(... COMPONENT name) line, here or in its own folder.

# The table of components: name, Debian package, section, summary, and the
# components whose packages it needs besides what dpkg-shlibdeps finds. The
# library's package carries its SONAME's major number (libbuslink2).
set(BUSLINK_DEB_LIBRARY libbuslink${PROJECT_VERSION_MAJOR})
set(BUSLINK_COMPONENT_TABLE
  "runtime|${BUSLINK_DEB_LIBRARY}|libs|I2C bus access through a Vantik serial I2C host adapter (library)|"
  "dev|libbuslink-dev|libdevel|I2C bus access through a Vantik adapter (development files)|runtime"
  "tools|buslink-tools|electronics|buslink, a command-line program for I2C buses behind a Vantik adapter|runtime"
  "python|python3-buslink|python|I2C bus access through a Vantik adapter (Python 3 package, smbus2 interface)|runtime"
  "sim|vantik-sim|electronics|emulator of a Vantik serial I2C host adapter on a pseudo-terminal|"
  "memverify|memverify|electronics|dialog program that writes and verifies an I2C EEPROM through a Vantik adapter|runtime"
  "studio|buslink-studio|electronics|graphical workbench for I2C buses behind a Vantik adapter|runtime")

# The longer description of each package, after the summary.
set(BUSLINK_DESCRIPTION_runtime "libbuslink drives an I2C bus through a Vantik host adapter on a serial port:
twelve C functions that return at once and notify their outcome, a
per-thread message queue that runs them, and a blocking layer over them.")
set(BUSLINK_DESCRIPTION_dev "The headers, the pkg-config file, the CMake package (find_package(buslink))
and the link libbuslink.so for building programs against libbuslink.")
set(BUSLINK_DESCRIPTION_tools "The buslink program detects devices, reads and writes registers, runs
combined transfers, reads, writes and verifies EEPROMs, serves as a slave
and reports the link's status, with a manual page and bash completion.")
set(BUSLINK_DESCRIPTION_python "The Python package buslink: buslink.Bus, the blocking interface, and
buslink.SMBus with the interface of smbus2, so that device drivers written
for smbus2 run on the adapter. It loads the installed libbuslink.")
set(BUSLINK_DESCRIPTION_sim "vantik-sim speaks the adapter's line protocol on a pseudo-terminal, with
simulated 24C-series EEPROMs, register files, an external bus master and
named fault switches, so that programs can be tested without hardware.")
set(BUSLINK_DESCRIPTION_memverify "memverify writes a pattern into the I2C EEPROM at 0xAE page by page, reads
it back in one transaction and shows PASS, FAIL or READ?.")
set(BUSLINK_DESCRIPTION_studio "buslink-studio shows and drives the devices on a bus behind the adapter.")

set(CPACK_PACKAGE_NAME buslink)
set(CPACK_PACKAGE_VENDOR "buslink developers")
set(CPACK_PACKAGE_CONTACT "buslink developers <maintainers@users.noreply.c-seed-e5ed52f6.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

# The components that some install rule fills, in the table's order.
get_cmake_property(BUSLINK_INSTALLED_COMPONENTS COMPONENTS)
set(BUSLINK_PACKAGED_COMPONENTS)
foreach(row ${BUSLINK_COMPONENT_TABLE})
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 component)
  if(component IN_LIST BUSLINK_INSTALLED_COMPONENTS)
    list(APPEND BUSLINK_PACKAGED_COMPONENTS ${component})
  endif()
endforeach()
foreach(component ${BUSLINK_INSTALLED_COMPONENTS})
  if(NOT component IN_LIST BUSLINK_PACKAGED_COMPONENTS)
    message(FATAL_ERROR "install component '${component}' is in no package: add it to BUSLINK_COMPONENT_TABLE")
  endif()
endforeach()

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/packaging_windows.cmake)
else()
  include(${CMAKE_CURRENT_LIST_DIR}/packaging_debian.cmake)
endif()
include(CPack)
