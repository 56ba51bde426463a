// span_map_render, run as a user runs it: fixture files in, a WAV out, and
// every kind of bad input refused with one line and nothing written.

#include "published.h"
#include "random_cases.h"
#include "reference.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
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
#include <thread>
#include <dirent.h>
#include <fstream>
#include <string>
#include <vector>

using namespace span_map_test;

namespace {

struct Result {
    int status;
    std::string err;       // all it printed, on standard output or error
    long max_rss_kib = 0;  // its peak memory
};

// How the renderer is started: where what it prints goes, and what the
// child sets up before it becomes the renderer.
struct Launch {
    int out_fd;      // standard output, and standard error unless err_fd
    int err_fd = -1;
    void (*prepare)() = nullptr;
    const char* lv2_path = SPAN_MAP_LV2_PATH;
};

// Runs the renderer with these arguments in dir, with LV2_PATH as given. No
// signal it dies of leaves a core file among the test's.
[[noreturn]] void exec_renderer(const std::string& dir, const std::vector<std::string>& args,
                                const char* lv2_path)
{
    const rlimit no_core{0, 0};
    if (chdir(dir.c_str()) != 0 || setrlimit(RLIMIT_CORE, &no_core) != 0) {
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

// The renderer started in the background.
pid_t start(const std::string& dir, const std::vector<std::string>& args, const Launch& l)
{
    const pid_t child = fork();
    if (child == 0) {
        dup2(l.out_fd, STDOUT_FILENO);
        dup2(l.err_fd >= 0 ? l.err_fd : l.out_fd, STDERR_FILENO);
        if (l.prepare) {
            l.prepare();
        }
        exec_renderer(dir, args, l.lv2_path);
    }
    return child;
}

// Reads what the child prints on fd until it closes, then waits for it.
Result finish(pid_t child, int fd)
{
    std::string err;
    char chunk[4096];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
        err.append(chunk, static_cast<size_t>(std::max<ssize_t>(got, 0)));
    }
    close(fd);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), err, usage.ru_maxrss};
}

Result render(const std::string& dir, const std::vector<std::string>& args,
              const char* lv2_path = SPAN_MAP_LV2_PATH, void (*prepare)() = nullptr)
{
    int pipe_fd[2];
    if (pipe(pipe_fd) != 0) {
        return {-1, "pipe"};
    }
    const pid_t child = start(dir, args, {pipe_fd[1], -1, prepare, lv2_path});
    close(pipe_fd[1]);
    return finish(child, pipe_fd[0]);
}

// As root, the render runs without root's right to write any file, as an
// ordinary user does; where that right cannot be given up, exit 125.
void without_override_rights()
{
    if (geteuid() == 0 && (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
                           prctl(PR_CAPBSET_DROP, CAP_FOWNER, 0, 0, 0) != 0)) {
        _exit(125);
    }
}

struct Sound {
    int rate = 0;
    int channels = 0;
    std::vector<float> frames; // interleaved
    float at(size_t i, int c) const { return frames[i * static_cast<size_t>(channels) + static_cast<size_t>(c)]; }
    size_t length() const { return channels > 0 ? frames.size() / static_cast<size_t>(channels) : 0; }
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
            const std::string name = e->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(d);
    }
    return names;
}

std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

constexpr size_t frames = 1000;

void write_cut_flacs(const std::string& dir)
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
void damage(const std::string& path, size_t at, const std::string& bytes)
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
void write_damaged_files(const std::string& dir)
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
void write_bad_sound_files(const std::string& dir)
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
        write_bad_sound_files(dir_);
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

// Runs a program of the machine's own with its output and errors together;
// 127 if it is not installed.
Result run_tool(const std::vector<std::string>& words)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return {-1, "pipe"};
    }
    const pid_t child = fork();
    if (child == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        std::vector<char*> argv;
        for (const std::string& w : words) {
            argv.push_back(const_cast<char*>(w.c_str()));
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    return finish(child, fds[0]);
}

// The header of a mono IEEE float WAV with the 18-byte fmt chunk, as any
// format but integer PCM has it, and the fact chunk.
std::string float_wav_header(uint32_t rate, uint32_t n)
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

// A tmpfs of 256 KiB at dir/small, in a mount namespace of the test's own
// (through a user namespace where it is not root); "" or why it cannot be.
std::string small_file_system(const std::string& dir)
{
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        return std::string("unshare: ") + strerror(errno);
    }
    if (uid != 0) {
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << uid << " " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << gid << " " << gid << " 1";
    }
    const std::string small = dir + "/small";
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || mkdir(small.c_str(), 0755) != 0 ||
        mount("span_map_small", small.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0) {
        return std::string("mount: ") + strerror(errno);
    }
    return "";
}

