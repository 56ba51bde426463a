// The mapping: the six steps for one sample, for one to three samples, for
// a vector of any width, and for a whole block of any length.
#pragma once

#include "exact_math.h"

#include <cstddef>
#include <cstdint>

#if defined(__aarch64__)
#include "map_aarch64.h"
#elif defined(__x86_64__)
#include "map_x86.h"
#endif

// Private to the plugin's one object, as the rest of its code.
namespace {

// The instance record: the six ports' buffers, in port order. run() reads
// it once and hands the assembly loops the six pointers; the bench's bounds
// read it by that order, eight bytes a port (record.inc).
struct SpanMap {
    const float* in_min;
    const float* in_max;
    const float* out_min;
    const float* out_max;
    const float* input;
    float* output;
};
static_assert(sizeof(SpanMap) == 6 * sizeof(float*) && offsetof(SpanMap, output) == 5 * sizeof(float*),
              "six pointers in port order, nothing between them");

// The six steps, each rounded on its own, in this order. The build turns off
// contraction, so the multiply and the add are never fused.
inline float map_sample(float in_min, float in_max, float out_min,
                        float out_max, float input)
{
    const float offset = input - in_min;
    const float in_width = in_max - in_min;
    const float position = offset / in_width;
    const float out_width = out_max - out_min;
    const float scaled = position * out_width;
    return scaled + out_min;
}

// One to three samples, written out one by one: too few for any vector
// set-up to pay, and no loop for a compiler to turn into one.
__attribute__((always_inline)) inline void
map_few(const float* in_min, const float* in_max, const float* out_min,
        const float* out_max, const float* input, float* output,
        uint64_t count)
{
    output[0] = map_sample(in_min[0], in_max[0], out_min[0], out_max[0], input[0]);
    if (__builtin_expect(count == 1, 1)) {
        return;
    }
    output[1] = map_sample(in_min[1], in_max[1], out_min[1], out_max[1], input[1]);
    if (count == 2) {
        return;
    }
    output[2] = map_sample(in_min[2], in_max[2], out_min[2], out_max[2], input[2]);
}

// Several samples at a time, each lane still taking the same six steps. The
// vector types are generic: the compiler lowers them to the registers of the
// target (SSE2, AVX, AVX-512, NEON).
template <int lanes>
struct Lanes {
    typedef float type __attribute__((vector_size(lanes * sizeof(float))));
    // The same vector, as found in a host buffer: aligned only as a float,
    // and allowed to alias it.
    typedef float unaligned
        __attribute__((vector_size(lanes * sizeof(float)), aligned(alignof(float)), may_alias));

    // Each bound is read from memory once. GCC on x86 otherwise folds a
    // second load of in_min and out_min into their second use, and with five
    // streams per sample the extra loads cost more than the division. (Not
    // where a vector may be wider than the unit's registers.)
    __attribute__((always_inline)) static void load(type& v, const float* p)
    {
        v = *reinterpret_cast<const unaligned*>(p);
#if defined(__x86_64__) && !defined(__clang__) && !defined(SPAN_MAP_VARIANT_LOGIC)
        __asm__("" : "+v"(v));
#endif
    }

