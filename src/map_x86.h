// The whole steps of four vectors on x86-64, one function per vector unit,
// in assembly (map_x86.S, from the macros of map_x86.inc).
#pragma once

#include <cstdint>

// The six buffers as run() has read them from the instance record, so that
// it is read once: the input, in_min, in_max, out_min and the output, and
// out_max in the low half of an xmm register (System V passes six integer
// arguments in registers, and a seventh on the stack would leave no tail
// call; out_max's loads wait least on it, its width being needed only after
// the division). count: the block's samples, at least four vectors (16, 32
// or 64 for SSE2, AVX and AVX-512). Maps the whole block, the six steps each
// sample: its whole steps of four vectors, then the rest, vector by vector,
// then halves down to four lanes, then one by one.
// System V: reads rdi, rsi, rdx, rcx, r8, r9 and xmm0, writes only the
// output buffer; clobbers rax, rcx, rdx, rsi, rdi, r8 to r11, the flags and
// vector registers 0 to 15 (AVX and AVX-512: then vzeroupper). A leaf, with
// no frame.
typedef unsigned long long span_map_pointer_register __attribute__((vector_size(16)));
#define SPAN_MAP_STEPS_FUNCTION(unit)                                                              \
    void span_map_steps_##unit(const float* input, uint64_t count, const float* in_min,          \
                               const float* in_max, const float* out_min, float* output,         \
                               span_map_pointer_register out_max)
extern "C" {
SPAN_MAP_STEPS_FUNCTION(sse2);
SPAN_MAP_STEPS_FUNCTION(avx);
SPAN_MAP_STEPS_FUNCTION(avx512);
}
