// The widest vector unit that both this x86-64 CPU and its operating system
// support, read with CPUID and XGETBV, less AVX-512 where it slows the host.
// Asked once, by lv2_descriptor, so that the loader needs no resolver and
// no run() call dispatches.
#pragma once

#include <cpuid.h>

#include <cstdint>

namespace {

// Intel cores whose 512-bit floating-point code lowers the clock of the
// whole core for milliseconds after it ends, so that the host and every
// other plugin on that thread run slower: the AVX2 variant runs there. The
// models Linux keeps off 512-bit code for the same reason
// (zmm_exclusion_list); Rocket Lake, Sapphire Rapids and later, and AMD's
// Zen 4 and Zen 5, are not among them.
constexpr uint32_t zmm_slowed_intel_models[] = {
    0x55,             // Skylake-SP, Cascade Lake, Cooper Lake
    0x6a, 0x6c,       // Ice Lake server (SP, D)
    0x7d, 0x7e, 0x9d, // Ice Lake client, NNP-I
    0x8c, 0x8d,       // Tiger Lake
};

// Whether the CPU is one of those, from its vendor and CPUID leaf 1's
// signature: family 6 and its display model (extended model above the low
// four bits).
inline bool zmm_slows_the_core(uint32_t signature)
{
    unsigned max_leaf, b, c, d;
    __cpuid(0, max_leaf, b, c, d);
    const bool intel = b == 0x756e6547 && d == 0x49656e69 && c == 0x6c65746e; // "GenuineIntel"
    if (!intel || ((signature >> 8) & 0xf) != 6) {
        return false;
    }
    const uint32_t model = ((signature >> 12) & 0xf0) | ((signature >> 4) & 0xf);
    for (const uint32_t slowed : zmm_slowed_intel_models) {
        if (model == slowed) {
            return true;
        }
    }
    return false;
}

// Lanes of 32-bit floats in one register: 16 (AVX-512), 8 (AVX2) or 4 (SSE2).
inline int widest_x86_lanes()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) {
        return 4;
    }
    const uint32_t signature = a;
    // Which register states the system saves on a switch: a unit whose
    // registers it does not save must not be used, whatever CPUID says.
    uint32_t xcr0_lo, xcr0_hi;
    __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    constexpr uint32_t sse_avx = 0x6, opmask_zmm = 0xe0;
    if ((xcr0_lo & sse_avx) != sse_avx || !__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        return 4;
    }
    const bool avx2 = (b & bit_AVX2) != 0;
    if ((b & bit_AVX512F) && (xcr0_lo & opmask_zmm) == opmask_zmm &&
        !(avx2 && zmm_slows_the_core(signature))) {
        return 16;
    }
    return avx2 ? 8 : 4;
}

} // namespace
