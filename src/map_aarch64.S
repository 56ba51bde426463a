// Whole steps of 16 samples on AArch64, software-pipelined for cores that
// issue in program order (Cortex-A53, A55):
//
//   void span_map_pipelined(const SpanMap* ports, uint64_t count);
//
// AAPCS64: x0 points at six buffer pointers in port order (the instance
// record); x1 is the number of samples, at least 32. Maps the first
// count & ~15 samples of each buffer and returns; the record is only read.
// Clobbers x1 to x9, the flags, v0 to v7 and v16 to v29; a leaf, whose only
// frame is 64 bytes of scratch.
//
// In each of the four slots of a step, one vector of four samples is
// divided while the vector before it is multiplied, the one before that is
// finished and stored, and the next step's inputs are loaded and
// subtracted, so no instruction waits on the one just before it. In
// assembly because a compiler's scheduler is free to undo any order, and the
// order is the point. The arithmetic is the six separately rounded steps,
// one instruction each: no fused multiply-add, no reciprocal.

#include "record.inc"

// The register that walks each port's buffer.
#define IN_MIN_P x2
#define IN_MAX_P x3
#define OUT_MIN_P x4
#define OUT_MAX_P x5
#define INPUT_P x6
#define OUTPUT_P x7
#define PREV x8  // the last step's output, where slots 0 and 1 store
#define LOOPS x9

// Landing pads and the BTI/PAC property note, as -mbranch-protection asks.
// A leaf that saves no return address signs none.
#if defined(__ARM_FEATURE_BTI_DEFAULT) && __ARM_FEATURE_BTI_DEFAULT
#define BTI_C bti c
#define PROPERTY_BTI 1
#else
#define BTI_C
#define PROPERTY_BTI 0
#endif
#if defined(__ARM_FEATURE_PAC_DEFAULT) && __ARM_FEATURE_PAC_DEFAULT
#define PROPERTY_PAC 2
#else
#define PROPERTY_PAC 0
#endif

// Vector n (0..3) of a step keeps its offset in v<n>, its input width in
// v<4+n>, its quotient and then its scaled value in v<16+n>, its output
// width in v<20+n> and its out_min in v<24+n>; v28 and v29 hold in_min and
// out_max on their way in. Each macro takes a slot or vector number and
// derives the rest (the assembler's alternate mode turns %(expression) into
// a number, and is left again in the macro it calls).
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
.macro slot j
    .altmacro
    slot_in \j, %(\j), %(4 + \j), %(16 + \j), %(16 + ((\j + 3) & 3)), %(20 + ((\j + 3) & 3)), %(16 + ((\j + 2) & 3)), %(24 + ((\j + 2) & 3)), %(20 + ((\j + 2) & 3))
