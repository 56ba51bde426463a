// The renderer's tests' fixture: a directory of sound files of their own,
// under TMPDIR, gone after each test.
#pragma once

#include "render_process.h"
#include "sound_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SPAN_MAP_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// `__has_feature` is called in an `#if` nested inside the `defined` test, because a preprocessor
// without it could not parse the call even behind an `&&`.
#define SPAN_MAP_SANITIZED 1
#endif
#endif

namespace span_map_test {

// Gives each test a fresh directory of inputs that differ in one respect from `lfo.wav`: two
// channels, FLAC, another rate, half the length, or no sound at all. Tests hand `dir_` to the
// renderer and use bare file names in the arguments, while `path()` builds the full name for the
// test's own reads and writes.
class Render : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. `mkdtemp` overwrites the six X's in place, so the
        // string must stay writable and holds the real name only after the call.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/span_map_render_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        write_sound(path("lfo.wav"), 48000, 1, random_signal(frames, 1));
        std::vector<float> stereo = random_signal(2 * frames, 2);
        write_sound(path("stereo.wav"), 48000, 2, stereo);
        std::vector<float> ramp(frames);
        for (size_t i = 0; i < frames; ++i) {
            ramp[i] = static_cast<float>(i) / frames - 0.5f;
        }
        write_sound(path("ramp.flac"), 48000, 1, ramp, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
        write_sound(path("rate44.wav"), 44100, 1, random_signal(frames, 4));
        write_sound(path("short.wav"), 48000, 1, random_signal(frames / 2, 5));
        std::ofstream(path("notes.txt")) << "not a sound\n";
        mkdir(path("empty-lv2").c_str(), 0755);
        write_bad_sound_files(dir_);
    }
    void TearDown() override
    {
        for (const std::string& name : files_in(dir_)) {
            const std::string p = path(name);
            // Goes one level deep: `rmdir` takes only empty directories, so a test that puts a
            // file inside a subdirectory must delete it itself or `dir_` stays behind.
            std::remove(p.c_str());
            rmdir(p.c_str());
        }
        rmdir(dir_.c_str());
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

} // namespace span_map_test
