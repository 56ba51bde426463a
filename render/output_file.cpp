#include "output_file.h"

#include "errors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace span_map_render {

namespace {

// What a signal handler reads, written only while the signals are held: no
// allocation there, and never half a name.
char temporary[PATH_MAX + 32] = "";
char partly_written[PATH_MAX + 96] = "";
volatile std::sig_atomic_t writing_directly = 0;
sigset_t handled;

// The handled signals wait while this lives, and are then as they were.
class SignalsHeld {
public:
    SignalsHeld() { sigprocmask(SIG_BLOCK, &handled, &saved_); }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t saved_;
};

std::string cannot_write(const std::string& called, int error)
{
    return "cannot write " + called + ": " + std::strerror(error);
}

std::string directory_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Every signal whose default action ends the program, and SIGKILL aside.
bool would_end_the_program(int sig)
{
    switch (sig) {
    case SIGKILL: case SIGSTOP: case SIGTSTP: case SIGTTIN: case SIGTTOU:
    case SIGCONT: case SIGCHLD: case SIGURG: case SIGWINCH:
        return false;
    default: return true;
    }
}

[[maybe_unused]] bool is_crash(int sig)
{
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGABRT;
}

void on_ending_signal(int sig)
{
    remove_temporary_file();
    std::signal(sig, SIG_DFL);
    raise(sig); // delivered, by default, once this handler returns
}

// Writes all of size bytes to fd; false with errno set if it could not.
bool write_all(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t done = ::write(fd, data, size);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            errno = done == 0 ? EIO : errno;
            return false;
        }
        data += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

// "1.92 GB": a size as df -H gives it.
std::string size_text(uint64_t bytes)
{
    const char* const units[] = {"bytes", "kB", "MB", "GB", "TB", "PB", "EB"};
    auto size = static_cast<double>(bytes);
    int unit = 0;
    while (size >= 999.5 && unit < 6) {
        size /= 1000.0;
        ++unit;
    }
    char text[32];
    const int decimals = unit == 0 || size >= 99.95 ? 0 : size >= 9.995 ? 1 : 2;
    std::snprintf(text, sizeof text, "%.*f %s", decimals, size, units[unit]);
    return text;
}

// Room for bytes in fd's file: 0, or why there is none. The free space is
// asked first: a file system that fails a reservation part of the way may
// keep what it took until the file goes, filling the disk for everyone.
// Blocks reserved past the end keep the file's size, so that it grows only
// as it is written.
int reserve_space(int fd, uint64_t bytes, uint64_t& free_bytes)
{
    struct statvfs fs;
    free_bytes = fstatvfs(fd, &fs) == 0 ? uint64_t{fs.f_bavail} * fs.f_frsize : UINT64_MAX;
    if (bytes == 0) {
        return 0;
    }
    if (bytes > free_bytes) {
        return ENOSPC;
    }
    if (bytes > static_cast<uint64_t>(INT64_MAX)) {
        return EFBIG;
    }
    int done;
    while ((done = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes))) != 0 &&
           errno == EINTR) {
    }
    if (done == 0) {
        return 0;
    }
    const int error = errno;
    if (error == ENOSPC || error == EDQUOT || error == EFBIG) {
        return error;
    }
    return 0; // a file system that cannot reserve (EOPNOTSUPP) had the room
}

} // namespace

bool OutputFile::reserve(uint64_t bytes, std::string& message)
{
    size_ = bytes;
    uint64_t free_bytes = 0;
    const int error = direct_ ? 0 : reserve_space(fd_, bytes, free_bytes);
    if (error == ENOSPC && free_bytes < bytes) {
        message = "not enough space for " + called_ + ": the render needs " + size_text(bytes) +
                  " and its file system has " + size_text(free_bytes) + " free";
    } else if (error == EFBIG) {
        message = "cannot write " + called_ + ": the render needs " + size_text(bytes) +
                  ", more than one file on its file system holds";
    } else if (error != 0) {
        message = "cannot write " + called_ + ": the render needs " + size_text(bytes) + ": " +
                  std::strerror(error);
    }
    return error == 0;
}

bool OutputFile::open(const std::string& target, std::string& message)
{
    if (target == "-") {
        called_ = "standard output";
        const int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) {
            message = "cannot write to standard output: " + std::string(std::strerror(errno));
            return false;
        }
        return open_direct(fd);
    }
    called_ = "'" + target + "'";
    struct stat st;
    if (stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            message = cannot_write(called_, EISDIR);
            return false;
        }
        if (S_ISREG(st.st_mode)) {
            return open_existing(target, message);
        }
        const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            message = cannot_write(called_, errno);
            return false;
        }
        return open_direct(fd);
    }
    struct stat link;
    if (lstat(target.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        message = "cannot write " + called_ + ": not writing through a dangling symbolic link";
        return false;
    }
    if (!open_temporary(target, message)) {
        return false;
    }
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd_, 0666 & ~mask);
    return true;
}

