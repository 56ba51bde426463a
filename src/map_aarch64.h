// Steps of 16 samples on AArch64, software-pipelined for cores that issue in
// program order (Cortex-A53, A55): in each of the four slots of a step, one
// vector of four samples is divided while the vector before it is
// multiplied, the one before that is finished and stored, and the next
// step's inputs are loaded and subtracted, so no instruction waits on the
// one just before it. In assembly because a compiler's scheduler is free to
// undo any order, and the order is the point; the arithmetic is the same six
// separately rounded steps, one instruction each.
#pragma once

#include <cassert>
#include <cstdint>

// Vector n (0..3) of a step keeps its offset in v<n>, its input width in
// v<4+n>, its quotient and then its scaled value in v<16+n>, its output
// width in v<20+n> and its out_min in v<24+n>; v28 and v29 hold in_min and
// out_max on their way in. Each macro takes a slot or vector number and
// derives the rest (the assembler's %(expression) gives a register number).
//
//   slot j | divides | multiplies | finishes and stores | loads
//   -------+---------+------------+---------------------+---------------------------
//     0    |    0    |  3 (last)  |  2 (last step)      |  next 0, output range of 2
//     1    |    1    |  0         |  3 (last step)      |  next 1, output range of 3
//     2    |    2    |  1         |  0                  |  next 2, output range of 0 (next)
//     3    |    3    |  2         |  1                  |  next 3, output range of 1 (next)
//
// Slot j loads the next step's vector j at byte 64 + 16j, and the output
// range of the vector it finishes, for the next time it is finished, at
// 32 + 16j. It stores that vector at 16((j + 2) mod 4) bytes from the last
// step's start (slots 0, 1) or this one's (slots 2, 3).
#define SPAN_MAP_AARCH64_MACROS \
    ".macro span_map_slot j\n" \
    "    .altmacro\n" \
    "    span_map_slot_as \\j, %%(\\j), %%(4 + \\j), %%(16 + \\j), %%(16 + ((\\j + 3) & 3)), %%(20 + ((\\j + 3) & 3)), %%(16 + ((\\j + 2) & 3)), %%(24 + ((\\j + 2) & 3)), %%(20 + ((\\j + 2) & 3))\n" \
    "    .noaltmacro\n" \
    ".endm\n" \
    ".macro span_map_slot_as j, offset, width, quotient, product, product_width, result, result_lo, result_width\n" \
    "    fdiv v\\quotient\\().4s, v\\offset\\().4s, v\\width\\().4s\n" \
    "    fadd v\\result\\().4s, v\\result\\().4s, v\\result_lo\\().4s\n" \
    "    ldr  q28, [%[in_min], #(64 + 16 * \\j)]\n" \
    "    ldr  q29, [%[out_max], #(32 + 16 * \\j)]\n" \
    "    ldr  q\\width, [%[in_max], #(64 + 16 * \\j)]\n" \
    "    ldr  q\\offset, [%[input], #(64 + 16 * \\j)]\n" \
    "    ldr  q\\result_lo, [%[out_min], #(32 + 16 * \\j)]\n" \
    "    fmul v\\product\\().4s, v\\product\\().4s, v\\product_width\\().4s\n" \
    "    .if \\j / 2\n" \
    "    str  q\\result, [%[output], #(16 * ((\\j + 2) & 3))]\n" \
    "    .else\n" \
    "    str  q\\result, [%[prev], #(16 * ((\\j + 2) & 3))]\n" \
    "    .endif\n" \
    "    fsub v\\width\\().4s, v\\width\\().4s, v28.4s\n" \
    "    fsub v\\result_width\\().4s, v29.4s, v\\result_lo\\().4s\n" \
    "    fsub v\\offset\\().4s, v\\offset\\().4s, v28.4s\n" \
    ".endm\n" \
    /* The differences of vector vec of the first step. */ \
    ".macro span_map_prepare vec\n" \
    "    .altmacro\n" \
    "    span_map_prepare_as \\vec, %%(\\vec), %%(4 + \\vec)\n" \
    "    .noaltmacro\n" \
    ".endm\n" \
    ".macro span_map_prepare_as vec, offset, width\n" \
    "    ldr  q28, [%[in_min], #(16 * \\vec)]\n" \
    "    ldr  q\\width, [%[in_max], #(16 * \\vec)]\n" \
    "    ldr  q\\offset, [%[input], #(16 * \\vec)]\n" \
    "    fsub v\\width\\().4s, v\\width\\().4s, v28.4s\n" \
    "    fsub v\\offset\\().4s, v\\offset\\().4s, v28.4s\n" \
    ".endm\n" \
    /* The output range of vector vec of the current step. */ \
    ".macro span_map_range vec\n" \
    "    .altmacro\n" \
    "    span_map_range_as \\vec, %%(24 + \\vec), %%(20 + \\vec)\n" \
    "    .noaltmacro\n" \
    ".endm\n" \
    ".macro span_map_range_as vec, lo, width\n" \
    "    ldr  q\\lo, [%[out_min], #(16 * \\vec)]\n" \
    "    ldr  q29, [%[out_max], #(16 * \\vec)]\n" \
    "    fsub v\\width\\().4s, v29.4s, v\\lo\\().4s\n" \
    ".endm\n" \
    /* Vector vec of the step before the last: multiplied, and finished. */ \
    ".macro span_map_multiply vec\n" \
    "    .altmacro\n" \
    "    span_map_multiply_as %%(16 + \\vec), %%(20 + \\vec)\n" \
    "    .noaltmacro\n" \
    ".endm\n" \
    ".macro span_map_multiply_as scaled, width\n" \
    "    fmul v\\scaled\\().4s, v\\scaled\\().4s, v\\width\\().4s\n" \
    ".endm\n" \
    ".macro span_map_finish vec\n" \
    "    .altmacro\n" \
    "    span_map_finish_as \\vec, %%(16 + \\vec), %%(24 + \\vec)\n" \
    "    .noaltmacro\n" \
    ".endm\n" \
    ".macro span_map_finish_as vec, result, lo\n" \
    "    fadd v\\result\\().4s, v\\result\\().4s, v\\lo\\().4s\n" \
    "    str  q\\result, [%[prev], #(16 * \\vec)]\n" \
    ".endm\n" \
    /* Vector vec of the last step, divided and finished. */ \
    ".macro span_map_last vec\n" \
    "    .altmacro\n" \
    "    span_map_last_as \\vec, %%(\\vec), %%(4 + \\vec), %%(16 + \\vec), %%(20 + \\vec), %%(24 + \\vec)\n" \
    "    .noaltmacro\n" \
    ".endm\n" \
    ".macro span_map_last_as vec, offset, width, result, out_width, lo\n" \
    "    fdiv v\\result\\().4s, v\\offset\\().4s, v\\width\\().4s\n" \
    "    fmul v\\result\\().4s, v\\result\\().4s, v\\out_width\\().4s\n" \
    "    fadd v\\result\\().4s, v\\result\\().4s, v\\lo\\().4s\n" \
    "    str  q\\result, [%[output], #(16 * \\vec)]\n" \
    ".endm\n"
