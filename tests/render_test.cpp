// span_map_render, run as a user runs it: fixture files in, a WAV out, and
// every kind of bad input refused with one line and nothing written.

#include "published.h"
#include "random_cases.h"
#include "reference.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <vector>

using namespace span_map_test;

namespace {

struct Result {
    int status;
    std::string err; // all it printed, on standard output or error
};

// Runs the renderer with these arguments in dir, with LV2_PATH as given.
Result render(const std::string& dir, const std::vector<std::string>& args,
              const char* lv2_path = SPAN_MAP_LV2_PATH)
{
    int pipe_fd[2];
    if (pipe(pipe_fd) != 0) {
        return {-1, "pipe"};
    }
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipe_fd[1], STDOUT_FILENO);
        dup2(pipe_fd[1], STDERR_FILENO);
        close(pipe_fd[0]);
        if (chdir(dir.c_str()) != 0) {
            _exit(126);
        }
        setenv("LV2_PATH", lv2_path, 1);
        std::vector<char*> argv;
        for (const char* word : {SPAN_MAP_RENDER_COMMAND}) {
            argv.push_back(const_cast<char*>(word));
        }
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipe_fd[1]);
    std::string err;
    char chunk[4096];
    ssize_t got;
    while ((got = read(pipe_fd[0], chunk, sizeof chunk)) > 0) {
        err.append(chunk, static_cast<size_t>(got));
    }
    close(pipe_fd[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), err};
}

struct Sound {
    int rate = 0;
    int channels = 0;
    std::vector<float> frames; // interleaved
    float at(size_t i, int c) const { return frames[i * static_cast<size_t>(channels) + static_cast<size_t>(c)]; }
    size_t length() const { return frames.size() / static_cast<size_t>(channels); }
};

void write_sound(const std::string& path, int rate, int channels, const std::vector<float>& frames,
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

Sound read_sound(const std::string& path, int* format = nullptr)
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

std::vector<float> random_signal(size_t n, uint64_t seed)
{
    Rng rng(seed);
    std::vector<float> v(n);
    for (float& x : v) {
        x = random_float(rng);
    }
    return v;
}

std::vector<std::string> files_in(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') {
                names.push_back(e->d_name);
            }
        }
        closedir(d);
    }
    return names;
}

constexpr size_t frames = 1000;

class Render : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tmp = std::getenv("TMPDIR");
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
    }
    void TearDown() override
    {
        for (const std::string& name : files_in(dir_)) {
            const std::string p = path(name);
            std::remove(p.c_str());
            rmdir(p.c_str());
        }
        rmdir(dir_.c_str());
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

} // namespace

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
    // The samples, not the file: its PEAK chunk holds the time of writing.
    std::vector<uint32_t> first;
    for (const auto& args : forms) {
        const Result r = render(dir_, args);
        ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
        std::vector<uint32_t> samples;
        for (const float x : read_sound(path("a.wav")).frames) {
            samples.push_back(bits(x));
        }
        ASSERT_EQ(samples.size(), frames);
        if (first.empty()) {
            first = samples;
        }
        EXPECT_EQ(samples, first) << "form starting " << args[0];
    }
    const Result v = render(dir_, {"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.err, "span_map_render " SPAN_MAP_VERSION "\nCopyright (c) " SPAN_MAP_COPYRIGHT "\n");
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

struct BadRun {
    const char* what;
    std::vector<std::string> args;
    const char* says;
};

// Each is refused with one line naming the problem; the target keeps its old
// contents and no temporary file is left beside it.
TEST_F(Render, BadInputIsRefusedAndWritesNothing)
{
    const BadRun cases[] = {
        {"missing file", {"-i", "gone.wav"}, "neither a number nor an existing file"},
        {"not a sound", {"-i", "notes.txt"}, "cannot read 'notes.txt' as sound"},
        {"not a number", {"-i", "lfo.wav", "--in-min", "1.5x"}, "neither a number"},
        {"too large", {"-i", "lfo.wav", "--in-min", "1e999"}, "too large for a 32-bit float"},
        {"other rate", {"-i", "lfo.wav", "--in-max", "rate44.wav"}, "44100 Hz"},
        {"other length", {"-i", "lfo.wav", "--in-max", "short.wav"}, "one length"},
        {"no such channel", {"-i", "stereo.wav:3"}, "has 2 channels"},
        {"channel zero", {"-i", "stereo.wav:0"}, "channels count from 1"},
        {"channel not named", {"-i", "stereo.wav"}, "name one, as stereo.wav:1"},
        {"zero block", {"-i", "lfo.wav", "-b", "0"}, "--block 0"},
        {"block not a number", {"-i", "lfo.wav", "-b", "big"}, "--block big"},
        {"rate against files", {"-i", "lfo.wav", "-r", "44100"}, "differs from the files"},
        {"no length", {"-i", "0.5"}, "--seconds"},
        {"unknown option", {"-i", "lfo.wav", "--gain", "2"}, "unknown option '--gain'"},
        {"given twice", {"-i", "lfo.wav", "-i", "lfo.wav"}, "given twice"},
        {"long option without value", {"-i", "lfo.wav", "--in-max"}, "option '--in-max' needs a value"},
        {"short option without value", {"-i", "lfo.wav", "-b"}, "option '-b' needs a value"},
        {"argument after --", {"-i", "lfo.wav", "--", "-q"}, "unexpected argument '-q'"},
    };
    std::ofstream(path("out.wav")) << "old";
    for (const BadRun& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"-o", "out.wav"});
        const Result r = render(dir_, args);
        EXPECT_NE(r.status, 0) << c.what;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.what << ": one line, not " << r.err;
        std::ifstream kept(path("out.wav"));
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "old") << c.what;
        EXPECT_EQ(files_in(dir_).size(), 8u) << c.what << ": left a file behind";
    }
}

TEST_F(Render, UnwritableOutputAndMissingPlugin)
{
    Result r = render(dir_, {"-i", "lfo.wav", "-o", "no-such-dir/out.wav"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write 'no-such-dir/out.wav'"), std::string::npos) << r.err;
    r = render(dir_, {"-i", "lfo.wav"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no output file"), std::string::npos) << r.err;
    r = render(dir_, {"-i", "lfo.wav", "-o", "out.wav"}, (dir_ + "/empty-lv2").c_str());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is not installed"), std::string::npos) << r.err;
    EXPECT_EQ(files_in(dir_).size(), 7u) << "left a file behind";
}
