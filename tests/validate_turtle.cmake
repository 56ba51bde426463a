# Validates the bundle's Turtle against the LV2 schemas.
# Usage: cmake -DSORD_VALIDATE=... -DBUNDLE=... -P validate_turtle.cmake
execute_process(COMMAND dpkg -L lv2-dev OUTPUT_VARIABLE files RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot list the files of lv2-dev")
endif()
string(REGEX MATCHALL "[^\n]+\\.ttl" schemas "${files}")
list(LENGTH schemas count)
if(count LESS 20)
  message(FATAL_ERROR "only ${count} schema files found in lv2-dev")
endif()
file(GLOB ours "${BUNDLE}/*.ttl")
execute_process(COMMAND "${SORD_VALIDATE}" ${schemas} ${ours}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
message("${out}${err}")
if(NOT rc EQUAL 0 OR NOT "${out}${err}" MATCHES "Found 0 errors")
  message(FATAL_ERROR "sord_validate reports errors")
endif()
