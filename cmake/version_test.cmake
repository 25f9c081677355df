# Every place that states the library's version agrees with the file VERSION
# (cmake/version.cmake): the buslink program and the library's DllVersion,
# the shared library's name, buslink.pc, the CMake package, the public
# header's text, and the Python package and its wheel backend as they run
# from the source tree. Arguments: VERSION_FILE, PROGRAM, LIBRARY, PC_FILE,
# CONFIG_VERSION_FILE, HEADER, PYTHON (may be empty), PYTHON_SOURCE, PYTHON_ENV.
file(STRINGS ${VERSION_FILE} version LIMIT_COUNT 1)
string(REPLACE "." ";" parts ${version})
list(GET parts 0 major)
list(GET parts 1 minor)
math(EXPR dll "${major} * 100 + ${minor}")
set(failures)
function(check what got expected)
  if(NOT got STREQUAL expected)
    set(failures "${failures}\n  ${what}: '${got}', expected '${expected}'" PARENT_SCOPE)
  endif()
endfunction()

execute_process(COMMAND ${PROGRAM} --version OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE)
check("buslink --version" "${out}" "buslink ${version} (library ${version}, interface 2)")

get_filename_component(name ${LIBRARY} NAME)
check("shared library" "${name}" "libbuslink.so.${version}")

file(STRINGS ${PC_FILE} pc REGEX "^Version:")
check("buslink.pc" "${pc}" "Version: ${version}")

set(PACKAGE_FIND_VERSION ${version})
set(PACKAGE_FIND_VERSION_MAJOR ${major})
include(${CONFIG_VERSION_FILE})
check("CMake package version" "${PACKAGE_VERSION}" "${version}")

file(READ ${HEADER} text)
string(REGEX MATCH "library version ([0-9.]+) \\(DllVersion ([0-9]+)" said "${text}")
check("buslink.h" "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}" "${version} ${dll}")

if(PYTHON)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${PYTHON_ENV} PYTHONPATH=${PYTHON_SOURCE}:${PYTHON_SOURCE}/_build
                          ${PYTHON} -c "import backend, buslink; print(buslink.__version__, backend.VERSION)"
                  OUTPUT_VARIABLE out ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  check("Python package, wheel backend" "${out}${err}" "${version} ${version}")
endif()

if(failures)
  message(FATAL_ERROR "versions that differ from ${VERSION_FILE}:${failures}")
endif()
message(STATUS "every version is ${version} (DllVersion ${dll})")
