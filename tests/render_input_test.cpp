// span_map_render's inputs: every kind of bad sound file and argument
// refused with one line and nothing written, and memory that follows the
// block.

#include "published.h"
#include "reference.h"
#include "render_fixture.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace span_map_test;

namespace {

// Runs the renderer as a user would, with a list of arguments, and judges it by exit status, error
// text, the files left in the directory and peak memory. Refusals are rows of a table, and each
// row becomes one parameterized test that puts an old `out.wav` in place, runs the renderer and
// checks that nothing has changed. The plain fixture tests after it cover inputs that look wrong
// but must be accepted, and the memory a render may use.
struct BadRun {
    // Also the source of the test's name, so two rows must still differ once everything but
    // letters and digits is dropped.
    const char* what;
    // Without the output option, which the test puts in front. File names are relative to the
    // fixture's directory.
    std::vector<std::string> args;
    // In the table, 2 goes with arguments that are wrong in themselves and 1 with a source that
    // fails as a file or does not fit the others. So `1e999` gives 2, but `1.5x`, which could be a
    // file's name, gives 1.
    int exit;
    // Looked for anywhere in the error text, so a row may quote just the part that matters.
    const char* says;
};

// Each is refused with its exit status and one line naming the problem.
const BadRun bad_runs[] = {
    {"missing file", {"-i", "gone.wav"}, 1, "neither a number nor an existing file"},
    {"not a sound", {"-i", "notes.txt"}, 1, "cannot read 'notes.txt' as sound"},
    {"not a number", {"-i", "lfo.wav", "--in-min", "1.5x"}, 1, "neither a number"},
    {"too large", {"-i", "lfo.wav", "--in-min", "1e999"}, 2, "--in-min '1e999': too large for a 32-bit float"},
    {"just past the largest float", {"-i", "lfo.wav", "--in-min", "3.40282357e38"}, 2,
     "--in-min '3.40282357e38': too large for a 32-bit float"},
    {"too small for a float", {"-i", "lfo.wav", "--out-max", "1e-50"}, 2,
     "--out-max '1e-50': too small for a 32-bit float, where it would be 0"},
    {"blank before a number", {"-i", "lfo.wav", "--out-min", " 1"}, 2,
     "--out-min ' 1': a number may not begin or end with a blank"},
    {"blank after a number", {"-i", "lfo.wav", "--out-min", "1 "}, 2,
     "--out-min '1 ': a number may not begin or end with a blank"},
    {"other rate", {"-i", "lfo.wav", "--in-max", "rate44.wav"}, 1, "44100 Hz"},
    {"rate past the limit", {"-i", "fast.wav"}, 1,
     "'fast.wav' says it is at 2147483647 Hz; a render runs at 1 to 1536000 Hz"},
    {"other length", {"-i", "lfo.wav", "--in-max", "short.wav"}, 1, "one length"},
    {"no such channel", {"-i", "stereo.wav:3"}, 1, "has 2 channels"},
    {"channel zero", {"-i", "stereo.wav:0"}, 2, "channels count from 1"},
    {"channel not named", {"-i", "stereo.wav"}, 1, "name one, as stereo.wav:1"},
    {"zero block", {"-i", "lfo.wav", "-b", "0"}, 2, "--block 0"},
    {"block not a number", {"-i", "lfo.wav", "-b", "big"}, 2, "--block big"},
    {"rate against files", {"-i", "lfo.wav", "-r", "44100"}, 1, "differs from the files"},
    {"no length", {"-i", "0.5"}, 2, "--seconds"},
    {"length beside a file", {"-s", "5", "-i", "lfo.wav"}, 2,
     "--seconds 5: the files give the length, so leave it out"},
    {"unknown option", {"-i", "lfo.wav", "--gain", "2"}, 2, "unknown option '--gain'"},
    {"source given twice", {"-i", "lfo.wav", "-i", "lfo.wav"}, 2, "--input given twice"},
    {"output given twice", {"-i", "lfo.wav", "-o", "b.wav"}, 2, "--output given twice"},
    {"block given twice", {"-i", "lfo.wav", "-b", "64", "--block=64"}, 2, "--block given twice"},
    {"length given twice", {"-i", "0", "-s", "1", "-s", "0.01"}, 2, "--seconds given twice"},
    {"flag given twice", {"-q", "-i", "lfo.wav", "-q"}, 2, "--quiet given twice"},
    {"long option without value", {"-i", "lfo.wav", "--in-max"}, 2, "option '--in-max' needs a value"},
    {"short option without value", {"-i", "lfo.wav", "-b"}, 2, "option '-b' needs a value"},
    {"argument after --", {"-i", "lfo.wav", "--", "-q"}, 2, "unexpected argument '-q'"},
    {"channel past an int", {"-i", "lfo.wav:2147483648"}, 1,
     "the file has 1 channel, so there is no channel 2147483648"},
    {"channel past 32 bits", {"-i", "lfo.wav:4294967297"}, 1, "there is no channel 4294967297"},
    {"channel past 64 bits", {"-i", "lfo.wav:99999999999999999999"}, 1,
     "there is no channel 99999999999999999999"},
    {"more samples than a file holds", {"-i", "0", "-s", "1e15"}, 2,
     "--seconds 1e15 at 48000 Hz is more samples than a sound file holds"},
    {"seconds not finite", {"-i", "0", "-s", "inf"}, 2, "--seconds inf: give a length"},
    {"seconds below zero", {"-i", "0", "-s", "-1"}, 2, "--seconds -1: give a length"},
    {"seconds too small", {"-i", "0", "-s", "1e-400"}, 2,
     "--seconds '1e-400': too small for a 64-bit float, where it would be 0"},
    {"seconds past a double", {"-i", "0", "-s", "1e999"}, 2, "--seconds '1e999': too large for a 64-bit float"},
    {"blank before seconds", {"-i", "0", "-s", " 1"}, 2, "--seconds ' 1': a number may not begin"},
    {"rate zero", {"-i", "0", "-s", "1", "-r", "0"}, 2, "--rate 0: give a rate"},
    {"rate past 64 bits", {"-i", "0", "-s", "1", "-r", "99999999999999999999"}, 2,
     "--rate 99999999999999999999: give a rate"},
    {"block too large", {"-i", "lfo.wav", "-b", "1048577"}, 2, "--block 1048577"},
    {"a value for a flag", {"-i", "lfo.wav", "--quiet=1"}, 2, "option '--quiet' takes no value"},
    {"ambiguous prefix", {"--in", "lfo.wav"}, 2,
     "option '--in' is ambiguous: it could be --in-min, --in-max, --input"},
    {"misspelt option", {"--inptu", "lfo.wav"}, 2, "unknown option '--inptu'; did you mean --input?"},
    {"FLAC cut off between frames", {"-i", "cut.flac"}, 1,
     "reading 'cut.flac' failed: it ended after 8192 of the 48000 samples it said it holds"},
    {"FLAC cut off within a frame", {"-i", "cut-mid.flac"}, 1,
     "reading 'cut-mid.flac' failed: Error : flac decoder lost sync"},
    {"damaged FLAC in blocks of 512", {"-i", "damaged.flac", "-b", "512"}, 1,
     "reading 'damaged.flac' failed: Error : flac decoder lost sync"},
    {"damaged FLAC in blocks of 4096", {"-i", "damaged.flac", "-b", "4096"}, 1,
     "reading 'damaged.flac' failed: Error : flac decoder lost sync"},
    {"damaged FLAC in blocks of 8192", {"-i", "damaged.flac", "-b", "8192"}, 1,
     "reading 'damaged.flac' failed: Error : flac decoder lost sync"},
    {"damaged FLAC in one block", {"-i", "damaged.flac", "-b", "48000"}, 1,
     "reading 'damaged.flac' failed: Error : flac decoder lost sync"},
    {"FLAC of unknown length", {"-i", "stream.flac"}, 1,
     "'stream.flac' does not say how many samples it holds"},
    {"MPEG chatter", {"-i", "ff.mp3"}, 1, "cannot read 'ff.mp3' as sound"},
    {"damaged MP3", {"-i", "damaged.mp3"}, 1, "reading 'damaged.mp3' failed"},
    {"empty source", {"-i", ""}, 2, "--input needs a number or a file"},
    {"a new line in a value", {"-i", "lfo.wav", "-b", "1\n2"}, 2, "--block 1\\n2: give"},
};

// Each is refused with one line naming the problem; the target keeps its old
// contents and no temporary file is left beside it. A test of its own for
// each, so that they run side by side: under a sanitizer on a slow machine
// the whole table takes longer than one test may.
class BadInput : public Render, public ::testing::WithParamInterface<BadRun> {};

} // namespace

