// The sources that are files: opened and checked, and read block by block
// into their ports' buffers, a chunk at a time.
#pragma once

#include "command_line.h"

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

namespace span_map_render {

// A source that is a file, open for reading, one chunk of its frames at a time.
struct Input {
    const Source* source = nullptr;
    const char* option = nullptr;
    SNDFILE* file = nullptr;
    SF_INFO info{};
    bool chatty = false; // a decoder that prints on its own
    uint64_t read = 0;   // frames so far
    std::vector<float> chunk;
};

bool file_exists(const std::string& path);

// Opens a file source and checks its channel and its length.
void open_input(Input& in);

// Every file must agree with the first on rate and length; with none, the
// length comes from --seconds. Sets o.rate and returns the length.
uint64_t agree_on_length(Options& o, const std::vector<Input>& inputs);

// Reads the next n frames of a file into its port's buffer.
void read_frames(Input& in, float* buffer, uint64_t n, uint64_t total);

void close_input(Input& in);

} // namespace span_map_render
