// The bound loops. On x86-64, blocks of four vectors or more go to run()'s
// own function of whole steps and the rest in assembly (bound_x86.S), its
// body swapped for the bound's; smaller ones, as in run(), a vector and then
// a sample at a time. Built like the plugin, so that llvm-mca can be given
// the same objects as the bench runs.

#include "bound_loops.h"

#include <cstring>
#include <type_traits>

namespace {

// (A struct: GCC drops the attribute of an alias template.)
template <int lanes>
struct VectorOf {
    typedef float type __attribute__((vector_size(lanes * sizeof(float))));
};
template <int lanes>
using Vector = typename VectorOf<lanes>::type;

template <class V>
__attribute__((always_inline)) inline void load(V& v, const float* p)
{
    std::memcpy(&v, p, sizeof v);
}

template <class V>
__attribute__((always_inline)) inline void store(float* p, const V& v)
{
    std::memcpy(p, &v, sizeof v);
}

// Values the compiler cannot see through: used, or changed in place.
#if defined(__x86_64__)
#define BOUND_REGISTER "v"
#else
#define BOUND_REGISTER "w"
#endif
template <class V>
__attribute__((always_inline)) inline void use(const V& v)
{
    __asm__ volatile("" : : BOUND_REGISTER(v));
}
template <class V>
__attribute__((always_inline)) inline void launder_one(V& v)
{
    __asm__ volatile("" : "+" BOUND_REGISTER(v));
}
template <class... V>
__attribute__((always_inline)) inline void launder(V&... v)
{
    (launder_one(v), ...);
}

// The arithmetic on the first samples' values, from sample k to n, a vector
// and then a sample at a time.
template <int lanes, class V = Vector<lanes>>
__attribute__((always_inline)) inline void arithmetic_from(const float* const in[5], uint64_t k,
                                                           uint64_t n)
{
    if (n - k >= lanes) {
        V lo, hi, out_lo, out_hi, x;
        load(lo, in[0]);
        load(hi, in[1]);
        load(out_lo, in[2]);
        load(out_hi, in[3]);
        load(x, in[4]);
#pragma GCC unroll 4
        for (; n - k >= lanes; k += lanes) {
            launder(lo, hi, out_lo, out_hi, x);
            use((x - lo) / (hi - lo) * (out_hi - out_lo) + out_lo);
        }
    }
    if constexpr (lanes > 1) {
        arithmetic_from<1, float>(in, k, n);
    }
}

// The five inputs of one vector, or one sample, at k.
template <class V>
struct Inputs {
    Inputs(const float* const p[5], uint64_t k)
    {
        load(lo, p[0] + k);
        load(hi, p[1] + k);
        load(out_lo, p[2] + k);
        load(out_hi, p[3] + k);
        load(x, p[4] + k);
    }
    V lo, hi, out_lo, out_hi, x;
};

// One vector, or one sample, of the memory, tight (NEON's, in C++) and
// division bounds.
struct Memory {
    template <class V>
    static void at(const float* const p[5], float* out, uint64_t k)
    {
        Inputs<V> v(p, k);
        launder(v.lo, v.hi, v.out_lo, v.out_hi, v.x);
        store(out + k, v.x);
    }
};
struct Tight {
    template <class V>
    static void at(const float* const p[5], float* out, uint64_t k)
    {
        const Inputs<V> v(p, k);
        store(out + k, V((v.x - v.lo) / (v.hi - v.lo) * (v.out_hi - v.out_lo) + v.out_lo));
    }
};
struct Division {
    template <class V>
    static void at(const float* const p[5], float* out, uint64_t k)
    {
        V x, divisor;
        load(x, p[4] + k);
        load(divisor, p[1] + k);
        store(out + k, V(x / divisor));
    }
};

// A block of n samples, a vector and then a sample at a time; the pointers
// in registers, as run() has them, not read again after each store.
template <int lanes, class Kind>
__attribute__((always_inline)) inline void block(const float* const ports[6], uint64_t n)
{
    const float* const p[5] = {ports[0], ports[1], ports[2], ports[3], ports[4]};
    float* const out = const_cast<float*>(ports[5]);
    uint64_t k = 0;
#pragma GCC unroll 4
    for (; n - k >= lanes; k += lanes) {
        Kind::template at<Vector<lanes>>(p, out, k);
    }
    for (; k < n; ++k) {
        Kind::template at<float>(p, out, k);
    }
}

#if defined(__x86_64__)
struct Arithmetic;

} // namespace

