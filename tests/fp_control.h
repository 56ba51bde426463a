// Each processor's floating-point control register, less its sticky status
// flags, and its control for flushing subnormals to zero where it has one;
// where it has none, flush_control is null and no_flush_control says why.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace span_map_test {

#if defined(__x86_64__) || defined(__i386__)
constexpr const char* flush_control = "MXCSR FTZ and DAZ";
constexpr const char* no_flush_control = "";
inline uint64_t control_register() { return _mm_getcsr() & ~0x3fu; }
inline void set_flush(bool on)
{
    _mm_setcsr(on ? _mm_getcsr() | 0x8040u : _mm_getcsr() & ~0x8040u);
}
#elif defined(__aarch64__)
constexpr const char* flush_control = "FPCR.FZ";
constexpr const char* no_flush_control = "";
inline uint64_t control_register()
{
    uint64_t fpcr;
    __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
    return fpcr;
}
inline void set_flush(bool on)
{
    const uint64_t fpcr = on ? control_register() | (1u << 24) : control_register() & ~(1u << 24);
    __asm__ volatile("msr fpcr, %0" : : "r"(fpcr));
}
#elif defined(__arm__)
constexpr const char* flush_control = "FPSCR.FZ";
constexpr const char* no_flush_control = "";
inline uint32_t fpscr()
{
    uint32_t v;
    __asm__ volatile("vmrs %0, fpscr" : "=r"(v));
    return v;
}
// Less the condition flags (31-27) and the cumulative exception flags.
inline uint64_t control_register() { return fpscr() & ~0xf800009fu; }
inline void set_flush(bool on)
{
    const uint32_t v = on ? fpscr() | (1u << 24) : fpscr() & ~(1u << 24);
    __asm__ volatile("vmsr fpscr, %0" : : "r"(v));
}
#else
// No flush-to-zero control: the rounding mode is the whole control.
constexpr const char* flush_control = nullptr;
inline uint64_t control_register();
inline void set_flush(bool) {}
#if defined(__riscv)
constexpr const char* no_flush_control = "RISC-V has no flush-to-zero control";
inline uint64_t control_register()
{
    uint64_t frm;
    __asm__ volatile("frrm %0" : "=r"(frm));
    return frm;
}
#elif defined(__powerpc64__)
constexpr const char* no_flush_control =
    "POWER has no flush-to-zero control; what its non-IEEE mode does is the implementation's to define";
inline uint64_t control_register()
{
    double fpscr;
    __asm__ volatile("mffs %0" : "=d"(fpscr));
    uint64_t v;
    __builtin_memcpy(&v, &fpscr, sizeof v);
    return v & 0xff; // exception enables, non-IEEE mode, rounding
}
#elif defined(__s390x__)
constexpr const char* no_flush_control = "s390x has no flush-to-zero control";
inline uint64_t control_register()
{
    uint32_t fpc;
    __asm__ volatile("efpc %0" : "=d"(fpc));
    return fpc & 0xf8000007u; // exception masks, rounding
}
#endif
#endif

} // namespace span_map_test
