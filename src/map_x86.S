// Blocks of at least four vectors on x86-64, in SSE2, AVX or AVX-512
// registers, one function per vector unit from one set of macros
// (map_x86.inc): span_map_steps_sse2, span_map_steps_avx and
// span_map_steps_avx512, whose contract is beside their prototypes in
// map_x86.h.
//
// In assembly because compilers do not keep the loop's shape: one byte
// index, running up from below zero to zero, so that a step ends in one add
// and a branch the core fuses with it. The arithmetic is the six separately
// rounded steps, one instruction each: no fused multiply-add, no reciprocal.

#include "asm_x86.inc"
#include "map_x86.inc"

// Vector n (0 to 3) of a step lies n * w bytes past the index. It keeps its
// input, then its offset, position, scaled value and result, in register 4n;
// in_min, then out_min, in 4n + 1; in_max, then out_max and the output
// width, in 4n + 2; the input width in 4n + 3. Both widths are ready before
// the division, which is then the only step left waiting on loads.
// (The assembler's alternate mode turns %(expression) into a number; it is
// left again before the registers' own % signs.)
.macro map_vector w, n
    .altmacro
    map_vector_in %(4 * \n), %(4 * \n + 1), %(4 * \n + 2), %(4 * \n + 3), \w, %(\n * \w)
.endm
.macro map_vector_in x, lo, hi, width, w, at
    .noaltmacro
    load    \w, INPUT_END, \at, \x            // input
    load    \w, IN_MIN_END, \at, \lo          // in_min
    load    \w, IN_MAX_END, \at, \hi          // in_max
    op sub, \w, \lo, \x, \x                   // offset = input - in_min
    op sub, \w, \lo, \hi, \width              // input width = in_max - in_min
    load    \w, OUT_MIN_END, \at, \lo         // out_min
    load    \w, OUT_MAX_END, \at, \hi         // out_max
    op sub, \w, \lo, \hi, \hi                 // output width = out_max - out_min
    op div, \w, \width, \x, \x                // position = offset / input width
    op mul, \w, \hi, \x, \x                   // scaled = position * output width
    op add, \w, \lo, \x, \x                   // result = scaled + out_min
    store   \w, \x, OUTPUT_END, \at           // every input loaded before the store
.endm

// One vector or sample of the rest, of w bytes (4: one float), at the index,
// in vector 0's registers.
.macro map_one w
    map_vector_in 0, 1, 2, 3, \w, 0
.endm

steps_function span_map_steps_sse2, 16, map_vector, , map_one
steps_function span_map_steps_avx, 32, map_vector, , map_one
steps_function span_map_steps_avx512, 64, map_vector, , map_one

