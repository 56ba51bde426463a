// Fuzzes span_map_render's command-line and source parsers: any argument
// list parses into values in their ranges or is refused with a message,
// with no undefined behaviour on the way. Arguments are the input split at
// NUL bytes; which names "exist" follows from a hash of the name.

#include "command_line.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace span_map_render;

namespace {

bool hashed_exists(const std::string& path)
{
    uint32_t h = 2166136261u;
    for (const char c : path) {
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    return (h & 3) == 0;
}

void check(bool ok)
{
    if (!ok) {
        std::abort();
    }
}

void check_parsed(const Options& o, const Parsed& p)
{
    if (p.action == Action::usage_error) {
        check(!p.message.empty());
        return;
    }
    if (p.action != Action::render) {
        return;
    }
    check(o.block >= 1 && o.block <= max_block);
    check(o.rate <= max_rate);
    check(!o.output.empty());
    for (const Source& s : o.source) {
        check(!s.given || s.constant || !s.path.empty());
        check(s.given || s.channel == 0);
    }
    uint64_t frames = 0;
    if (o.seconds >= 0.0 && frames_for(o.seconds, o.rate ? o.rate : SPAN_MAP_RENDER_DEFAULT_RATE, frames)) {
        check(frames <= max_frames);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> words(1, "span_map_render");
    std::string word;
    for (size_t i = 0; i < size && words.size() < 64; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    words.push_back(word);
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(&w[0]);
    }
    argv.push_back(nullptr);
    Options o;
    const Parsed p = parse_command_line(static_cast<int>(words.size()), argv.data(), o, hashed_exists);
    check_parsed(o, p);

    // The whole input as one source, as it would follow --input.
    Source s;
    std::string message;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (parse_source(s, "--input", text, hashed_exists, message)) {
        check(s.constant || s.path.size() <= text.size());
    } else {
        check(!message.empty());
    }
    return 0;
}
