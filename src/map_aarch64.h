// The whole steps of 16 samples on AArch64, in assembly (map_aarch64.S).
#pragma once

#include <cstdint>

// ports: the instance record, six buffer pointers in port order (SpanMap,
// map_steps.h); count: the block's samples, at least 32. Maps the first
// count & ~15 samples of each buffer, the six steps each, and returns.
// AAPCS64: reads x0 and x1 and the record, writes only the output buffer;
// clobbers x2 to x9, the flags, v0 to v7 and v16 to v29. A leaf, whose only
// frame is 64 bytes of scratch.
extern "C" void span_map_pipelined(const void* ports, uint64_t count);