// A render that cannot fit is refused before its first byte, naming what
// it needs and what is free, and leaves the target and nothing else; one
// that fits is written whole, no larger for its reservation.
TEST_F(Render, ARenderWithNoRoomIsRefusedBeforeWriting)
{
    const std::string why = small_file_system(dir_);
    if (!why.empty()) {
        GTEST_SKIP() << "no file system of its own could be made: " << why;
    }
    std::ofstream(path("small/out.wav")) << "old";
    const Result r = render(dir_, {"-i", "0.5", "-s", "2", "-o", "small/out.wav"});
    const Result fits = render(dir_, {"-i", "0.5", "-s", "0.1", "-o", "small/fits.wav"});
    const std::vector<std::string> left = files_in(path("small"));
    const std::string kept = contents(path("small/out.wav"));
    const off_t fits_size = static_cast<off_t>(contents(path("small/fits.wav")).size());
    umount2(path("small").c_str(), MNT_DETACH);
    rmdir(path("small").c_str());
    EXPECT_EQ(r.status, 1);
    // What is free follows the machine's page size.
    const std::string says = "span_map_render: not enough space for 'small/out.wav': the render needs 384 kB "
                             "and its file system has ";
    EXPECT_EQ(r.err.substr(0, says.size()), says) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - 9), " kB free\n") << r.err;
    EXPECT_EQ(kept, "old");
    EXPECT_EQ(fits.status, 0) << fits.err;
    EXPECT_EQ(fits_size, 58 + 4 * 4800);
    EXPECT_EQ(left.size(), 2u) << "left a file behind";
}

struct BadRun {
    const char* what;
    std::vector<std::string> args;
    int exit;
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

TEST_P(BadInput, IsRefusedAndWritesNothing)
{
    const BadRun& c = GetParam();
    std::ofstream(path("out.wav")) << "old";
    const size_t files = files_in(dir_).size();
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"-o", "out.wav"});
    const Result r = render(dir_, args);
    EXPECT_EQ(r.status, c.exit) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line, not " << r.err;
    std::ifstream kept(path("out.wav"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "old");
    EXPECT_EQ(files_in(dir_).size(), files) << "left a file behind";
}

// "damaged FLAC in blocks of 512" is named DamagedFLACInBlocksOf512.
std::string bad_run_name(const ::testing::TestParamInfo<BadRun>& info)
{
    std::string name;
    bool word = true;
    for (const char* p = info.param.what; *p; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) {
            name += word ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
        }
        word = *p == ' ';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Render, BadInput, ::testing::ValuesIn(bad_runs), bad_run_name);

