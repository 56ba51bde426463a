// The whole steps of 16 samples on AArch64, in assembly (map_aarch64.S,
// whose head gives its ABI).
#pragma once

#include <cstdint>

extern "C" void span_map_pipelined(const void* ports, uint64_t count);
