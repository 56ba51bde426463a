// Output samples that are NaN or infinite. They are the plugin's documented
// answer (a zero-width input range gives them), so the render still
// succeeds, but the user hears of them in one line: how many, where the
// first is, and what the inputs were there.
#pragma once

#include "command_line.h"

#include <cstdint>
#include <string>

namespace span_map_render {

class NonFinite {
public:
    // The samples of a block that starts at frame start. port[p] is input
    // p's block, or null where that port is unconnected and reads fallback[p].
    void count(const float* out, uint64_t n, uint64_t start, const float* const (&port)[port_count],
               const float (&fallback)[port_count]);
    // The warning, without the program's name; empty when all were finite.
    std::string warning(uint64_t total, uint32_t rate) const;

private:
    uint64_t count_ = 0;
    uint64_t first_ = 0;
    std::string cause_;
};

} // namespace span_map_render
