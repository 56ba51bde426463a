# Each function of the object's assembly has call-frame information: an FDE
# whose range covers its address, so that a debugger, perf or a crash
# handler can unwind through it.
# A stripped object's symbols are read from its debug file, SYMBOLS.
# Usage: cmake -DSO=... [-DSYMBOLS=...] -DREADELF=... -DNM=... -DFUNCTIONS=a;b -P check_unwind.cmake
if(NOT SYMBOLS)
  set(SYMBOLS "${SO}")
endif()
execute_process(COMMAND "${NM}" "${SYMBOLS}" OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
execute_process(COMMAND "${READELF}" --debug-dump=frames "${SO}" OUTPUT_VARIABLE frames
                RESULT_VARIABLE rc2)
if(NOT rc EQUAL 0 OR NOT rc2 EQUAL 0)
  message(FATAL_ERROR "could not read the symbols or the frames of ${SO}")
endif()
string(REGEX MATCHALL "FDE [^\n]*pc=[0-9a-f]+\\.\\.[0-9a-f]+" fdes "${frames}")
foreach(function IN LISTS FUNCTIONS)
  if(NOT symbols MATCHES "([0-9a-f]+) [tT] ${function}\n")
    message(FATAL_ERROR "no function ${function} in ${SO}")
  endif()
  math(EXPR at "0x${CMAKE_MATCH_1}")
  set(covered FALSE)
  foreach(fde IN LISTS fdes)
    string(REGEX MATCH "pc=([0-9a-f]+)\\.\\.([0-9a-f]+)" range "${fde}")
    math(EXPR low "0x${CMAKE_MATCH_1}")
    math(EXPR high "0x${CMAKE_MATCH_2}")
    if(at GREATER_EQUAL low AND at LESS high)
      set(covered TRUE)
    endif()
  endforeach()
  if(NOT covered)
    message(FATAL_ERROR "${function} has no call-frame information")
  endif()
  message(STATUS "${function}: call-frame information found")
endforeach()
