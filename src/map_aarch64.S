// Whole steps of 16 samples on AArch64, software-pipelined for cores that
// issue in program order (Cortex-A53, A55): span_map_pipelined, whose
// contract is beside its prototype in map_aarch64.h.
//
// In each of the four slots of a step, one vector of four samples is
// divided while the vector before it is multiplied, the one before that is
// finished and stored, and the next step's inputs are loaded and
// subtracted, so no instruction waits on the one just before it. In
// assembly because a compiler's scheduler is free to undo any order, and the
// order is the point. The arithmetic is the six separately rounded steps,
// one instruction each: no fused multiply-add, no reciprocal.

#include "asm_aarch64.inc"

// The register that walks each port's buffer, as the caller passes it.
#define IN_MIN_P x0
#define IN_MAX_P x1
#define OUT_MIN_P x2
#define OUT_MAX_P x3
#define INPUT_P x4
#define OUTPUT_P x5
#define COUNT x6 // the block's samples, on entry
#define LOOPS x6 // then the passes of the loop left
#define PREV x7  // the last step's output, where slots 0 and 1 store

// Vector n (0..3) of a step keeps its offset in v<n>, its input width in
// v<4+n>, its quotient and then its scaled value in v<16+n>, its output
// width in v<20+n> and its out_min in v<24+n>; v28 and v29 hold in_min and
// out_max on their way in. The macros take those register numbers, written
// out in each row below.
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
// 32 + 16j. It stores that vector at byte `at` from `out`: the last step's
// start (slots 0, 1) or this one's (slots 2, 3).
.macro slot j, offset, width, quotient, product, product_width, result, result_lo, result_width, out, at
    fdiv    v\quotient\().4s, v\offset\().4s, v\width\().4s        // position = offset / input width
    fadd    v\result\().4s, v\result\().4s, v\result_lo\().4s      // result = scaled + out_min
    ldr     q28, [IN_MIN_P, #(64 + 16 * \j)]
    ldr     q29, [OUT_MAX_P, #(32 + 16 * \j)]
    ldr     q\width, [IN_MAX_P, #(64 + 16 * \j)]
    ldr     q\offset, [INPUT_P, #(64 + 16 * \j)]
    ldr     q\result_lo, [OUT_MIN_P, #(32 + 16 * \j)]
    fmul    v\product\().4s, v\product\().4s, v\product_width\().4s // scaled = position * output width
    str     q\result, [\out, #\at]
    fsub    v\width\().4s, v\width\().4s, v28.4s                    // input width = in_max - in_min
    fsub    v\result_width\().4s, v29.4s, v\result_lo\().4s        // output width = out_max - out_min
    fsub    v\offset\().4s, v\offset\().4s, v28.4s                  // offset = input - in_min
.endm

// The differences of vector vec of the first step.
.macro prepare vec, offset, width
    ldr     q28, [IN_MIN_P, #(16 * \vec)]
    ldr     q\width, [IN_MAX_P, #(16 * \vec)]
    ldr     q\offset, [INPUT_P, #(16 * \vec)]
    fsub    v\width\().4s, v\width\().4s, v28.4s
    fsub    v\offset\().4s, v\offset\().4s, v28.4s
.endm

// The output range of vector vec of the current step.
.macro range vec, lo, width
    ldr     q\lo, [OUT_MIN_P, #(16 * \vec)]
    ldr     q29, [OUT_MAX_P, #(16 * \vec)]
    fsub    v\width\().4s, v29.4s, v\lo\().4s
.endm

// A vector of the step before the last: multiplied, and finished.
.macro multiply scaled, width
    fmul    v\scaled\().4s, v\scaled\().4s, v\width\().4s
.endm
.macro finish vec, result, lo
    fadd    v\result\().4s, v\result\().4s, v\lo\().4s
    str     q\result, [PREV, #(16 * \vec)]
.endm

// Vector vec of the last step, divided and finished.
.macro last vec, offset, width, result, out_width, lo
    fdiv    v\result\().4s, v\offset\().4s, v\width\().4s
    fmul    v\result\().4s, v\result\().4s, v\out_width\().4s
    fadd    v\result\().4s, v\result\().4s, v\lo\().4s
    str     q\result, [OUTPUT_P, #(16 * \vec)]
.endm

function span_map_pipelined
    // The loop finishes two vectors of the step before the first: they go
    // to scratch on the stack, computed from zeros.
    sub     sp, sp, #64
    .cfi_def_cfa_offset 64
    mov     PREV, sp
    lsr     LOOPS, COUNT, #4                // steps - 1 passes of the loop
    sub     LOOPS, LOOPS, #1
    // The first step as the loop leaves a step for the next, and zeros for
    // vectors 2 and 3 of the step before it: their scaled values, out_min
    // and the output width slot 0 multiplies by.
    //      vec offset width
    prepare 0,  0,     4
    prepare 1,  1,     5
    prepare 2,  2,     6
    prepare 3,  3,     7
    //      vec lo  width
    range   0,  24, 20
    range   1,  25, 21
    movi    v18.16b, #0
    movi    v19.16b, #0
    movi    v23.16b, #0
    movi    v26.16b, #0
    movi    v27.16b, #0
    //      j  offset width quotient product product_width result result_lo result_width out        at
1:  slot    0, 0,     4,    16,      19,     23,           18,    26,       22,          PREV,      32
    slot    1, 1,     5,    17,      16,     20,           19,    27,       23,          PREV,      48
    slot    2, 2,     6,    18,      17,     21,           16,    24,       20,          OUTPUT_P,  0
    slot    3, 3,     7,    19,      18,     22,           17,    25,       21,          OUTPUT_P,  16
    add     IN_MIN_P, IN_MIN_P, #64
    add     IN_MAX_P, IN_MAX_P, #64
    add     OUT_MIN_P, OUT_MIN_P, #64
    add     OUT_MAX_P, OUT_MAX_P, #64
    add     INPUT_P, INPUT_P, #64
    mov     PREV, OUTPUT_P
    add     OUTPUT_P, OUTPUT_P, #64
    subs    LOOPS, LOOPS, #1
    b.ne    1b
    // What the loop has begun of the step before the last, then the last.
    //      vec result lo
    finish  2,  18,    26
    multiply 19, 23
    finish  3,  19,    27
    range   2,  26, 22
    range   3,  27, 23
    //      vec offset width result out_width lo
    last    0,  0,     4,    16,    20,       24
    last    1,  1,     5,    17,    21,       25
    last    2,  2,     6,    18,    22,       26
    last    3,  3,     7,    19,    23,       27
    add     sp, sp, #64
    .cfi_def_cfa_offset 0
    ret
endfunc span_map_pipelined