#define SPAN_MAP_AARCH64_PURGE \
    ".purgem span_map_slot\n" \
    ".purgem span_map_slot_as\n" \
    ".purgem span_map_prepare\n" \
    ".purgem span_map_prepare_as\n" \
    ".purgem span_map_range\n" \
    ".purgem span_map_range_as\n" \
    ".purgem span_map_multiply\n" \
    ".purgem span_map_multiply_as\n" \
    ".purgem span_map_finish\n" \
    ".purgem span_map_finish_as\n" \
    ".purgem span_map_last\n" \
    ".purgem span_map_last_as\n"

namespace {

// Maps all whole steps of 16 and moves the pointers past them. Needs at
// least two (count >= 32): the loop runs steps - 1 times, and with fewer its
// counter would wrap. Every load of a sample's inputs comes before the store
// of its output, so the output may be any input.
__attribute__((always_inline)) inline void
map_pipelined(const float*& in_min, const float*& in_max, const float*& out_min,
              const float*& out_max, const float*& input, float*& output,
              uint64_t& count)
{
    assert(count >= 32);
    uint64_t loops = count / 16 - 1;
    // The loop finishes two vectors of the step before the first: they go
    // here, computed from zeros.
    float scratch[16];
    float* prev = scratch;
    __asm__ volatile(SPAN_MAP_AARCH64_MACROS R"(
        // The first step as the loop leaves a step for the next, and zeros
        // for vectors 2 and 3 of the step before it: their scaled values,
        // out_min and the output width slot 0 multiplies by.
        .irp n, 0, 1, 2, 3
        span_map_prepare \n
        .endr
        span_map_range 0
        span_map_range 1
        .irp v, v18, v19, v23, v26, v27
        movi \v\().16b, #0
        .endr
    1:
        .irp j, 0, 1, 2, 3
        span_map_slot \j
        .endr
        .irp p, %[in_min], %[in_max], %[out_min], %[out_max], %[input]
        add  \p, \p, #64
        .endr
        mov  %[prev], %[output]
        add  %[output], %[output], #64
        subs %[loops], %[loops], #1
        b.ne 1b
        // What the loop has begun of the step before the last, then the last.
        span_map_finish 2
        span_map_multiply 3
        span_map_finish 3
        span_map_range 2
        span_map_range 3
        .irp n, 0, 1, 2, 3
        span_map_last \n
        .endr
    )" SPAN_MAP_AARCH64_PURGE
        : [in_min] "+r"(in_min), [in_max] "+r"(in_max), [out_min] "+r"(out_min),
          [out_max] "+r"(out_max), [input] "+r"(input), [output] "+r"(output),
          [prev] "+r"(prev), [loops] "+r"(loops)
        :
        : "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v16", "v17", "v18", "v19",
          "v20", "v21", "v22", "v23", "v24", "v25", "v26", "v27", "v28", "v29", "cc",
          "memory");
    in_min += 16;
    in_max += 16;
    out_min += 16;
    out_max += 16;
    input += 16;
    output += 16;
    count %= 16;
}

} // namespace

#undef SPAN_MAP_AARCH64_PURGE
#undef SPAN_MAP_AARCH64_MACROS
