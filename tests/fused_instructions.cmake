# For ARCH, the instructions that would change the mapping's results, as
# GNU objdump and the compiler's assembly name them: fused multiply-adds
# (fused), and with them reciprocal estimates and vector arithmetic that
# flushes subnormals whatever the environment says (forbidden); and the flag
# that gives the compiler a unit that fuses (fma_unit), where it is not there
# already; and a division, to tell that the mapping's code is there at all.
set(fma_unit "")
set(divide "div")
set(extra "")
if(ARCH MATCHES "aarch64|arm64")
  set(fused "fn?m(add|sub)|fml[as]")
  set(estimates "frecp[es]|frsqrt[es]")
elseif(ARCH MATCHES "x86_64|AMD64|i.86")
  set(fused "vfn?m(add|sub)[0-9a-z]*|vfmaddsub[0-9a-z]*|vfmsubadd[0-9a-z]*")
  set(estimates "v?rcp[0-9]*[ps]s|v?rsqrt[0-9]*[ps]s")
  set(fma_unit -mfma)
  if(ARCH MATCHES "i.86")
    # x87 arithmetic carries 80 bits.
    set(extra "fi?(add|sub|subr|mul|div|divr)[pls]?")
  endif()
elseif(ARCH MATCHES "^arm")
  set(fused "vfn?m[as]\\.f(32|64)")
  set(estimates "vr(ecp|sqrt)[es]\\.f32")
  set(fma_unit -mfpu=neon-vfpv4)
  # NEON flushes subnormals in every mode; VFP works on s registers alone.
  set(extra "v(add|sub|mul|div|mla|mls|abs|neg)\\.f32[ \t]+[qd][0-9]+,")
elseif(ARCH MATCHES "ppc64|powerpc64")
  set(fused "fn?m(add|sub)s?\\.?|x[sv]n?m(add|sub)[am][sd]p|vn?m(add|sub)fp")
  set(estimates "fres\\.?|frsqrtes?\\.?|x[sv]re[sd]p|x[sv]rsqrte[sd]p|vrefp|vrsqrtefp")
  # Linux starts AltiVec in non-Java mode, which flushes subnormals; VSX
  # does not.
  set(extra "v(add|sub)fp")
elseif(ARCH MATCHES "riscv64")
  set(fused "fn?m(add|sub)\\.[sdhq]|vfn?m(acc|add|sac|sub)\\.v[vf]")
  set(estimates "vfrec7\\.v|vfrsqrt7\\.v")
elseif(ARCH MATCHES "s390x")
  set(fused "m[as][ed]br?|[vw]fn?m[as][sd]b")
  set(estimates "")
  set(divide "debr")
else()
  message(FATAL_ERROR "no instruction list for ${ARCH}")
endif()
set(forbidden "${fused}")
foreach(more ${estimates} ${extra})
  string(APPEND forbidden "|${more}")
endforeach()
