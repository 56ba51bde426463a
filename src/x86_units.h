// The widest vector unit that both this x86-64 CPU and its operating system
// support, read with CPUID and XGETBV. Asked once, by lv2_descriptor, so
// that the loader needs no resolver and no run() call dispatches.
#pragma once

#include <cpuid.h>

#include <cstdint>

namespace {

// Lanes of 32-bit floats in one register: 16 (AVX-512), 8 (AVX2) or 4 (SSE2).
inline int widest_x86_lanes()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) {
        return 4;
    }
    // Which register states the system saves on a switch: a unit whose
    // registers it does not save must not be used, whatever CPUID says.
    uint32_t xcr0_lo, xcr0_hi;
    __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    constexpr uint32_t sse_avx = 0x6, opmask_zmm = 0xe0;
    if ((xcr0_lo & sse_avx) != sse_avx || !__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        return 4;
    }
    if ((b & bit_AVX512F) && (xcr0_lo & opmask_zmm) == opmask_zmm) {
        return 16;
    }
    return (b & bit_AVX2) ? 8 : 4;
}

} // namespace
