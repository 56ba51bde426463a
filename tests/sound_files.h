// Sound files for the renderer's tests: written and read with libsndfile,
// and the damaged, cut and odd ones that it must refuse.
#pragma once

#include "random_cases.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace span_map_test {

struct Sound {
    int rate = 0;
    int channels = 0;
    std::vector<float> frames; // interleaved
    float at(size_t i, int c) const { return frames[i * static_cast<size_t>(channels) + static_cast<size_t>(c)]; }
    size_t length() const { return channels > 0 ? frames.size() / static_cast<size_t>(channels) : 0; }
};

inline void write_sound(const std::string& path, int rate, int channels, const std::vector<float>& frames,
                        int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    sf_writef_float(f, frames.data(), static_cast<sf_count_t>(frames.size()) / channels);
    sf_close(f);
}

inline Sound read_sound(const std::string& path, int* format = nullptr)
{
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    Sound s;
    if (!f) {
        ADD_FAILURE() << "cannot read " << path;
        return s;
    }
    s.rate = info.samplerate;
    s.channels = info.channels;
    s.frames.resize(static_cast<size_t>(info.frames * info.channels));
    sf_readf_float(f, s.frames.data(), info.frames);
    sf_close(f);
    if (format) {
        *format = info.format;
    }
    return s;
}

inline std::vector<float> random_signal(size_t n, uint64_t seed)
{
    Rng rng(seed);
    std::vector<float> v(n);
    for (float& x : v) {
        x = random_float(rng);
    }
    return v;
}

// The length of the tests' own files.
constexpr size_t frames = 1000;

inline void write_cut_flacs(const std::string& dir)
{
    std::vector<float> tone(48000);
    for (size_t i = 0; i < tone.size(); ++i) {
        tone[i] = 0.5f * std::sin(static_cast<float>(i) * 0.01f);
    }
    write_sound(dir + "/cut.flac", 48000, 1, tone, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    std::ifstream in(dir + "/cut.flac", std::ios::binary);
    const std::string flac{std::istreambuf_iterator<char>(in), {}};
    std::ofstream(dir + "/cut-mid.flac", std::ios::binary) << flac.substr(0, flac.size() / 2);
    // Frames begin with the sync code 0xfff8; the first follows the header.
    size_t third = flac.find("\xff\xf8", 42);
    for (int k = 0; k < 2 && third != std::string::npos; ++k) {
        third = flac.find("\xff\xf8", third + 2);
    }
    ASSERT_NE(third, std::string::npos);
    std::ofstream(dir + "/cut.flac", std::ios::binary) << flac.substr(0, third);
}

// Bytes of a file changed in place.
inline void damage(const std::string& path, size_t at, const std::string& bytes)
{
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(f.good()) << path;
}

// A second of a 440 Hz tone as FLAC with one byte flipped, which its decoder
// reads in blocks of 4096 as a full count of silence; the same as MP3 with
// 400 bytes of 0xff in the middle, which libmpg123 chatters about; and a WAV
// that says it is at 2^31 - 1 Hz.
inline void write_damaged_files(const std::string& dir)
{
    std::vector<float> tone(48000);
    for (size_t i = 0; i < tone.size(); ++i) {
        tone[i] = 0.5f * std::sin(2 * 3.14159265f * 440 * static_cast<float>(i) / 48000.0f);
    }
    write_sound(dir + "/damaged.flac", 48000, 1, tone, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    std::ifstream in(dir + "/damaged.flac", std::ios::binary);
    in.seekg(10054);
    const char flipped = static_cast<char>(in.get() ^ 0x55);
    in.close();
    damage(dir + "/damaged.flac", 10054, std::string(1, flipped));
    write_sound(dir + "/damaged.mp3", 48000, 1, tone, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
    struct stat st {};
    ASSERT_EQ(stat((dir + "/damaged.mp3").c_str(), &st), 0);
    damage(dir + "/damaged.mp3", static_cast<size_t>(st.st_size) / 2, std::string(400, '\xff'));
    write_sound(dir + "/fast.wav", 48000, 1, random_signal(frames, 9));
    damage(dir + "/fast.wav", 24, "\xff\xff\xff\x7f"); // fmt's rate
}

// FLACs cut off between frames and within one, a FLAC that does not say
// its length (as a stream), two bytes an MPEG decoder chatters about,
// damaged files, and a file whose name reads as a channel.
inline void write_bad_sound_files(const std::string& dir)
{
    write_cut_flacs(dir);
    write_damaged_files(dir);
    write_sound(dir + "/stream.flac", 48000, 1, random_signal(frames, 7), SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    // STREAMINFO's 36-bit sample count starts 4 bits into byte 21.
    std::fstream flac(dir + "/stream.flac", std::ios::in | std::ios::out | std::ios::binary);
    char count[5];
    flac.seekg(21);
    flac.read(count, 5);
    count[0] = static_cast<char>(count[0] & 0xf0);
    std::fill(count + 1, count + 5, '\0');
    flac.seekp(21);
    flac.write(count, 5);
    flac.close();
    std::ofstream(dir + "/ff.mp3", std::ios::binary) << "\xff\xff";
    write_sound(dir + "/y:1", 48000, 1, random_signal(frames, 8));
}

// The header of a mono IEEE float WAV with the 18-byte fmt chunk, as any
// format but integer PCM has it, and the fact chunk.
inline std::string float_wav_header(uint32_t rate, uint32_t n)
{
    std::string h;
    const auto tag = [&](const char* t) { h.append(t, 4); };
    const auto u = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            h.push_back(static_cast<char>(v >> (8 * i)));
        }
    };
    tag("RIFF"), u(4 + 26 + 12 + 8 + 4 * n, 4), tag("WAVE");
    tag("fmt "), u(18, 4), u(3, 2), u(1, 2), u(rate, 4), u(4 * rate, 4), u(4, 2), u(32, 2), u(0, 2);
    tag("fact"), u(4, 4), u(n, 4);
    tag("data"), u(4 * n, 4);
    return h;
}

} // namespace span_map_test
