// The loops run() is measured against, each at the vector width of the
// variant the plugin takes, each at its best shape: four vectors a step,
// with run()'s one counter.
//   arithmetic: the six steps on values held in registers, in independent
//               chains, with nothing loaded or stored;
//   memory:     the five loads and the store of each vector, with nothing
//               computed;
//   division:   one true division a sample, the one step no rewrite may
//               remove, out = input / in_max;
//   tight:      for blocks of any length, run()'s own work with nothing
//               around it: the six pointers read once, then each vector's
//               five loads, six steps and store, the rest as run()'s is;
//   masked:     the same with its last vector masked, where the unit has
//               masks (AVX-512; else null).
// Each takes six pointers in port order, as the instance record holds them:
// the five input streams and the output.
#pragma once

#include <cstdint>

using BoundLoop = void (*)(const float* const ports[6], uint64_t n);

struct BoundLoops {
    const char* unit; // the vector unit, as the variant of run() is named
    int lanes;
    BoundLoop arithmetic, memory, division, tight, masked;
};

// The loops at a width of 4, 8 or 16 lanes, of those this build has; the
// unit is null for one it has not.
BoundLoops bound_loops(int lanes);