TEST_P(BadInput, IsRefusedAndWritesNothing)
{
    const BadRun& c = GetParam();
    std::ofstream(path("out.wav")) << "old";
    // Counted after `out.wav` is written, so the old target is part of the count and a single
    // leftover temporary file makes the two counts differ.
    const size_t files = files_in(dir_).size();
    std::vector<std::string> args = c.args;
    // In front, not at the end: a row that ends in `--in-max` or `-b` tests a missing value, and a
    // following `-o` could be taken for that value. After a row's `--` it would no longer be an
    // option. It is also the first of the two outputs in the "output given twice" row.
    args.insert(args.begin(), {"-o", "out.wav"});
    const Result r = render(dir_, args);
    EXPECT_EQ(r.status, c.exit) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // The first line break must be the last character: "ab\n" gives 2 and 2, "a\nb\n" gives 1 and
    // 3. Empty text would pass here, as `npos` equals 0 - 1 in `size_t`, but the search for `says`
    // has then already failed. The row with a line break in its value relies on the renderer
    // printing it as a backslash and an n.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line, not " << r.err;
    std::ifstream kept(path("out.wav"));
    // Stream-buffer iterators skip no white space, so even an added line break at the end would
    // show.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "old");
    EXPECT_EQ(files_in(dir_).size(), files) << "left a file behind";
}