// A regular file, through any symbolic links: refused unless the user may
// write it, as cp refuses it.
bool OutputFile::open_existing(const std::string& target, std::string& message)
{
    const int fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        message = cannot_write(called_, errno);
        return false;
    }
    char* real = realpath(target.c_str(), nullptr);
    if (!real) {
        message = cannot_write(called_, errno);
        close(fd);
        return false;
    }
    const std::string path = real;
    std::free(real);
    if (!open_temporary(path, message)) {
        close(fd);
        return false;
    }
    if (st.st_nlink > 1) {
        target_fd_ = fd;
        return true;
    }
    close(fd);
    // Its owner, where we may give it (only root may); its mode in any case.
    (void)!fchown(fd_, st.st_uid, st.st_gid);
    fchmod(fd_, st.st_mode & 07777);
    return true;
}

bool OutputFile::open_direct(int fd)
{
    fd_ = fd;
    direct_ = true;
    std::snprintf(partly_written, sizeof partly_written,
                  "span_map_render: interrupted; %s got only part of the render\n",
                  one_line(called_).c_str());
    return true;
}

// A short name, so that any name that fits the file system still does.
bool OutputFile::open_temporary(const std::string& path, std::string& message)
{
    const std::string pattern = directory_of(path) + "/.span_map_render.XXXXXX";
    if (pattern.size() >= sizeof temporary) {
        message = cannot_write(called_, ENAMETOOLONG);
        return false;
    }
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    SignalsHeld held;
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) {
        message = cannot_write(called_, errno);
        return false;
    }
    std::memcpy(temporary, name.data(), name.size());
    path_ = path;
    return true;
}

void OutputFile::begin_writing()
{
    writing_directly = direct_ ? 1 : 0;
}

bool OutputFile::commit(std::string& message)
{
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    fd_ = -1;
    if (direct_) {
        return true;
    }
    if (target_fd_ >= 0) {
        return write_into_target(message);
    }
    if (std::rename(temporary, path_.c_str()) != 0) {
        message = cannot_write(called_, errno);
        remove_temporary_file();
        return false;
    }
    temporary[0] = '\0';
    return true;
}

// The complete render copied into the hard-linked target, which every link
// then shows.
bool OutputFile::write_into_target(std::string& message)
{
    // Reserved, then written over and cut to length, never emptied first:
    // a target with no room for the render is left as it was.
    uint64_t free_bytes = 0;
    const int full = reserve_space(target_fd_, size_, free_bytes);
    const int from = full != 0 ? -1 : ::open(temporary, O_RDONLY | O_CLOEXEC);
    if (from < 0) {
        message = cannot_write(called_, full != 0 ? full : errno);
        remove_temporary_file();
        return false;
    }
    std::vector<char> chunk(1 << 16);
    ssize_t got;
    off_t copied = 0;
    while ((got = read(from, chunk.data(), chunk.size())) > 0 &&
           write_all(target_fd_, chunk.data(), static_cast<size_t>(got))) {
        copied += got;
    }
    int error = errno;
    close(from);
    remove_temporary_file();
    if (got == 0 && ftruncate(target_fd_, copied) != 0) {
        got = -1;
        error = errno;
    }
    if (close(target_fd_) != 0 && got == 0) {
        got = -1;
        error = errno;
    }
    if (got != 0) {
        message = "writing " + called_ + " failed: " + std::strerror(error) +
                  "; it holds only part of the render";
        return false;
    }
    return true;
}

void remove_temporary_file()
{
    SignalsHeld held;
    if (temporary[0] != '\0') {
        unlink(temporary);
        temporary[0] = '\0';
    }
}

const char* interrupted_text()
{
    return writing_directly ? partly_written : "span_map_render: interrupted; nothing written\n";
}

void handle_signals(void (*interrupt)(int))
{
    sigemptyset(&handled);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old;
        // What the caller's environment ignores stays ignored, as nohup
        // and background shells expect; the reserved ones cannot be had.
        if (!would_end_the_program(sig) || sig == SIGPIPE || sigaction(sig, nullptr, &old) != 0 ||
            old.sa_handler == SIG_IGN) {
            continue;
        }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        if (is_crash(sig)) {
            continue; // a sanitizer reports these itself, and must see them first
        }
#endif
        sigaddset(&handled, sig);
    }
    struct sigaction action {};
    action.sa_mask = handled;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&handled, sig) == 1) {
            action.sa_handler =
                sig == SIGINT || sig == SIGTERM || sig == SIGHUP ? interrupt : on_ending_signal;
            if (sigaction(sig, &action, nullptr) != 0) {
                sigdelset(&handled, sig);
            }
        }
    }
    std::signal(SIGPIPE, SIG_IGN); // a reader gone is a write error
}

} // namespace span_map_render
