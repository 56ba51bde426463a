// An independent scalar model of the mapping. Each step is computed in double,
// where a sum, difference, product or quotient of two floats rounded once to
// float is the correctly rounded single-precision result; the conversions
// keep the compiler from contracting or widening across steps.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace span_map_test {

inline float reference_map(float in_min, float in_max, float out_min,
                           float out_max, float input)
{
    const auto f = [](double x) { return static_cast<float>(x); };
    const auto d = [](float x) { return static_cast<double>(x); };
    const float offset = f(d(input) - d(in_min));
    const float in_width = f(d(in_max) - d(in_min));
    const float position = f(d(offset) / d(in_width));
    const float out_width = f(d(out_max) - d(out_min));
    const float scaled = f(d(position) * d(out_width));
    return f(d(scaled) + d(out_min));
}

inline uint32_t bits(float x)
{
    uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

inline float from_bits(uint32_t u)
{
    float x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

// Same value bit for bit; any NaN matches any NaN, since payloads and the
// sign of a produced NaN differ between CPUs.
inline bool same_result(float expected, float actual)
{
    if (std::isnan(expected)) {
        return std::isnan(actual);
    }
    return bits(expected) == bits(actual);
}

} // namespace span_map_test
