// span_map_render's command line: every option and number parsed into its
// real range, or refused with one line. No file is opened here; whether a
// name exists is asked of the caller, so that the parser can be fuzzed.
#pragma once

#include <cstdint>
#include <string>

namespace span_map_render {

constexpr int port_count = 5;
extern const char* const port_symbols[port_count];
extern const char* const port_options[port_count];

constexpr uint32_t max_block = 1048576;
constexpr uint32_t max_rate = 1536000;
// A 32-bit float sample is 4 bytes and RF64 counts bytes in 64 bits.
constexpr uint64_t max_frames = uint64_t{1} << 61;

// One input: a constant, or a channel of a file, as written.
struct Source {
    bool given = false;
    bool constant = false;
    float value = 0.0f;
    std::string text; // as written
    std::string path;
    uint64_t channel = 0; // from 1; 0 when none is named; saturates at UINT64_MAX
};

struct Options {
    Source source[port_count];
    std::string output;
    uint32_t block = SPAN_MAP_RENDER_DEFAULT_BLOCK;
    uint32_t rate = 0;     // 0: not given
    double seconds = -1.0; // below 0: not given
    std::string seconds_text;
    bool quiet = false;
};

enum class Action { render, help, version, usage_error };

struct Parsed {
    Action action = Action::render;
    std::string message; // for a usage error: one line, without the program's name
};

using ExistsFunction = bool (*)(const std::string& path);

// Parses argv into o. exists tells whether a file of that name exists: a
// source "NAME:N" names channel N of NAME, unless only a file of the whole
// name exists.
Parsed parse_command_line(int argc, char** argv, Options& o, ExistsFunction exists);

// One source as written after its option; false with a message if refused.
bool parse_source(Source& s, const std::string& option, const std::string& text,
                  ExistsFunction exists, std::string& message);

// The length in samples of seconds at rate, or false if no file holds it.
bool frames_for(double seconds, uint32_t rate, uint64_t& frames);

extern const char* const usage_text;

} // namespace span_map_render
