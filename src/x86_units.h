// The widest vector unit that both this x86-64 CPU and its operating system
// support, read with CPUID and XGETBV, less AVX-512 where it slows the host.
// Asked by lv2_descriptor, at each call (a host makes one or two as it loads
// the object), so that the loader needs no resolver and no run() call
// dispatches.
#pragma once

#include <cpuid.h>

#include <cstdint>

namespace {

// Intel cores whose 512-bit floating-point code lowers the clock of the
// whole core for milliseconds after it ends, so that the host and every
// other plugin on that thread run slower: the AVX variant runs there. The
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

// The units a variant of run() is built for, each named for the
// instructions its code needs.
enum class X86Unit { sse2, avx, avx512 };

// Lanes of 32-bit floats in one of the unit's registers.
constexpr int x86_lanes(X86Unit unit)
{
    return unit == X86Unit::avx512 ? 16 : unit == X86Unit::avx ? 8 : 4;
}

inline X86Unit widest_x86_unit()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) {
        return X86Unit::sse2;
    }
    const uint32_t signature = a;
    // Which register states the system saves on a switch: a unit whose
    // registers it does not save must not be used, whatever CPUID says.
    uint32_t xcr0_lo, xcr0_hi;
    __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    constexpr uint32_t sse_avx = 0x6, opmask_zmm = 0xe0;
    if ((xcr0_lo & sse_avx) != sse_avx) {
        return X86Unit::sse2;
    }
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX512F) &&
        (xcr0_lo & opmask_zmm) == opmask_zmm && !zmm_slows_the_core(signature)) {
        return X86Unit::avx512;
    }
    return X86Unit::avx;
}

} // namespace
