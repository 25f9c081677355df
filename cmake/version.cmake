# The library's version, kept once in the file VERSION at the top of the
# tree as MAJOR.MINOR. CMake's project(VERSION), and from it the shared
# library's name, buslink.pc, the CMake package, the program's --version and
# the link record's DllVersion, take it from here; the Python package and its
# wheel read the same file. Gives BUSLINK_VERSION_FILE and BUSLINK_VERSION.
set(BUSLINK_VERSION_FILE ${CMAKE_CURRENT_LIST_DIR}/../VERSION)
file(STRINGS ${BUSLINK_VERSION_FILE} BUSLINK_VERSION LIMIT_COUNT 1)
# DllVersion is MAJOR * 100 + MINOR and reads back as MAJOR.%02u (211 is
# 2.11), so MINOR is written with two digits.
if(NOT BUSLINK_VERSION MATCHES "^[0-9]+\\.[0-9][0-9]$")
  message(FATAL_ERROR "${BUSLINK_VERSION_FILE}: '${BUSLINK_VERSION}' is no version MAJOR.MINOR (MINOR two digits)")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BUSLINK_VERSION_FILE})

# Writes DIR/buslink_version.h, the version for the library's own sources.
function(buslink_write_version_header dir)
  string(REPLACE "." ";" parts ${BUSLINK_VERSION})
  list(GET parts 0 major)
  list(GET parts 1 minor)
  math(EXPR dll "${major} * 100 + ${minor}")
  file(CONFIGURE OUTPUT ${dir}/buslink_version.h CONTENT
"// Written by the build from the file VERSION (cmake/version.cmake).
#pragma once

// The library's version as the link record's DllVersion gives it:
// MAJOR * 100 + MINOR, so that ${dll} is ${BUSLINK_VERSION}.
#define BUSLINK_DLL_VERSION ${dll}u
")
endfunction()
