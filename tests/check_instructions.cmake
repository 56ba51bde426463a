# Fails on any fused multiply-add, reciprocal-estimate or subnormal-flushing
# instruction in the shared object: each would change the results of the
# mapping.
# Usage: cmake -DSO=... -DOBJDUMP=... -DARCH=... -P check_instructions.cmake
include("${CMAKE_CURRENT_LIST_DIR}/fused_instructions.cmake")
execute_process(COMMAND "${OBJDUMP}" -d --no-show-raw-insn "${SO}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT listing MATCHES "lv2_descriptor")
  message(FATAL_ERROR "${OBJDUMP} could not disassemble ${SO}")
endif()
# GNU objdump puts a tab after the address, llvm-objdump spaces and a tab.
string(REGEX MATCHALL "\n *[0-9a-f]+:[ \t]+(${forbidden})[ \t\n]" hits "${listing}")
string(REGEX MATCHALL "\n *[0-9a-f]+:[ \t]+[a-z]" all "${listing}")
list(LENGTH all count)
message(STATUS "${count} instructions checked")
if(count LESS 100)
  message(FATAL_ERROR "could not read the disassembly of ${SO}")
endif()
if(hits)
  message(FATAL_ERROR "forbidden instructions in ${SO}:${hits}")
endif()
# Each register width a variant divides in (x86-64: xmm, ymm, zmm), so that
# the check is known to have read every variant's loop.
foreach(width ${WIDTHS})
  if(NOT listing MATCHES "\n *[0-9a-f]+:[ \t]+v?divps[ \t]+[^\n]*%${width}[0-9]")
    message(FATAL_ERROR "no division on ${width} registers in ${SO}: a variant is missing")
  endif()
  message(STATUS "divisions on ${width} registers found")
endforeach()
