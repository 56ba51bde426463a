// Seeded random bound and input values covering every float class, with the
// coincidences (zero widths, input on a bound) that matter to the mapping.
#pragma once

#include "reference.h"

#include <cstdint>

namespace span_map_test {

// Builds test values from a SplitMix64 generator, so one seed replays one sequence. random_float()
// assembles a float from drawn bits, and random_case() draws five, then in about half the cases
// copies one field over another. Adding or reordering a draw changes what later calls return for
// the same seed.
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next()
    {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    }
    // n must not be 0.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }

private:
    uint64_t state_;
};

inline float random_float(Rng& rng)
{
    const uint32_t sign = rng.below(2) << 31;
    const uint32_t mantissa = static_cast<uint32_t>(rng.next()) & 0x7fffffu;
    switch (rng.below(20)) {
    case 0:
    case 1: return from_bits(sign);                                   // zero
    case 2: return from_bits(sign | 0x7f800000u);                     // infinity
    // The shift keeps the payload below the quiet bit, so the NaN stays quiet.
    case 3: return from_bits(sign | 0x7fc00000u | (mantissa >> 1));   // NaN
    case 4:
    // Setting the low bit rules out zero.
    case 5: return from_bits(sign | (mantissa | 1u));                 // subnormal
    case 6:
    case 7:
    case 8:
    case 9: {                                                         // any normal
        const uint32_t exponent = 1 + rng.below(254);
        return from_bits(sign | exponent << 23 | mantissa);
    }
    default: {                                                        // a working range
        // Exponents 115 to 132 give magnitudes from 2^-12 to just under 64.
        const uint32_t exponent = 127 - 12 + rng.below(18);
        return from_bits(sign | exponent << 23 | mantissa);
    }
    }
}

struct Case {
    float in_min, in_max, out_min, out_max, input;
};

inline Case random_case(Rng& rng)
{
    // Braces evaluate left to right, which fixes the order of the draws.
    Case c{random_float(rng), random_float(rng), random_float(rng),
           random_float(rng), random_float(rng)};
    switch (rng.below(8)) {
    // If in_min is infinite, the width becomes NaN, not zero.
    case 0: c.in_max = c.in_min; break;
    case 1: c.out_max = c.out_min; break;
    case 2: c.input = c.in_min; break;
    case 3: c.input = c.in_max; break;
    default: break;
    }
    return c;
}

} // namespace span_map_test
