# Derives the reduced program's schema from the one schema source.
#
#   cmake -DINPUT=tesela.fbs -DOUTPUT=reduced/tesela.fbs -P reduced_schema.cmake
#
# Every line whose comment ends with the words "full build only" is dropped;
# all other lines are copied unchanged, so the reduced schema keeps the
# full one's declaration order, field ids and union tag values. The script
# fails when the source carries no such line: a renamed marker would
# otherwise yield a "reduced" schema identical to the full one.

foreach(var INPUT OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "reduced_schema.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" source)
if(NOT source MATCHES "\n$")
  string(APPEND source "\n")
endif()

set(marked_line "[^\n]*full build only[ \t\r]*\n")
string(REGEX MATCHALL "${marked_line}" marked "${source}")
list(LENGTH marked marked_count)
if(marked_count EQUAL 0)
  message(FATAL_ERROR "reduced_schema.cmake: ${INPUT} has no line marked \"full build only\"")
endif()

string(REGEX REPLACE "${marked_line}" "" reduced "${source}")
string(PREPEND reduced
  "// Generated from ${INPUT} by dropping its \"full build only\" lines (${marked_count}); do not edit.\n")
file(WRITE "${OUTPUT}.tmp" "${reduced}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
