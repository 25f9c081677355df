# pip install of the package into a new virtual environment with no package
# index to reach, then an import that loads the library and gives the
# project's version, as does the wheel's metadata. Arguments: PYTHON, SOURCE,
# WORK_DIR, LIBRARY, PYTHON_ENV, VERSION.
file(REMOVE_RECURSE ${WORK_DIR})
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

run(${PYTHON} -m venv ${WORK_DIR}/venv)
run(${CMAKE_COMMAND} -E env PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1
    ${WORK_DIR}/venv/bin/pip install --quiet ${SOURCE})
run(${CMAKE_COMMAND} -E env ${PYTHON_ENV} BUSLINK_LIBRARY=${LIBRARY} ${WORK_DIR}/venv/bin/python -c
    "import buslink, importlib.metadata\nassert buslink.__file__.startswith('${WORK_DIR}')\nprint(buslink.code_text(0x115), buslink.__version__, importlib.metadata.version('buslink'))")
if(NOT output STREQUAL "Slave Not Aknowledging ${VERSION} ${VERSION}\n")
  message(FATAL_ERROR "unexpected output: ${output}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
