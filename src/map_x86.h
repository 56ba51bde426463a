// The whole steps of four vectors on x86-64, one function per vector unit,
// in assembly (map_x86.S, from the macros of map_x86.inc).
#pragma once

#include <cstdint>

// ports: the instance record, six buffer pointers in port order (SpanMap,
// map_steps.h); count: the block's samples, at least four vectors (16, 32
// or 64 for SSE2, AVX and AVX-512). Maps the whole block, the six steps
// each sample: its whole steps of four vectors, then the rest, vector by
// vector, then halves down to four lanes, then one by one.
// System V: reads rdi, rsi and the record, writes only the output buffer;
// clobbers rax, rcx, rdx, rsi, rdi, r8 to r11, the flags and vector
// registers 0 to 15 (AVX and AVX-512: then vzeroupper). A leaf, with no
// frame.
extern "C" {
void span_map_steps_sse2(const void* ports, uint64_t count);
void span_map_steps_avx(const void* ports, uint64_t count);
void span_map_steps_avx512(const void* ports, uint64_t count);
}
