// span_map_render's output as a user expects of cp: refused before its
// first byte where it cannot fit, modes, links and devices kept, and no
// temporary file left by any error or signal.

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

} // namespace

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

namespace {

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

} // namespace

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

namespace {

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

} // namespace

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