#define BOUND_STEPS_FOR(unit)                                                    \
    extern "C" void bound_steps_arithmetic_##unit(const void* ports, uint64_t count); \
    extern "C" void bound_steps_memory_##unit(const void* ports, uint64_t count);     \
    extern "C" void bound_steps_division_##unit(const void* ports, uint64_t count);
BOUND_STEPS_FOR(avx512)
BOUND_STEPS_FOR(avx)
BOUND_STEPS_FOR(sse2)
extern "C" void bound_tight_sse2(const float* const ports[6], uint64_t count);
extern "C" void bound_tight_avx(const float* const ports[6], uint64_t count);
extern "C" void bound_tight_avx512(const float* const ports[6], uint64_t count);
extern "C" void bound_masked_avx512(const float* const ports[6], uint64_t count);

namespace {

// As run() maps a block: from four vectors on, all in assembly, reached by a
// tail call; below, a vector and then a sample at a time.
template <int lanes, class Kind>
__attribute__((always_inline)) inline void bound(const float* const ports[6], uint64_t n,
                                                 void (*steps)(const void*, uint64_t))
{
    if (n >= 4 * lanes) {
        return steps(ports, n);
    }
    if constexpr (std::is_same_v<Kind, Arithmetic>) {
        arithmetic_from<lanes>(ports, 0, n);
    } else {
        block<lanes, Kind>(ports, n);
    }
}

// Each unit's bounds, compiled for it as the plugin's variant is.
#define BOUNDS_FOR(unit, lanes, ...)                                                            \
    extern "C" __VA_ARGS__ void arithmetic_##unit(const float* const ports[6], uint64_t n) \
    {                                                                                       \
        bound<lanes, Arithmetic>(ports, n, bound_steps_arithmetic_##unit);                  \
    }                                                                                       \
    extern "C" __VA_ARGS__ void memory_##unit(const float* const ports[6], uint64_t n)     \
    {                                                                                       \
        bound<lanes, Memory>(ports, n, bound_steps_memory_##unit);                          \
    }                                                                                       \
    extern "C" __VA_ARGS__ void division_##unit(const float* const ports[6], uint64_t n)   \
    {                                                                                       \
        bound<lanes, Division>(ports, n, bound_steps_division_##unit);                      \
    }

} // namespace

BOUNDS_FOR(avx512, 16, __attribute__((target("avx512f"), noinline)))
BOUNDS_FOR(avx, 8, __attribute__((target("avx"), noinline)))
BOUNDS_FOR(sse2, 4, __attribute__((noinline)))

BoundLoops bound_loops(int lanes)
{
    switch (lanes) {
    case 16:
        return {"AVX-512", 16, arithmetic_avx512, memory_avx512, division_avx512, bound_tight_avx512,
                bound_masked_avx512};
    case 8: return {"AVX", 8, arithmetic_avx, memory_avx, division_avx, bound_tight_avx, nullptr};
    case 4: return {"SSE2", 4, arithmetic_sse2, memory_sse2, division_sse2, bound_tight_sse2, nullptr};
    default: return {};
    }
}
#else
} // namespace

// Elsewhere NEON's four lanes, all in C++.
extern "C" void arithmetic_neon(const float* const ports[6], uint64_t n)
{
    arithmetic_from<4>(ports, 0, n);
}
extern "C" void memory_neon(const float* const ports[6], uint64_t n)
{
    block<4, Memory>(ports, n);
}
extern "C" void division_neon(const float* const ports[6], uint64_t n)
{
    block<4, Division>(ports, n);
}
extern "C" void tight_neon(const float* const ports[6], uint64_t n)
{
    block<4, Tight>(ports, n);
}

BoundLoops bound_loops(int lanes)
{
    if (lanes == 4) {
        return {"NEON", 4, arithmetic_neon, memory_neon, division_neon, tight_neon, nullptr};
    }
    return {};
}
#endif
