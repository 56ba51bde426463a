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

steps_function span_map_steps_sse2, 16, map_vector, , map_one, registers
steps_function span_map_steps_avx, 32, map_vector, , map_one, registers
steps_function span_map_steps_avx512, 64, map_vector, , map_one, registers