namespace {

// "damaged FLAC in blocks of 512" is named DamagedFLACInBlocksOf512.
std::string bad_run_name(const ::testing::TestParamInfo<BadRun>& info)
{
    // GoogleTest accepts only letters, digits and underscores in a parameter's name, and no two
    // alike within a suite.
    std::string name;
    bool word = true;
    for (const char* p = info.param.what; *p; ++p) {
        // The cast matters: passing a negative `char` to `isalnum` or `toupper` is undefined.
        if (std::isalnum(static_cast<unsigned char>(*p))) {
            name += word ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
        }
        // Only a blank starts a new word. Other characters are dropped without a trace, so
        // "argument after --" becomes ArgumentAfter.
        word = *p == ' ';
    }
    return name;
}

} // namespace

// The full name reads `Render/BadInput.IsRefusedAndWritesNothing/MissingFile`, which is what a
// test filter has to match.
INSTANTIATE_TEST_SUITE_P(Render, BadInput, ::testing::ValuesIn(bad_runs), bad_run_name);

TEST_F(Render, NamesLikeChannelsAndFilesOfNoSamples)
{
    // The whole argument has to be tried as a file name before `:1` is read as a channel, or this
    // would look for a file `y`.
    Result r = render(dir_, {"-q", "-i", "y:1", "-o", "out.wav"});
    ASSERT_EQ(r.status, 0) << "a file named y:1: " << r.err;
    EXPECT_EQ(read_sound(path("out.wav")).length(), frames);
    // No samples is a valid length, unlike a file that does not say its length. The rate differs
    // from the 48000 Hz of the other files here, so the check below shows that it comes from the
    // input even when there is nothing to render.
    write_sound(path("empty.wav"), 44100, 1, {});
    r = render(dir_, {"-q", "-i", "empty.wav", "-o", "out.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Sound out = read_sound(path("out.wav"));
    EXPECT_EQ(out.length(), 0u);
    EXPECT_EQ(out.rate, 44100);
}

// Memory follows the block, not the file's channel count: one frame of 1024
// channels in blocks of 2^20 once took 4 GiB.
TEST_F(Render, MemoryFollowsTheBlockNotTheChannels)
{
#if defined(SPAN_MAP_SANITIZED) && defined(SPAN_MAP_RENDER_EMULATED)
    // Skipped only when both hold; a build with just one of them still has to meet the limit
    // below.
    GTEST_SKIP() << "under an emulator the peak is the emulator's, and a sanitizer's shadow memory adds to it";
#endif
    // 1024 values over 1024 channels make a single frame, so the file itself is tiny and any large
    // allocation comes from the block size.
    write_sound(path("wide.wav"), 48000, 1024, std::vector<float>(1024, 0.25f));
    // Takes the last channel, in the largest block allowed: the table above has 1048577 refused.
    const Result r = render(dir_, {"-q", "-i", "wide.wav:1024", "-b", "1048576", "-o", "out.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The limit is 256 MiB. One channel of 2^20 floats takes 4 MiB, so a few buffers of a block
    // each fit easily, while a buffer for all 1024 channels would go far past it.
    EXPECT_LT(r.max_rss_kib, 256 * 1024) << "peak memory in KiB";
}
