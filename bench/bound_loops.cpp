// The bound loops. On x86-64 their whole steps are run()'s own loop in
// assembly, its body swapped for the bound's; what is left after them, as in
// run(), goes a vector and then a sample at a time. Built like the plugin,
// so that llvm-mca can be given the same objects as the bench runs.

#include "bound_loops.h"

#if defined(__x86_64__)
#include "../src/map_x86.h"
#endif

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

// One vector, or one sample, of the memory and division bounds.
struct Memory {
    template <class V>
    static void at(const float* const p[5], float* out, uint64_t k)
    {
        V lo, hi, out_lo, out_hi, x;
        load(lo, p[0] + k);
        load(hi, p[1] + k);
        load(out_lo, p[2] + k);
        load(out_hi, p[3] + k);
        load(x, p[4] + k);
        launder(lo, hi, out_lo, out_hi, x);
        store(out + k, x);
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

// From sample k to n, a vector and then a sample at a time; the pointers in
// registers, as run() has them, not read again after each store.
template <int lanes, class Kind>
__attribute__((always_inline)) inline void from(const float* const in[5], float* out, uint64_t k,
                                                uint64_t n)
{
    const float* const p[5] = {in[0], in[1], in[2], in[3], in[4]};
#pragma GCC unroll 4
    for (; n - k >= lanes; k += lanes) {
        Kind::template at<Vector<lanes>>(p, out, k);
    }
    for (; k < n; ++k) {
        Kind::template at<float>(p, out, k);
    }
}

#if defined(__x86_64__)
// Bodies for run()'s loop, in its registers: vector n's first three for
// memory and division, 2n and 2n + 1 for the arithmetic, whose five values
// stay in 8 to 12 (input, in_min, in_max, out_min, out_max).
#define BOUND_MACROS \
    ".macro bound_memory n\n" \
    "    .altmacro\n" \
    "    bound_memory_as %%(3 * \\n), %%(3 * \\n + 1), %%(3 * \\n + 2), %%(\\n * %c[bytes])\n" \
    ".endm\n" \
    ".macro bound_memory_as x, lo, hi, at\n" \
    "    .noaltmacro\n" \
    "    span_map_x86_load %c[bytes], %[input], \\at, \\x\n" \
    "    span_map_x86_load %c[bytes], %[in_min], \\at, \\lo\n" \
    "    span_map_x86_load %c[bytes], %[in_max], \\at, \\hi\n" \
    "    span_map_x86_load %c[bytes], %[out_min], \\at, \\lo\n" \
    "    span_map_x86_load %c[bytes], %[out_max], \\at, \\hi\n" \
    "    span_map_x86_store %c[bytes], \\x, %[output], \\at\n" \
    ".endm\n" \
    ".macro bound_division n\n" \
    "    .altmacro\n" \
    "    bound_division_as %%(3 * \\n), %%(3 * \\n + 2), %%(\\n * %c[bytes])\n" \
    ".endm\n" \
    ".macro bound_division_as x, hi, at\n" \
    "    .noaltmacro\n" \
    "    span_map_x86_load %c[bytes], %[input], \\at, \\x\n" \
    "    span_map_x86_load %c[bytes], %[in_max], \\at, \\hi\n" \
    "    span_map_x86_op div, %c[bytes], \\hi, \\x, \\x\n" \
    "    span_map_x86_store %c[bytes], \\x, %[output], \\at\n" \
    ".endm\n" \
    ".macro bound_arithmetic n\n" \
    "    .altmacro\n" \
    "    bound_arithmetic_as %%(2 * \\n), %%(2 * \\n + 1)\n" \
    ".endm\n" \
    ".macro bound_arithmetic_as a, b\n" \
    "    .noaltmacro\n" \
    "    span_map_x86_op sub, %c[bytes], 9, 8, \\a\n" \
    "    span_map_x86_op sub, %c[bytes], 9, 10, \\b\n" \
    "    span_map_x86_op div, %c[bytes], \\b, \\a, \\a\n" \
    "    span_map_x86_op sub, %c[bytes], 11, 12, \\b\n" \
    "    span_map_x86_op mul, %c[bytes], \\b, \\a, \\a\n" \
    "    span_map_x86_op add, %c[bytes], 11, \\a, \\a\n" \
    ".endm\n" \
    /* The arithmetic's values, from the samples the index starts at. */ \
    ".macro bound_values\n" \
    "    span_map_x86_load %c[bytes], %[input], 0, 8\n" \
    "    span_map_x86_load %c[bytes], %[in_min], 0, 9\n" \
    "    span_map_x86_load %c[bytes], %[in_max], 0, 10\n" \
    "    span_map_x86_load %c[bytes], %[out_min], 0, 11\n" \
    "    span_map_x86_load %c[bytes], %[out_max], 0, 12\n" \
    ".endm\n"
#define BOUND_PURGE \
    ".purgem bound_memory\n" \
    ".purgem bound_memory_as\n" \
    ".purgem bound_division\n" \
    ".purgem bound_division_as\n" \
    ".purgem bound_arithmetic\n" \
    ".purgem bound_arithmetic_as\n" \
    ".purgem bound_values\n"

// The whole steps of one bound: its body in run()'s loop, over the streams
// from their starts, indexed as run() indexes them from their ends.
#define BOUND_STEPS(body)                                                                        \
    __asm__ volatile(SPAN_MAP_X86_MACROS BOUND_MACROS body SPAN_MAP_X86_PURGE BOUND_PURGE        \
                     : [i] "+r"(i)                                                               \
                     : [in_min] "r"(in[0] + whole), [in_max] "r"(in[1] + whole),                 \
                       [out_min] "r"(in[2] + whole), [out_max] "r"(in[3] + whole),               \
                       [input] "r"(in[4] + whole), [output] "r"(out + whole),                    \
                       [bytes] "i"(lanes * sizeof(float)), [step] "i"(4 * lanes * sizeof(float)) \
                     : SPAN_MAP_X86_VECTOR_REGISTERS, "cc", "memory")

struct Arithmetic;

template <int lanes, class Kind>
__attribute__((always_inline)) inline void bound(const float* const in[5], float* out, uint64_t n)
{
    const uint64_t whole = n & ~uint64_t{4 * lanes - 1};
    if (whole != 0) {
        int64_t i = -static_cast<int64_t>(whole * sizeof(float));
        if constexpr (std::is_same_v<Kind, Arithmetic>) {
            BOUND_STEPS("bound_values\nspan_map_x86_steps bound_arithmetic\n");
        } else if constexpr (std::is_same_v<Kind, Memory>) {
            BOUND_STEPS("span_map_x86_steps bound_memory\n");
        } else {
            BOUND_STEPS("span_map_x86_steps bound_division\n");
        }
    }
    if constexpr (std::is_same_v<Kind, Arithmetic>) {
        arithmetic_from<lanes>(in, whole, n);
    } else {
        from<lanes, Kind>(in, out, whole, n);
    }
}

// Each unit's bounds, compiled for it as the plugin's variant is.
#define BOUNDS_FOR(unit, lanes, ...)                                                            \
    extern "C" __VA_ARGS__ void arithmetic_##unit(const float* const in[5], float* out,        \
                                                  uint64_t n)                                   \
    {                                                                                           \
        bound<lanes, Arithmetic>(in, out, n);                                                   \
    }                                                                                           \
    extern "C" __VA_ARGS__ void memory_##unit(const float* const in[5], float* out, uint64_t n) \
    {                                                                                           \
        bound<lanes, Memory>(in, out, n);                                                       \
    }                                                                                           \
    extern "C" __VA_ARGS__ void division_##unit(const float* const in[5], float* out,          \
                                                uint64_t n)                                     \
    {                                                                                           \
        bound<lanes, Division>(in, out, n);                                                     \
    }

} // namespace

