// The whole steps of four vectors on x86-64, one function per vector unit,
// in assembly (map_x86.S; their ABI is at the head of map_x86.inc).
#pragma once

#include <cstdint>

extern "C" {
void span_map_steps_sse2(const void* ports, uint64_t count);
void span_map_steps_avx2(const void* ports, uint64_t count);
void span_map_steps_avx512(const void* ports, uint64_t count);
}
