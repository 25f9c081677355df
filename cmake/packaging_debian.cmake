# Debian packages, one per component (cmake/packaging.cmake has the table),
# as Debian splits a library: the shared library, its -dev package, and the
# programs apart. Dependencies on other packages come from the binaries
# themselves (dpkg-shlibdeps); those between our own packages from the
# table, at this exact version. No maintainer scripts: the library's
# package activates the ldconfig trigger instead.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${BUSLINK_PACKAGED_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libbuslink.so.2 is found in the build tree; its package comes from the table.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/buslink)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

# Written into each package's doc folder, as Debian wants it.
set(BUSLINK_DEB_DOC ${PROJECT_BINARY_DIR}/packaging)
string(TIMESTAMP BUSLINK_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(MAKE_DIRECTORY ${BUSLINK_DEB_DOC})

foreach(row ${BUSLINK_COMPONENT_TABLE})
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 component)
  list(GET row 1 package)
  list(GET row 2 section)
  list(GET row 3 summary)
  list(GET row 4 needs)
  if(NOT component IN_LIST BUSLINK_PACKAGED_COMPONENTS)
    continue()
  endif()
  string(TOUPPER ${component} C)
  set(CPACK_DEBIAN_${C}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${C}_PACKAGE_SECTION ${section})
  set(CPACK_COMPONENT_${C}_DESCRIPTION "${summary}\n${BUSLINK_DESCRIPTION_${component}}")
  set(CPACK_COMPONENT_${C}_DEPENDS ${needs})

  # The changelog of a native package, compressed as dh_compress would.
  set(dir ${BUSLINK_DEB_DOC}/${package})
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${dir}/changelog
    "${package} (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
    "  * Release ${PROJECT_VERSION}: see README.md of the sources.\n\n"
    " -- ${CPACK_PACKAGE_CONTACT}  ${BUSLINK_DEB_DATE}\n")
  execute_process(COMMAND gzip -9nf ${dir}/changelog RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${dir}/changelog")
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${dir}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

# The package of the library: its shlibs file for the packages built
# against it, and ldconfig run by trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
file(WRITE ${BUSLINK_DEB_DOC}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${BUSLINK_DEB_DOC}/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Manual pages compressed as Debian wants them; the ldconfig calls that
# CPack writes as maintainer scripts taken out again, as the trigger does
# their work.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_compress_man.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_without_scripts.cmake)
# The Python package runs under Debian's python3.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3")
