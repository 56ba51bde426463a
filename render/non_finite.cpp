/*
 * Counts non-finite output samples across successive blocks and, at the first one, stores its
 * frame and a cause worked out from the inputs there, which the final warning quotes.
 */
#include "non_finite.h"

#include <cmath>
#include <cstdio>

namespace span_map_render {

namespace {

std::string number(float v)
{
    char text[32];
    // Nine significant digits tell any two floats apart: 0.1f prints as 0.100000001.
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
    return text;
}

// What made the output at one frame not finite, from the five inputs there.
std::string cause(const float (&v)[port_count])
{
    // Tested before the finiteness loop, so two equal infinities count as an empty range; NaN
    // never equals itself and falls through.
    if (v[0] == v[1]) {
        return "where --in-min and --in-max are both " + number(v[0]) + ": the input range is empty";
    }
    for (int p = 0; p < port_count; ++p) {
        if (!std::isfinite(v[p])) {
            return std::string("where ") + port_options[p] + " is " + number(v[p]);
        }
    }
    return "where the result is too large for a 32-bit float";
}

} // namespace

void NonFinite::count(const float* out, uint64_t n, uint64_t start,
                      const float* const (&port)[port_count], const float (&fallback)[port_count])
{
    for (uint64_t i = 0; i < n; ++i) {
        if (std::isfinite(out[i])) {
            continue;
        }
        // Later bad samples only raise the count; first_ and cause_ keep the earliest, provided
        // blocks come in order.
        if (count_++ == 0) {
            float v[port_count];
            for (int p = 0; p < port_count; ++p) {
                v[p] = port[p] ? port[p][i] : fallback[p];
            }
            first_ = start + i;
            cause_ = cause(v);
        }
    }
}

std::string NonFinite::warning(uint64_t total, uint32_t rate) const
{
    if (count_ == 0) {
        return "";
    }
    // Frame 24000 at rate 48000 reads 0.500000 s; rate must not be 0.
    char at[96];
    std::snprintf(at, sizeof at, "the first at %.6f s (frame %llu)",
                  static_cast<double>(first_) / static_cast<double>(rate),
                  static_cast<unsigned long long>(first_));
    return "warning: " + std::to_string(count_) + " of " + std::to_string(total) +
           " output samples are NaN or infinite, " + at + ", " + cause_;
}

} // namespace span_map_render
