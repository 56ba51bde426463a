// What hosts and saved sessions rely on, written out as published rather than
// taken from the build, so that a change to either fails a test.
#pragma once

namespace span_map_test {

constexpr const char* published_uri = "http://velmor.org/plugins/velmor/span_map";

// The documented defaults of in_min, in_max, out_min, out_max and input.
constexpr float published_defaults[5] = {0.0f, 1.0f, 0.0f, 1.0f, 0.0f};

} // namespace span_map_test
