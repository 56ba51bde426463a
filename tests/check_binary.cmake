# The shared object exports lv2_descriptor alone and needs nothing but libc.
# Usage: cmake -DSO=... -DNM=... -DREADELF=... -P check_binary.cmake
execute_process(COMMAND "${NM}" -D --defined-only "${SO}"
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${SO}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(names)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND names "${name}")
endforeach()
message(STATUS "exported: ${names}")
if(NOT names STREQUAL "lv2_descriptor")
  message(FATAL_ERROR "exports must be lv2_descriptor alone, not: ${names}")
endif()

execute_process(COMMAND "${READELF}" -d "${SO}"
                OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${SO}")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
message(STATUS "needed: ${needed}")
if(NOT needed STREQUAL "Shared library: [libc.so.6]")
  message(FATAL_ERROR "must need libc.so.6 alone, not: ${needed}")
endif()

# A resolver that the loader must run: musl's refuses IRELATIVE relocations.
execute_process(COMMAND "${READELF}" -W -r -s "${SO}" OUTPUT_VARIABLE table RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${SO}")
endif()
string(REGEX MATCHALL "[^\n]*(IRELATIVE|IFUNC)[^\n]*" indirect "${table}")
if(indirect)
  message(FATAL_ERROR "an indirect function or IRELATIVE relocation: ${indirect}")
endif()

# A fast-math start-up file would set flush-to-zero in the host on load.
execute_process(COMMAND "${NM}" "${SO}" OUTPUT_VARIABLE all_symbols ERROR_QUIET)
if(all_symbols MATCHES "set_fast_math")
  message(FATAL_ERROR "linked with a fast-math start-up file")
endif()
