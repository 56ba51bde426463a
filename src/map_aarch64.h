// The whole steps of 16 samples on AArch64, in assembly (map_aarch64.S).
#pragma once

#include <cstdint>

// The six buffers, in port order, as the caller has read them from the
// instance record (SpanMap, map_steps.h), so that it is read once; count:
// the block's samples, at least 32. Maps the first count & ~15 samples of
// each buffer, the six steps each, and returns.
// AAPCS64: the buffers in x0 to x5 and count in x6; reads the five input
// buffers and writes the output's; clobbers x0 to x7, the flags, v0 to v7
// and v16 to v29. A leaf, whose only frame is 64 bytes of scratch.
extern "C" void span_map_pipelined(const float* in_min, const float* in_max, const float* out_min,
                                   const float* out_max, const float* input, float* output,
                                   uint64_t count);
