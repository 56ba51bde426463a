// Steps of four vectors on x86-64, in SSE2, AVX2 or AVX-512 registers: one
// loop for every width, whose only counter is a byte index that runs up from
// below zero to zero, so that a step ends in one add and a branch the core
// fuses with it. In assembly because compilers do not keep that shape: GCC
// turns the index round into a count compared against a limit. The
// arithmetic is the same six separately rounded steps, one instruction each.
#pragma once

#include <cstdint>

// The vector width w in bytes (16, 32 or 64) picks the registers and the
// encoding: with 16, SSE2's two-operand instructions on xmm registers; with
// 32 and 64, their VEX and EVEX forms on ymm and zmm. span_map_x86_op gives
// dst = b op a, copying b first where SSE2 needs it. Operands: %[i] the
// index, %c[bytes] the width, %[step] four vectors' bytes.
//
// Vector n (0..3) of a step keeps its input, and then its offset, position,
// scaled value and result, in register 4n; in_min, then out_min, in 4n + 1;
// in_max, then out_max and its output width, in 4n + 2; its input width in
// 4n + 3. Its samples lie n * w bytes past the index. Both widths are ready
// before the division, which is then the only step left waiting on loads.
// Each macro takes the vector number and derives the rest (the
// assembler's %(expression) gives a number).
#define SPAN_MAP_X86_MACROS \
    ".macro span_map_x86_op op, w, a, b, dst\n" \
    "    .if \\w == 16\n" \
    "    .ifnc \\b, \\dst\n" \
    "    movaps %%xmm\\b, %%xmm\\dst\n" \
    "    .endif\n" \
    "    \\op\\()ps %%xmm\\a, %%xmm\\dst\n" \
    "    .elseif \\w == 32\n" \
    "    v\\op\\()ps %%ymm\\a, %%ymm\\b, %%ymm\\dst\n" \
    "    .else\n" \
    "    v\\op\\()ps %%zmm\\a, %%zmm\\b, %%zmm\\dst\n" \
    "    .endif\n" \
    ".endm\n" \
    ".macro span_map_x86_load w, p, at, dst\n" \
    "    .if \\w == 16\n" \
    "    movups \\at(\\p, %[i]), %%xmm\\dst\n" \
    "    .elseif \\w == 32\n" \
    "    vmovups \\at(\\p, %[i]), %%ymm\\dst\n" \
    "    .else\n" \
    "    vmovups \\at(\\p, %[i]), %%zmm\\dst\n" \
    "    .endif\n" \
    ".endm\n" \
    ".macro span_map_x86_store w, src, p, at\n" \
    "    .if \\w == 16\n" \
    "    movups %%xmm\\src, \\at(\\p, %[i])\n" \
    "    .elseif \\w == 32\n" \
    "    vmovups %%ymm\\src, \\at(\\p, %[i])\n" \
    "    .else\n" \
    "    vmovups %%zmm\\src, \\at(\\p, %[i])\n" \
    "    .endif\n" \
    ".endm\n" \
    /* Whole steps of body 0 to body 3, from a loop start on a cache line; \
       the upper halves cleared after, as compiled AVX code leaves them. */ \
    ".macro span_map_x86_steps body\n" \
    "    .p2align 6\n" \
    "1:\n" \
    "    .irp n, 0, 1, 2, 3\n" \
    "    \\body \\n\n" \
    "    .endr\n" \
    "    add  %[step], %[i]\n" \
    "    jnz  1b\n" \
    "    .if %c[bytes] > 16\n" \
    "    vzeroupper\n" \
    "    .endif\n" \
    ".endm\n" \
    ".macro span_map_x86_map n\n" \
    "    .altmacro\n" \
    "    span_map_x86_map_as %%(4 * \\n), %%(4 * \\n + 1), %%(4 * \\n + 2), %%(4 * \\n + 3), %%(\\n * %c[bytes])\n" \
    ".endm\n" \
    ".macro span_map_x86_map_as x, lo, hi, w, at\n" \
    "    .noaltmacro\n" \
    "    span_map_x86_load %c[bytes], %[input], \\at, \\x\n" \
    "    span_map_x86_load %c[bytes], %[in_min], \\at, \\lo\n" \
    "    span_map_x86_load %c[bytes], %[in_max], \\at, \\hi\n" \
    "    span_map_x86_op sub, %c[bytes], \\lo, \\x, \\x\n" \
    "    span_map_x86_op sub, %c[bytes], \\lo, \\hi, \\w\n" \
    "    span_map_x86_load %c[bytes], %[out_min], \\at, \\lo\n" \
    "    span_map_x86_load %c[bytes], %[out_max], \\at, \\hi\n" \
    "    span_map_x86_op sub, %c[bytes], \\lo, \\hi, \\hi\n" \
    "    span_map_x86_op div, %c[bytes], \\w, \\x, \\x\n" \
    "    span_map_x86_op mul, %c[bytes], \\hi, \\x, \\x\n" \
    "    span_map_x86_op add, %c[bytes], \\lo, \\x, \\x\n" \
    "    span_map_x86_store %c[bytes], \\x, %[output], \\at\n" \
    ".endm\n"
#define SPAN_MAP_X86_PURGE \
    ".purgem span_map_x86_op\n" \
    ".purgem span_map_x86_load\n" \
    ".purgem span_map_x86_store\n" \
    ".purgem span_map_x86_steps\n" \
    ".purgem span_map_x86_map\n" \
    ".purgem span_map_x86_map_as\n"
#define SPAN_MAP_X86_VECTOR_REGISTERS \
    "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", \
        "xmm11", "xmm12", "xmm13", "xmm14", "xmm15"

namespace {

// Maps the whole steps that end at the pointers, from i bytes before them
// (i < 0, a multiple of four vectors). Every load of a vector's inputs comes
// before the store of its output, so the output may be any input.
template <int lanes>
__attribute__((always_inline)) inline void
map_steps_x86(const float* in_min, const float* in_max, const float* out_min,
              const float* out_max, const float* input, float* output, int64_t i)
{
    __asm__ volatile(SPAN_MAP_X86_MACROS "span_map_x86_steps span_map_x86_map\n" SPAN_MAP_X86_PURGE
                     : [i] "+r"(i)
                     : [in_min] "r"(in_min), [in_max] "r"(in_max), [out_min] "r"(out_min),
                       [out_max] "r"(out_max), [input] "r"(input), [output] "r"(output),
                       [bytes] "i"(lanes * sizeof(float)), [step] "i"(4 * lanes * sizeof(float))
                     : SPAN_MAP_X86_VECTOR_REGISTERS, "cc", "memory");
}

} // namespace
