/*
 * Turns each sound file given as a source into a stream of floats from one of its channels.
 * open_input opens and checks a file and sizes its chunk, agree_on_length then settles the
 * render's rate and length, and read_frames goes on each time from where its last call stopped,
 * libsndfile's handle keeping the place. A failed check goes to fail, so a function that returns
 * has passed its checks. The chatty flag, set at opening, decides whether later decoder calls run
 * with standard error silenced.
 */
#include "sound_input.h"

#include "errors.h"

#include <unistd.h>

#include <algorithm>

namespace span_map_render {

// F_OK asks only whether the path leads to something: a directory or an unreadable file counts
// too, a dangling symbolic link does not.
bool file_exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

namespace {

// libmpg123 prints notes of its own on damaged data, in an MPEG file or
// in MPEG data inside another container.
bool hands_to_mpg123(int format)
{
#ifdef SPAN_MAP_SNDFILE_MPEG
    // Container and encoding are separate bit fields: MP3 data in a WAV has the type WAV, and only
    // its subtype tells.
    const int sub = format & SF_FORMAT_SUBMASK;
    return (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG || sub == SF_FORMAT_MPEG_LAYER_I ||
           sub == SF_FORMAT_MPEG_LAYER_II || sub == SF_FORMAT_MPEG_LAYER_III;
#else
    (void)format;
    return false; // a libsndfile that reads no MPEG
#endif
}

// f(), with standard error silenced for a decoder that prints on its own.
template <typename F>
auto quiet_if(bool chatty, F f)
{
    if (!chatty) {
        return f();
    }
    QuietStderr quiet;
    return f();
}

std::string channels(int n)
{
    return std::to_string(n) + (n == 1 ? " channel" : " channels");
}

} // namespace

void open_input(Input& in)
{
    const Source& s = *in.source;
    const std::string what = std::string(in.option) + " " + s.text;
    {
        // The format is unknown until the file is open, so every opening is silenced; the scope
        // ends before fail has anything to print.
        QuietStderr quiet;
        in.file = sf_open(s.path.c_str(), SFM_READ, &in.info);
    }
    if (!in.file) {
        if (!file_exists(s.path)) {
            fail(1, what + ": neither a number nor an existing file");
        }
        fail(1, what + ": cannot read '" + s.path + "' as sound: " + sf_strerror(nullptr));
    }
    const int n = in.info.channels;
    // Channel 0 means that none was named, which only a mono file allows.
    if (s.channel == 0 && n > 1) {
        fail(1, what + ": the file has " + channels(n) + "; name one, as " + s.path + ":1");
    }
    // Channels count from 1: with two, 2 passes and 3 is refused.
    if (s.channel > static_cast<uint64_t>(n)) {
        fail(1, what + ": the file has " + channels(n) + ", so there is no channel " +
                    s.text.substr(s.text.rfind(':') + 1));
    }
    // The output's header and its space are settled before the first sample is read, so the length
    // must be known now.
    if (in.info.frames < 0 || in.info.frames == SF_COUNT_MAX) {
        fail(1, what + ": '" + s.path + "' does not say how many samples it holds");
    }
    if (in.info.samplerate < 1 || static_cast<uint32_t>(in.info.samplerate) > max_rate) {
        fail(1, what + ": '" + s.path + "' says it is at " + std::to_string(in.info.samplerate) +
                    " Hz; a render runs at 1 to " + std::to_string(max_rate) + " Hz");
    }
    in.chatty = hands_to_mpg123(in.info.format);
    // Memory by the work, not by the file's channel count.
    const size_t frames = std::max<size_t>(1, 65536 / static_cast<size_t>(n));
    // Whole frames only: 2 channels give 32768 frames, 3 give 21845 and so 65535 floats.
    in.chunk.resize(frames * static_cast<size_t>(n));
}

uint64_t agree_on_length(Options& o, const std::vector<Input>& inputs)
{
    if (inputs.empty()) {
        if (o.seconds < 0.0) {
            fail(2, "no input is a file, so give the length with --seconds (see --help)");
        }
        o.rate = o.rate ? o.rate : SPAN_MAP_RENDER_DEFAULT_RATE;
        uint64_t frames = 0;
        if (!frames_for(o.seconds, o.rate, frames)) {
            fail(2, "--seconds " + o.seconds_text + " at " + std::to_string(o.rate) +
                        " Hz is more samples than a sound file holds (see --help)");
        }
        return frames;
    }
    const Input& first = inputs.front();
    for (const Input& in : inputs) {
        if (in.info.samplerate != first.info.samplerate) {
            fail(1, "'" + in.source->path + "' is at " + std::to_string(in.info.samplerate) +
                        " Hz, '" + first.source->path + "' at " +
                        std::to_string(first.info.samplerate) + " Hz");
        }
        if (in.info.frames != first.info.frames) {
            fail(1, "'" + in.source->path + "' has " + std::to_string(in.info.frames) +
                        " samples, '" + first.source->path + "' " +
                        std::to_string(first.info.frames) + "; all files must be of one length");
        }
    }
    const auto rate = static_cast<uint32_t>(first.info.samplerate);
    // Nothing is resampled, so --rate may only repeat the files' own rate; 0 means not given.
    if (o.rate != 0 && o.rate != rate) {
        fail(1, "--rate " + std::to_string(o.rate) + " differs from the files' " +
                    std::to_string(rate) + " Hz");
    }
    o.rate = rate;
    return static_cast<uint64_t>(first.info.frames);
}

namespace {

[[noreturn]] void read_failed(const Input& in, uint64_t total)
{
    const std::string path = in.source->path;
    if (sf_error(in.file) != SF_ERR_NO_ERROR) {
        fail(1, "reading '" + path + "' failed: " + sf_strerror(in.file));
    }
    // in.read already includes the short read that led here.
    fail(1, "reading '" + path + "' failed: it ended after " + std::to_string(in.read) + " of the " +
                std::to_string(total) + " samples it said it holds");
}

} // namespace

void read_frames(Input& in, float* buffer, uint64_t n, uint64_t total)
{
    const auto channels = static_cast<size_t>(in.info.channels);
    // Index from 0: unnamed and 1 both give 0, 2 gives 1.
    const size_t channel = static_cast<size_t>(in.source->channel == 0 ? 1 : in.source->channel) - 1;
    // In frames: 32768 for stereo, so a block of 100000 takes three reads of 32768 and one of
    // 1696.
    const size_t chunk = in.chunk.size() / channels;
    for (uint64_t done = 0; done < n;) {
        const auto want = static_cast<sf_count_t>(std::min<uint64_t>(chunk, n - done));
        const sf_count_t got =
            quiet_if(in.chatty, [&] { return sf_readf_float(in.file, in.chunk.data(), want); });
        in.read += static_cast<uint64_t>(std::max<sf_count_t>(got, 0));
        // A decoder that lost its place may still hand over a full count,
        // of silence.
        if (got != want || sf_error(in.file) != SF_ERR_NO_ERROR) {
            read_failed(in, total);
        }
        for (size_t k = 0; k < static_cast<size_t>(got); ++k) {
            // Frames are interleaved: index 1 of a stereo chunk picks elements 1, 3, 5 and so on.
            buffer[done + k] = in.chunk[k * channels + channel];
        }
        done += static_cast<uint64_t>(got);
    }
}

void close_input(Input& in)
{
    quiet_if(in.chatty, [&] { return sf_close(in.file); });
    in.file = nullptr;
}

} // namespace span_map_render
