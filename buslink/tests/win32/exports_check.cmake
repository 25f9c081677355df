# buslink.dll exports exactly the functions that the public headers declare
# with BUSLINK_API or MSGQUEUE_API, as libbuslink.so does.
# Arguments: DEF (the buslink.def the link wrote), INCLUDE (the public
# include folder).
file(STRINGS ${DEF} def_lines REGEX "^[ \t]+[A-Za-z_][A-Za-z0-9_]*")
set(exported)
foreach(line ${def_lines})
  string(REGEX MATCH "[A-Za-z_][A-Za-z0-9_]*" name "${line}")
  list(APPEND exported ${name})
endforeach()
set(declared)
file(GLOB headers ${INCLUDE}/buslink/*.h)
foreach(header ${headers})
  file(READ ${header} text)
  # Declarations begin their line; the markers' own definitions do not.
  string(REGEX MATCHALL "\n(BUSLINK|MSGQUEUE)_API [A-Za-z0-9_ *]*[ *]([A-Za-z_][A-Za-z0-9_]*)\\(" decls "${text}")
  foreach(d ${decls})
    string(REGEX REPLACE ".*[ *]([A-Za-z_][A-Za-z0-9_]*)\\($" "\\1" name "${d}")
    list(APPEND declared ${name})
  endforeach()
endforeach()
list(SORT exported)
list(REMOVE_DUPLICATES declared)
list(SORT declared)
if(NOT exported STREQUAL declared)
  message(FATAL_ERROR "buslink.dll exports\n  ${exported}\nbut the headers declare\n  ${declared}")
endif()
list(LENGTH exported n)
message(STATUS "buslink.dll exports the ${n} functions of the headers")
