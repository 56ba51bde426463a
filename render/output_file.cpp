#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace span_map_render {

namespace {

// The temporary file's name, for a signal handler: no allocation there.
char temporary[PATH_MAX + 32] = "";

std::string cannot_write(const std::string& target, int error)
{
    return "cannot write '" + target + "': " + std::strerror(error);
}

std::string directory_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

void on_fatal_signal(int sig)
{
    remove_temporary_file();
    std::signal(sig, SIG_DFL);
    raise(sig);
}

} // namespace

bool OutputFile::open(const std::string& target, std::string& message)
{
    struct stat st;
    if (stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            message = cannot_write(target, EISDIR);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            return open_direct(target, message);
        }
        // Through any symbolic links, to the file itself.
        char* real = realpath(target.c_str(), nullptr);
        if (!real) {
            message = cannot_write(target, errno);
            return false;
        }
        const std::string path = real;
        std::free(real);
        if (!open_temporary(path, target, message)) {
            return false;
        }
        // Its owner, where we may give it (only root may); its mode in any case.
        (void)!fchown(fd_, st.st_uid, st.st_gid);
        fchmod(fd_, st.st_mode & 07777);
        return true;
    }
    struct stat link;
    if (lstat(target.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        message = "cannot write '" + target + "': not writing through a dangling symbolic link";
        return false;
    }
    if (!open_temporary(target, target, message)) {
        return false;
    }
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd_, 0666 & ~mask);
    return true;
}

bool OutputFile::open_direct(const std::string& target, std::string& message)
{
    fd_ = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) {
        message = cannot_write(target, errno);
        return false;
    }
    path_ = target;
    direct_ = true;
    return true;
}

// A short name, so that any name that fits the file system still does.
bool OutputFile::open_temporary(const std::string& path, const std::string& target,
                                std::string& message)
{
    const std::string pattern = directory_of(path) + "/.span_map_render.XXXXXX";
    if (pattern.size() >= sizeof temporary) {
        message = cannot_write(target, ENAMETOOLONG);
        return false;
    }
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = mkstemp(name.data());
    if (fd_ < 0) {
        message = cannot_write(target, errno);
        return false;
    }
    std::memcpy(temporary, name.data(), name.size());
    path_ = path;
    return true;
}

bool OutputFile::commit(std::string& message)
{
    fd_ = -1;
    if (direct_) {
        return true;
    }
    if (std::rename(temporary, path_.c_str()) != 0) {
        message = cannot_write(path_, errno);
        remove_temporary_file();
        return false;
    }
    temporary[0] = '\0';
    return true;
}

void remove_temporary_file()
{
    if (temporary[0] != '\0') {
        unlink(temporary);
        temporary[0] = '\0';
    }
}

void remove_temporary_on_fatal_signals()
{
    // A sanitizer reports these itself, and must see them first.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT}) {
        std::signal(sig, on_fatal_signal);
    }
#else
    (void)on_fatal_signal;
#endif
}

} // namespace span_map_render
