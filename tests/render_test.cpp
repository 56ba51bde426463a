// span_map_render, run as a user runs it: its command line, the mapping of
// files and constants bit for bit, the WAV it writes, and its one line on
// what went wrong or was odd.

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
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace span_map_test;

// Files, channels and constants together, in blocks of several sizes: the
// output is the mapping of exactly what libsndfile reads, bit for bit.
TEST_F(Render, MapsFilesAndConstantsBitForBit)
{
    const Sound lfo = read_sound(path("lfo.wav")), stereo = read_sound(path("stereo.wav")),
                ramp = read_sound(path("ramp.flac"));
    for (const char* block : {"512", "1", "7", "4096"}) {
        const Result r = render(dir_, {"--input", "lfo.wav", "--in-min", "-1", "--in-max",
                                       "stereo.wav:2", "--out-min", "200", "--out-max", "ramp.flac",
                                       "-b", block, "-o", "out.wav"});
        ASSERT_EQ(r.status, 0) << r.err;
        int format = 0;
        const Sound out = read_sound(path("out.wav"), &format);
        EXPECT_EQ(format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        EXPECT_EQ(out.rate, 48000);
        ASSERT_EQ(out.channels, 1);
        ASSERT_EQ(out.length(), frames);
        for (size_t i = 0; i < frames; ++i) {
            const float expected = reference_map(-1.0f, stereo.at(i, 1), 200.0f, ramp.at(i, 0), lfo.at(i, 0));
            ASSERT_TRUE(same_result(expected, out.at(i, 0))) << "block " << block << ", sample " << i;
        }
    }
}

// The usual ways of writing options all mean the same render.
TEST_F(Render, OptionsInTheUsualForms)
{
    const std::vector<std::vector<std::string>> forms = {
        {"--in-min", "-1", "--in-max", "stereo.wav:1", "-b", "256", "-i", "lfo.wav", "-o", "a.wav"},
        {"--in-min=-1", "--in-max=stereo.wav:1", "-b256", "--input=lfo.wav", "--output=a.wav"},
        {"-qb", "256", "-ilfo.wav", "--in-max", "stereo.wav:1", "--in-min=-1", "-oa.wav", "--"},
        {"--block=256", "--in-min", "-1", "-i", "lfo.wav", "--in-max", "stereo.wav:1", "-o", "a.wav"},
    };
    std::string first;
    for (const auto& args : forms) {
        const Result r = render(dir_, args);
        ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
        ASSERT_EQ(read_sound(path("a.wav")).length(), frames);
        if (first.empty()) {
            first = contents(path("a.wav"));
        }
        EXPECT_EQ(contents(path("a.wav")), first) << "form starting " << args[0];
    }
    const Result v = render(dir_, {"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.err, "span_map_render " SPAN_MAP_VERSION "\nCopyright (c) " SPAN_MAP_COPYRIGHT "\n");
}

namespace {

// Each option, as written where it is documented, and its description.
using Documented = std::map<std::string, std::string>;

std::string collapsed(const std::string& text)
{
    std::istringstream in(text);
    std::string word, out;
    while (in >> word) {
        out += (out.empty() ? "" : " ") + word;
    }
    return out;
}

// --help's option lines, each continued by lines indented to its column:
// two blanks, the option (a short form and its comma, or four blanks, then
// the long form), two blanks or more, the description.
Documented help_options(const std::string& help)
{
    Documented found;
    std::string last, line;
    std::istringstream in(help);
    while (std::getline(in, line)) {
        const size_t gap = line.find("  ", line.find_first_not_of(' '));
        if (line.rfind("  -", 0) == 0 || line.rfind("      --", 0) == 0) {
            last = collapsed(line.substr(0, gap));
            found[last] = gap == std::string::npos ? "" : collapsed(line.substr(gap));
        } else if (!last.empty() && line.size() > 24 && line.find_first_not_of(' ') == 24) {
            found[last] = collapsed(found[last] + " " + line);
        } else {
            last.clear();
        }
    }
    return found;
}

// Roff's fonts and escaped hyphens as plain text.
std::string plain(std::string roff)
{
    for (size_t at = 0; (at = roff.find('\\', at)) != std::string::npos;) {
        const char next = at + 1 < roff.size() ? roff[at + 1] : '\0';
        if (next == 'f' && at + 2 < roff.size()) {
            roff.erase(at, 3);
        } else if (next == '-') {
            roff.erase(at, 1);
        } else {
            ++at;
        }
    }
    return roff;
}

// The man page's OPTIONS: a .TP, a line of options, the lines up to the
// next request.
Documented man_options(const std::string& roff)
{
    Documented found;
    std::string line, name;
    std::istringstream in(plain(roff));
    bool options = false;
    while (std::getline(in, line)) {
        if (line.rfind(".SH", 0) == 0) {
            options = line == ".SH OPTIONS";
            name.clear();
        } else if (options && line == ".TP") {
            std::getline(in, name);
            found[name = collapsed(name)] = "";
        } else if (!name.empty() && line.rfind(".", 0) != 0) {
            found[name] = collapsed(found[name] + " " + line);
        }
    }
    return found;
}

} // namespace

// The help and the man page give the same options in the same words, the
// defaults among them, which both take from the build.
TEST_F(Render, HelpAndManPageAgree)
{
    const Result help = render(dir_, {"--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    const Documented from_help = help_options(help.err);
    ASSERT_FALSE(from_help.empty()) << help.err;
    EXPECT_EQ(from_help, man_options(contents(SPAN_MAP_MAN_PAGE)));
}

TEST_F(Render, LeftOutInputsReadTheirDefaults)
{
    const Result r = render(dir_, {"-i", "rate44.wav", "-o", "out.wav", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Sound in = read_sound(path("rate44.wav")), out = read_sound(path("out.wav"));
    EXPECT_EQ(out.rate, 44100);
    ASSERT_EQ(out.length(), frames);
    for (size_t i = 0; i < frames; ++i) {
        const float* d = published_defaults;
        ASSERT_TRUE(same_result(reference_map(d[0], d[1], d[2], d[3], in.at(i, 0)), out.at(i, 0)));
    }
}

TEST_F(Render, ConstantsAloneForAGivenLength)
{
    const Result r = render(dir_, {"--in-min", "0", "--in-max", "4", "--out-max", "2", "-i", "1",
                                   "-s", "0.5", "-r", "22050", "-o", "out.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Sound out = read_sound(path("out.wav"));
    EXPECT_EQ(out.rate, 22050);
    ASSERT_EQ(out.length(), 11025u);
    EXPECT_EQ(out.at(0, 0), 0.5f);
    EXPECT_EQ(out.at(11024, 0), 0.5f);
}

// An output that is NaN or infinite anywhere still succeeds, with one line
// that counts the samples and says what the inputs were at the first.
TEST_F(Render, NonFiniteOutputIsNamedInOneLine)
{
    const std::string counted = "span_map_render: warning: 1000 of 1000 output samples are NaN or infinite, "
                                "the first at 0.000000 s (frame 0), ";
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--in-min=1", "--in-max=1"}, counted + "where --in-min and --in-max are both 1: the input range is empty\n"},
        // in_min left out reads its default, 0.
        {{"--in-max=0"}, counted + "where --in-min and --in-max are both 0: the input range is empty\n"},
        {{"--out-max=-inf"}, counted + "where --out-max is -inf\n"},
        {{"--in-min=1", "--in-max=1", "-q"}, ""},
        {{"--in-min=-1", "--out-max=1e30"}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-i", "ramp.flac", "-o", "out.wav"});
        const Result r = render(dir_, args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.err, c.says) << args[0];
        EXPECT_EQ(read_sound(path("out.wav")).length(), frames);
    }
}

// Byte for byte the float format's header, read without a warning by
// libsndfile and by two readers of their own where installed: sox and
// libaudiofile's sfinfo.
TEST_F(Render, HeaderIsTheFloatFormatEveryReaderTakes)
{
    ASSERT_EQ(render(dir_, {"-q", "-i", "rate44.wav", "-o", "out.wav"}).status, 0);
    const std::string file = contents(path("out.wav"));
    const std::string header = float_wav_header(44100, frames);
    ASSERT_EQ(file.size(), header.size() + 4 * frames);
    EXPECT_EQ(file.substr(0, header.size()), header);

    SF_INFO info{};
    SNDFILE* f = sf_open(path("out.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    char log[4096] = "";
    sf_command(f, SFC_GET_LOG_INFO, log, sizeof log);
    sf_close(f);
    EXPECT_EQ(std::string(log).find("***"), std::string::npos) << log;
    EXPECT_EQ(info.frames, static_cast<sf_count_t>(frames));

    std::vector<std::string> missing;
    const Result sox = run_tool({"soxi", path("out.wav")});
    if (sox.status == 127) {
        missing.push_back("sox");
    } else {
        EXPECT_EQ(sox.status, 0) << sox.err;
        EXPECT_EQ(sox.err.find("WARN"), std::string::npos) << sox.err;
        EXPECT_NE(sox.err.find("Sample Encoding: 32-bit Floating Point PCM"), std::string::npos) << sox.err;
        EXPECT_NE(sox.err.find("= 1000 samples"), std::string::npos) << sox.err;
    }
    const Result sfinfo = run_tool({"sfinfo", path("out.wav")});
    if (sfinfo.status == 127) {
        missing.push_back("sfinfo (audiofile-tools)");
    } else {
        EXPECT_EQ(sfinfo.status, 0) << sfinfo.err;
        EXPECT_NE(sfinfo.err.find("single-precision (32-bit) floating point, little endian"), std::string::npos)
            << sfinfo.err;
        EXPECT_NE(sfinfo.err.find("1 channel, 1000 frames"), std::string::npos) << sfinfo.err;
    }
    if (!missing.empty()) {
        GTEST_SKIP() << "libsndfile read it; not installed, so not tried: " << missing[0]
                     << (missing.size() > 1 ? " and " + missing[1] : "");
    }
}

// The same inputs give the same bytes, in a file or on standard output,
// and nothing but the render goes to standard output.
TEST_F(Render, SameInputsGiveTheSameBytesEverywhere)
{
    // A subnormal is a float, although strtof calls it out of range.
    const std::vector<std::string> args = {"-q", "-i", "lfo.wav", "--out-min", "1e-40", "-o"};
    const auto to = [&](const char* target) {
        std::vector<std::string> a = args;
        a.push_back(target);
        return a;
    };
    ASSERT_EQ(render(dir_, to("a.wav")).status, 0);
    ASSERT_EQ(render(dir_, to("b.wav")).status, 0);
    EXPECT_EQ(contents(path("a.wav")), contents(path("b.wav")));

    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    const pid_t child = start(dir_, to("-"), {out[1], err[1]});
    close(out[1]);
    close(err[1]);
    std::string streamed;
    char chunk[4096];
    ssize_t got;
    while ((got = read(out[0], chunk, sizeof chunk)) > 0) {
        streamed.append(chunk, static_cast<size_t>(got));
    }
    close(out[0]);
    const Result r = finish(child, err[0]);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(streamed, contents(path("a.wav")));
    EXPECT_NE(access(path("-").c_str(), F_OK), 0) << "wrote a file named -";
}

// On a terminal the progress line shows from the first block; an error
// after it starts on a line of its own.
TEST_F(Render, ErrorAfterProgressStartsOnItsOwnLine)
{
    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        exec_renderer(dir_, {"-b", "64", "-i", "cut.flac", "-o", "out.wav"}, SPAN_MAP_LV2_PATH);
    }
    // The terminal's end reads until the renderer has gone.
    const Result r = finish(child, terminal);
    const std::string& shown = r.err;
    EXPECT_EQ(r.status, 1) << shown;
    const size_t progress = shown.find("\rspan_map_render: ");
    const size_t error = shown.find("span_map_render: reading 'cut.flac' failed");
    ASSERT_NE(progress, std::string::npos) << shown;
    ASSERT_NE(error, std::string::npos) << shown;
    EXPECT_LT(progress, error);
    EXPECT_EQ(shown[error - 1], '\n') << "the error was glued onto the progress line: " << shown;
}