.endm
.macro slot_in j, offset, width, quotient, product, product_width, result, result_lo, result_width
    .noaltmacro
    fdiv    v\quotient\().4s, v\offset\().4s, v\width\().4s        // position = offset / input width
    fadd    v\result\().4s, v\result\().4s, v\result_lo\().4s      // result = scaled + out_min
    ldr     q28, [IN_MIN_P, #(64 + 16 * \j)]
    ldr     q29, [OUT_MAX_P, #(32 + 16 * \j)]
    ldr     q\width, [IN_MAX_P, #(64 + 16 * \j)]
    ldr     q\offset, [INPUT_P, #(64 + 16 * \j)]
    ldr     q\result_lo, [OUT_MIN_P, #(32 + 16 * \j)]
    fmul    v\product\().4s, v\product\().4s, v\product_width\().4s // scaled = position * output width
    .if \j / 2
    str     q\result, [OUTPUT_P, #(16 * ((\j + 2) & 3))]
    .else
    str     q\result, [PREV, #(16 * ((\j + 2) & 3))]
    .endif
    fsub    v\width\().4s, v\width\().4s, v28.4s                    // input width = in_max - in_min
    fsub    v\result_width\().4s, v29.4s, v\result_lo\().4s        // output width = out_max - out_min
    fsub    v\offset\().4s, v\offset\().4s, v28.4s                  // offset = input - in_min
.endm

// The differences of vector vec of the first step.
.macro prepare vec
    .altmacro
    prepare_in \vec, %(\vec), %(4 + \vec)
.endm
.macro prepare_in vec, offset, width
    .noaltmacro
    ldr     q28, [IN_MIN_P, #(16 * \vec)]
    ldr     q\width, [IN_MAX_P, #(16 * \vec)]
    ldr     q\offset, [INPUT_P, #(16 * \vec)]
    fsub    v\width\().4s, v\width\().4s, v28.4s
    fsub    v\offset\().4s, v\offset\().4s, v28.4s
.endm

// The output range of vector vec of the current step.
.macro range vec
    .altmacro
    range_in \vec, %(24 + \vec), %(20 + \vec)
.endm
.macro range_in vec, lo, width
    .noaltmacro
    ldr     q\lo, [OUT_MIN_P, #(16 * \vec)]
    ldr     q29, [OUT_MAX_P, #(16 * \vec)]
    fsub    v\width\().4s, v29.4s, v\lo\().4s
.endm

// Vector vec of the step before the last: multiplied, and finished.
.macro multiply vec
    .altmacro
    multiply_in %(16 + \vec), %(20 + \vec)
.endm
.macro multiply_in scaled, width
    .noaltmacro
    fmul    v\scaled\().4s, v\scaled\().4s, v\width\().4s
.endm
.macro finish vec
    .altmacro
    finish_in \vec, %(16 + \vec), %(24 + \vec)
.endm
.macro finish_in vec, result, lo
    .noaltmacro
    fadd    v\result\().4s, v\result\().4s, v\lo\().4s
    str     q\result, [PREV, #(16 * \vec)]
.endm

// Vector vec of the last step, divided and finished.
.macro last vec
    .altmacro
    last_in \vec, %(\vec), %(4 + \vec), %(16 + \vec), %(20 + \vec), %(24 + \vec)
.endm
.macro last_in vec, offset, width, result, out_width, lo
    .noaltmacro
    fdiv    v\result\().4s, v\offset\().4s, v\width\().4s
    fmul    v\result\().4s, v\result\().4s, v\out_width\().4s
    fadd    v\result\().4s, v\result\().4s, v\lo\().4s
    str     q\result, [OUTPUT_P, #(16 * \vec)]
.endm

    .text
    .p2align 6
    .globl  span_map_pipelined
    .hidden span_map_pipelined
    .type   span_map_pipelined, %function
span_map_pipelined:
    .cfi_startproc
    BTI_C
    // The loop finishes two vectors of the step before the first: they go
    // to scratch on the stack, computed from zeros.
    sub     sp, sp, #64
    .cfi_def_cfa_offset 64
    ldr     IN_MIN_P, [x0, #(8 * IN_MIN)]
    ldr     IN_MAX_P, [x0, #(8 * IN_MAX)]
    ldr     OUT_MIN_P, [x0, #(8 * OUT_MIN)]
    ldr     OUT_MAX_P, [x0, #(8 * OUT_MAX)]
    ldr     INPUT_P, [x0, #(8 * INPUT)]
    ldr     OUTPUT_P, [x0, #(8 * OUTPUT)]
    mov     PREV, sp
    lsr     LOOPS, x1, #4                   // steps - 1 passes of the loop
    sub     LOOPS, LOOPS, #1
    // The first step as the loop leaves a step for the next, and zeros for
    // vectors 2 and 3 of the step before it: their scaled values, out_min
    // and the output width slot 0 multiplies by.
    .irp n, 0, 1, 2, 3
    prepare \n
    .endr
    range   0
    range   1
    .irp v, v18, v19, v23, v26, v27
    movi    \v\().16b, #0
    .endr
1:
    .irp j, 0, 1, 2, 3
    slot    \j
    .endr
    .irp p, IN_MIN_P, IN_MAX_P, OUT_MIN_P, OUT_MAX_P, INPUT_P
    add     \p, \p, #64
    .endr
    mov     PREV, OUTPUT_P
    add     OUTPUT_P, OUTPUT_P, #64
    subs    LOOPS, LOOPS, #1
    b.ne    1b
    // What the loop has begun of the step before the last, then the last.
    finish  2
    multiply 3
    finish  3
    range   2
    range   3
    .irp n, 0, 1, 2, 3
    last    \n
    .endr
    add     sp, sp, #64
    .cfi_def_cfa_offset 0
    ret
    .cfi_endproc
    .size   span_map_pipelined, . - span_map_pipelined

#if PROPERTY_BTI || PROPERTY_PAC
    .pushsection .note.gnu.property, "a"
    .p2align 3
    .word   4                               // name size
    .word   16                              // descriptor size
    .word   5                               // NT_GNU_PROPERTY_TYPE_0
    .asciz  "GNU"
    .word   0xc0000000                      // GNU_PROPERTY_AARCH64_FEATURE_1_AND
    .word   4
    .word   PROPERTY_BTI | PROPERTY_PAC
    .word   0
    .popsection
#endif

    .section .note.GNU-stack, "", %progbits
