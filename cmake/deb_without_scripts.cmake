# CPack, after it made the Debian packages: CPack writes postinst and postrm
# scripts that run ldconfig into a package with a shared library. The
# package's ldconfig trigger does that work, so they are taken out and the
# package made again from its own contents with dpkg-deb.
foreach(deb ${CPACK_PACKAGE_FILES})
  execute_process(COMMAND dpkg-deb --info ${deb} postinst OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE has_postinst)
  if(NOT has_postinst EQUAL 0)
    continue()
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
  execute_process(COMMAND dpkg-deb --root-owner-group --build ${tree} ${deb} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