    // Inlined into each processor variant of the caller, so that every
    // variant gets its own registers.
    __attribute__((always_inline)) static void
    map(const float* in_min, const float* in_max, const float* out_min,
        const float* out_max, const float* input, float* output)
    {
        // All five inputs are loaded before the output is stored, so the
        // output may be any of the input buffers.
        type lo, hi, out_lo, out_hi, x;
        load(lo, in_min);
        load(hi, in_max);
        load(out_lo, out_min);
        load(out_hi, out_max);
        load(x, input);
        const type offset = x - lo;
        const type in_width = hi - lo;
        const type position = offset / in_width;
        const type out_width = out_hi - out_lo;
        const type scaled = position * out_width;
        *reinterpret_cast<unaligned*>(output) = scaled + out_lo;
    }
};

// Where the whole steps are assembly: on x86-64 a function per unit that
// maps the whole block, steps and rest; on AArch64 one that maps its steps
// of 16. Elsewhere, in a build that tests each x86-64 variant's logic on the
// machine's own vector unit, and in one that measures the compiler's loop,
// the same steps in the same order, written with the vectors above.
#if defined(SPAN_MAP_VARIANT_LOGIC) || defined(SPAN_MAP_PORTABLE_STEPS) || \
    !(defined(__x86_64__) || defined(__aarch64__))
constexpr bool steps_in_assembly = false;
#else
constexpr bool steps_in_assembly = true;
#endif

// The whole steps of a block of count samples, its first count rounded down
// to a multiple of step samples (on x86-64, in assembly, the rest as well).
template <int wide, uint64_t step>
__attribute__((always_inline)) inline void map_whole_steps(const SpanMap& ports, uint64_t count)
{
    if constexpr (!steps_in_assembly) {
        for (uint64_t at = 0; at != (count & ~(step - 1)); at += wide) {
            Lanes<wide>::map(ports.in_min + at, ports.in_max + at, ports.out_min + at,
                             ports.out_max + at, ports.input + at, ports.output + at);
        }
    } else {
#if defined(__aarch64__)
        span_map_pipelined(ports.in_min, ports.in_max, ports.out_min, ports.out_max, ports.input,
                           ports.output, count);
#elif defined(__x86_64__)
        const span_map_pointer_register out_max = {reinterpret_cast<uintptr_t>(ports.out_max), 0};
        if constexpr (wide == 16) {
            span_map_steps_avx512(ports.input, count, ports.in_min, ports.in_max, ports.out_min,
                                  ports.output, out_max);
        } else if constexpr (wide == 8) {
            span_map_steps_avx(ports.input, count, ports.in_min, ports.in_max, ports.out_min,
                               ports.output, out_max);
        } else {
            span_map_steps_sse2(ports.input, count, ports.in_min, ports.in_max, ports.out_min,
                                ports.output, out_max);
        }
#endif
    }
}

// After any whole steps: full vectors of the widest width, then halves
// down to four lanes, then the last few samples one by one.
template <int wide>
__attribute__((always_inline)) inline void
map_rest(const float* in_min, const float* in_max, const float* out_min,
         const float* out_max, const float* input, float* output, uint64_t count)
{
    // Each pointer steps on by itself: seven live values in all, so the
    // mapping fits the registers a call may clobber and needs no frame.
    const auto step = [&](uint64_t n) {
        in_min += n;
        in_max += n;
        out_min += n;
        out_max += n;
        input += n;
        output += n;
        count -= n;
    };
#if defined(__aarch64__) && !defined(SPAN_MAP_PORTABLE_STEPS)
    // The pipelined loop leaves fewer than 16 samples, and a block too short
    // for it (below 32) holds at most one step of 16: one step here, not a
    // loop, so the pipelined loop is the code's one loop of full steps.
    if (wide == 16 && count >= 16) {
        Lanes<16>::map(in_min, in_max, out_min, out_max, input, output);
        step(16);
    }
#endif
    for (; count >= wide; step(wide)) {
        Lanes<wide>::map(in_min, in_max, out_min, out_max, input, output);
    }
    if (wide > 8 && count >= 8) {
        Lanes<8>::map(in_min, in_max, out_min, out_max, input, output);
        step(8);
    }
    if (wide > 4 && count >= 4) {
        Lanes<4>::map(in_min, in_max, out_min, out_max, input, output);
        step(4);
    }
    if (count != 0) {
        map_few(in_min, in_max, out_min, out_max, input, output, count);
    }
}

// A whole block: whole steps in a loop of their own where the processor
// has one (AArch64, x86-64), and the rest; nothing is read or written past
// the count. The rest goes first, so that the loop of whole steps is a tail
// call, handed the six pointers in registers, and run() needs no frame (but
// on x86-64's SSE2 variant, whose short rest after a vector saves one
// register); on x86-64 the assembly maps the rest itself. Each sample
// depends on its own index alone, so the order changes nothing.
template <int wide>
__attribute__((always_inline)) inline void map_blocks(const SpanMap& ports, uint64_t count)
{
    // The straight path, one test: a block this small cannot hide a taken
    // jump. A count of 0 wraps round and goes the long way, doing nothing.
    if (__builtin_expect(count - 1 < 3, 1)) {
        map_few(ports.in_min, ports.in_max, ports.out_min, ports.out_max, ports.input, ports.output,
                count);
        return;
    }
#if defined(__aarch64__) && !defined(SPAN_MAP_PORTABLE_STEPS)
    constexpr uint64_t step = 16, fewest = 32;
    constexpr bool rest_in_steps = false;
#elif defined(__x86_64__)
    constexpr uint64_t step = 4 * wide, fewest = step;
    constexpr bool rest_in_steps = steps_in_assembly;
#else
    constexpr uint64_t step = 0, fewest = 0;
    constexpr bool rest_in_steps = false;
#endif
    // The rest after the steps gets a copy of its own, so that a block
    // shorter than a step takes the path it took before there were steps,
    // whose last test returns as soon as no sample is left.
    if (step != 0 && count >= fewest) {
        if (!rest_in_steps) {
            const uint64_t whole = count & ~(step - 1);
            map_rest<wide>(ports.in_min + whole, ports.in_max + whole, ports.out_min + whole,
                           ports.out_max + whole, ports.input + whole, ports.output + whole,
                           count & (step - 1));
        }
        return map_whole_steps<wide, step>(ports, count);
    }
    map_rest<wide>(ports.in_min, ports.in_max, ports.out_min, ports.out_max, ports.input,
                   ports.output, count);
}

} // namespace