// As cp, the shell's > and sox refuse it, for a user without root's rights.
TEST_F(Render, AWriteProtectedTargetIsLeftAsItWas)
{
    std::ofstream(path("out.wav")) << "old";
    chmod(path("out.wav").c_str(), 0444);
    const size_t files = files_in(dir_).size();
    const Result r = render(dir_, {"-i", "lfo.wav", "-o", "out.wav"}, SPAN_MAP_LV2_PATH,
                            without_override_rights);
    if (r.status == 125) {
        GTEST_SKIP() << "root's right to write any file cannot be given up here";
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "span_map_render: cannot write 'out.wav': Permission denied\n");
    std::ifstream kept(path("out.wav"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "old");
    EXPECT_EQ(files_in(dir_).size(), files) << "left a file behind";
}

TEST_F(Render, UnwritableOutputAndMissingPlugin)
{
    const size_t files = files_in(dir_).size();
    Result r = render(dir_, {"-i", "lfo.wav", "-o", "no-such-dir/out.wav"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write 'no-such-dir/out.wav'"), std::string::npos) << r.err;
    r = render(dir_, {"-i", "lfo.wav"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no output file"), std::string::npos) << r.err;
    r = render(dir_, {"-i", "lfo.wav", "-o", "out.wav"}, (dir_ + "/empty-lv2").c_str());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is not installed"), std::string::npos) << r.err;
    EXPECT_EQ(files_in(dir_).size(), files) << "left a file behind";
}

// The output as a user expects of cp: an existing file's mode kept, a new
// one's from the umask, a symbolic link written through, any name the file
// system takes, and nothing beside it but the result.
TEST_F(Render, OutputFilesKeepModeLinksAndNames)
{
    const size_t fixtures = files_in(dir_).size();
    const std::vector<std::string> lfo = {"-q", "-i", "lfo.wav", "-o"};
    const auto to = [&](const std::string& target) {
        std::vector<std::string> args = lfo;
        args.push_back(target);
        return render(dir_, args);
    };
    const auto mode = [&](const std::string& name) {
        struct stat st {};
        lstat(path(name).c_str(), &st);
        return st.st_mode;
    };
    ASSERT_EQ(to("new.wav").status, 0);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(mode("new.wav") & 07777, 0666 & ~mask);

    std::ofstream(path("private.wav")) << "old";
    chmod(path("private.wav").c_str(), 0600);
    ASSERT_EQ(to("private.wav").status, 0);
    EXPECT_EQ(mode("private.wav") & 07777, 0600u);
    EXPECT_EQ(read_sound(path("private.wav")).length(), frames);

    ASSERT_EQ(symlink("private.wav", path("link.wav").c_str()), 0);
    ASSERT_EQ(to("link.wav").status, 0);
    EXPECT_TRUE(S_ISLNK(mode("link.wav")));
    EXPECT_EQ(read_sound(path("private.wav")).length(), frames);

    ASSERT_EQ(symlink("nowhere.wav", path("dangling.wav").c_str()), 0);
    const Result dangling = to("dangling.wav");
    EXPECT_EQ(dangling.status, 1);
    EXPECT_NE(dangling.err.find("not writing through a dangling symbolic link"), std::string::npos);

    // A hard link sees the render too, as after cp.
    ASSERT_EQ(link(path("new.wav").c_str(), path("hard.wav").c_str()), 0);
    struct stat before {}, after {};
    stat(path("new.wav").c_str(), &before);
    const std::string earlier = contents(path("new.wav"));
    const Result hard = render(dir_, {"-q", "-i", "stereo.wav:2", "-o", "new.wav"});
    ASSERT_EQ(hard.status, 0) << hard.err;
    stat(path("hard.wav").c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(contents(path("hard.wav")), contents(path("new.wav")));
    EXPECT_NE(contents(path("hard.wav")), earlier);

    const std::string longest = std::string(251, 'n') + ".wav"; // NAME_MAX
    const Result r = to(longest);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_sound(path(longest)).length(), frames);
    // new.wav, hard.wav, private.wav, link.wav, dangling.wav, the longest name.
    EXPECT_EQ(files_in(dir_).size(), fixtures + 6) << "a file left beside the outputs";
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

// A FIFO and a full device are written to, never replaced by a file; the
// device's lack of room is an error. As root, a node of our own stands in
// for /dev/full, so that no fault can replace the machine's.
TEST_F(Render, DevicesAndFifosAreWrittenDirectly)
{
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    // A writer of our own keeps the reader waiting until the renderer's
    // writes are done, and lets it go even if the renderer never opens it.
    const int read_end = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    const int held = open(path("fifo").c_str(), O_WRONLY);
    ASSERT_GE(read_end, 0);
    ASSERT_GE(held, 0);
    fcntl(read_end, F_SETFL, 0);
    std::string through_fifo;
    std::thread reader([&] {
        char chunk[4096];
        ssize_t got;
        while ((got = read(read_end, chunk, sizeof chunk)) > 0) {
            through_fifo.append(chunk, static_cast<size_t>(got));
        }
    });
    const Result r = render(dir_, {"-q", "-i", "lfo.wav", "-o", "fifo"});
    close(held);
    reader.join();
    close(read_end);
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(lstat(path("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(render(dir_, {"-q", "-i", "lfo.wav", "-o", "file.wav"}).status, 0);
    EXPECT_EQ(through_fifo, contents(path("file.wav")));

    std::string full = "/dev/full";
    if (geteuid() == 0) {
        full = path("full");
        ASSERT_EQ(mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
    }
    const Result f = render(dir_, {"-q", "-i", "lfo.wav", "-o", full});
    EXPECT_EQ(f.status, 1);
    EXPECT_NE(f.err.find("No space left on device"), std::string::npos) << f.err;
    ASSERT_EQ(lstat(full.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << full << " was replaced";
}

TEST_F(Render, NamesLikeChannelsAndFilesOfNoSamples)
{
    Result r = render(dir_, {"-q", "-i", "y:1", "-o", "out.wav"});
    ASSERT_EQ(r.status, 0) << "a file named y:1: " << r.err;
    EXPECT_EQ(read_sound(path("out.wav")).length(), frames);
    write_sound(path("empty.wav"), 44100, 1, {});
    r = render(dir_, {"-q", "-i", "empty.wav", "-o", "out.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Sound out = read_sound(path("out.wav"));
    EXPECT_EQ(out.length(), 0u);
    EXPECT_EQ(out.rate, 44100);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SPAN_MAP_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SPAN_MAP_SANITIZED 1
#endif
#endif

// Memory follows the block, not the file's channel count: one frame of 1024
// channels in blocks of 2^20 once took 4 GiB.
TEST_F(Render, MemoryFollowsTheBlockNotTheChannels)
{
#if defined(SPAN_MAP_SANITIZED) && defined(SPAN_MAP_RENDER_EMULATED)
    GTEST_SKIP() << "under an emulator the peak is the emulator's, and a sanitizer's shadow memory adds to it";
#endif
    write_sound(path("wide.wav"), 48000, 1024, std::vector<float>(1024, 0.25f));
    const Result r = render(dir_, {"-q", "-i", "wide.wav:1024", "-b", "1048576", "-o", "out.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(r.max_rss_kib, 256 * 1024) << "peak memory in KiB";
}

struct Stop {
    int sig;
    int status;
};

// Stops a long render with each signal once it is under way; it must leave
// nothing beside its target. In blocks of one sample, 300 s (58 MB, room
// for which is reserved) take seconds to write on any machine.
void stop_renders(const std::string& dir, const std::vector<Stop>& stops)
{
    const size_t fixtures = files_in(dir).size();
    for (const Stop& stop : stops) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t child =
            start(dir, {"-q", "-i", "0.5", "-s", "300", "-b", "1", "-o", "long.wav"}, {fds[1]});
        close(fds[1]);
        // Under way once its temporary file is there; a minute on any machine.
        bool begun = false;
        for (int i = 0; i < 6000 && !begun; ++i) {
            begun = files_in(dir).size() > fixtures;
            if (!begun) {
                usleep(10000);
            }
        }
        kill(child, stop.sig);
        const Result r = finish(child, fds[0]);
        ASSERT_TRUE(begun) << "the render never began, so nothing was tested: " << r.err;
        EXPECT_EQ(r.status, stop.status) << strsignal(stop.sig) << ": " << r.err;
        EXPECT_EQ(files_in(dir).size(), fixtures) << strsignal(stop.sig) << " left a file behind";
    }
}

TEST_F(Render, StopSignalsLeaveNoTemporaryFile)
{
    stop_renders(dir_, {{SIGINT, 130}, {SIGTERM, 130}, {SIGHUP, 130}});
}

// Every other signal that ends a program ends it as by default, but only
// once the temporary file is gone.
TEST_F(Render, EndingSignalsRemoveItFirst)
{
    std::vector<Stop> stops;
    for (const int sig : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPWR,
                          SIGTRAP, SIGSYS, SIGIO, SIGSTKFLT, SIGRTMIN}) {
        stops.push_back({sig, 128 + sig});
    }
    stop_renders(dir_, stops);
}

// Above 512 KiB: ThreadSanitizer starts by writing a file of that size to
// TMPDIR and maps it over the shadow of every read-only executable segment.
// Cut short by a smaller limit, it raises SIGBUS wherever such a segment
// holds data that is read, as on AArch64, whose .rodata shares the segment
// of the code.
constexpr rlim_t file_size_limit = 1024 * 1024;

void limit_file_size()
{
    const rlimit limit{file_size_limit, file_size_limit};
    setrlimit(RLIMIT_FSIZE, &limit);
}

// As under ulimit -f: the render, 1.9 MB, grows past the limit and dies of
// SIGXFSZ.
TEST_F(Render, FileSizeLimitLeavesNoTemporaryFile)
{
    const size_t fixtures = files_in(dir_).size();
    const Result r = render(dir_, {"-q", "-i", "0.5", "-s", "10", "-o", "big.wav"}, SPAN_MAP_LV2_PATH,
                            limit_file_size);
    EXPECT_EQ(r.status, 128 + SIGXFSZ) << r.err;
    EXPECT_EQ(files_in(dir_).size(), fixtures) << "left a file behind";
}

TEST_F(Render, CrashSignalsLeaveNoTemporaryFile)
{
#if defined(SPAN_MAP_SANITIZED) || defined(SPAN_MAP_RENDER_EMULATED)
    GTEST_SKIP() << "a sanitizer or emulator takes SIGSEGV and SIGABRT for itself";
#endif
    stop_renders(dir_, {{SIGSEGV, 128 + SIGSEGV}, {SIGABRT, 128 + SIGABRT}});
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
