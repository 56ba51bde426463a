# Fails on any fused multiply-add or reciprocal-estimate instruction in the
# shared object: either would change the results of the mapping.
# Usage: cmake -DSO=... -DOBJDUMP=... -DARCH=... -P check_instructions.cmake
if(ARCH MATCHES "aarch64|arm64")
  set(forbidden "fn?m(add|sub)|fml[as]|frecp[es]|frsqrt[es]")
elseif(ARCH MATCHES "x86_64|AMD64|i.86")
  set(forbidden "vfn?m(add|sub)[0-9a-z]*|v?rcp[0-9]*[ps]s|v?rsqrt[0-9]*[ps]s|vfmaddsub[0-9a-z]*|vfmsubadd[0-9a-z]*")
else()
  message(FATAL_ERROR "no instruction list for ${ARCH}")
endif()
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