BOUNDS_FOR(avx512, 16, __attribute__((target("avx512f"), noinline)))
BOUNDS_FOR(avx2, 8, __attribute__((target("avx2"), noinline)))
BOUNDS_FOR(sse2, 4, __attribute__((noinline)))

BoundLoops bound_loops(int lanes)
{
    switch (lanes) {
    case 16: return {"AVX-512", 16, arithmetic_avx512, memory_avx512, division_avx512};
    case 8: return {"AVX2", 8, arithmetic_avx2, memory_avx2, division_avx2};
    case 4: return {"SSE2", 4, arithmetic_sse2, memory_sse2, division_sse2};
    default: return {};
    }
}
#else
} // namespace

// Elsewhere NEON's four lanes, all in C++.
extern "C" void arithmetic_neon(const float* const in[5], float*, uint64_t n)
{
    arithmetic_from<4>(in, 0, n);
}
extern "C" void memory_neon(const float* const in[5], float* out, uint64_t n)
{
    from<4, Memory>(in, out, 0, n);
}
extern "C" void division_neon(const float* const in[5], float* out, uint64_t n)
{
    from<4, Division>(in, out, 0, n);
}

BoundLoops bound_loops(int lanes)
{
    if (lanes == 4) {
        return {"NEON", 4, arithmetic_neon, memory_neon, division_neon};
    }
    return {};
}
#endif
