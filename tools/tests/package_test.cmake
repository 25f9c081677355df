# Installs the build into a fresh prefix, builds examples/ against it through
# the CMake package and through pkg-config, and runs the checks that need no
# adapter. Arguments: BUILD_DIR, EXAMPLES_DIR, WORK_DIR, GENERATOR, LIBDIR,
# VERSION (the project's), and PYTHON, PYTHON_DIR, PYTHON_ENV for the Python
# package (when PYTHON is set).
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

function(expect text)
  string(FIND "${output}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "expected '${text}' in:\n${output}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(file ${LIBDIR}/libbuslink.so.2 ${LIBDIR}/libbuslink.so include/buslink/buslink.h include/buslink/msgqueue.h include/buslink/bus.h
             ${LIBDIR}/pkgconfig/buslink.pc ${LIBDIR}/cmake/buslink/buslinkConfig.cmake
             ${LIBDIR}/cmake/buslink/buslinkConfigVersion.cmake bin/buslink
             share/man/man1/buslink.1 share/bash-completion/completions/buslink)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S ${EXAMPLES_DIR} -B ${WORK_DIR}/build -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/eeprom_peek --help)
expect("usage:")
run(${WORK_DIR}/build/eeprom_peek --version)
expect("buslink ${VERSION} (interface 2)")
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${LIBDIR} ${WORK_DIR}/build/link_status --version)
expect("buslink ${VERSION} (interface 2)")
# The installed Python package finds the installed library on its own.
if(PYTHON)
  run(${CMAKE_COMMAND} -E env ${PYTHON_ENV} PYTHONPATH=${prefix}/${PYTHON_DIR} ${PYTHON} -c
      "import buslink\nprint(buslink.__file__, buslink.code_name(0x341), buslink.__version__)")
  expect("${prefix}/${PYTHON_DIR}/buslink/__init__.py BUS_ERR_TIMEOUT ${VERSION}\n")
endif()
# The installed program finds the installed library on its own.
run(${prefix}/bin/buslink --help)
expect("usage: buslink [OPTIONS] COMMAND [ARGS]")
file(REMOVE_RECURSE ${WORK_DIR})
