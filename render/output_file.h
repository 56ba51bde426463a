// Where span_map_render's output goes. A regular file is written beside its
// target under a temporary name, with the target's permissions, and renamed
// over it only once complete; a symbolic link is written through to its
// target, as cp does; a device or FIFO is written directly, never replaced.
// The temporary file is removed on every error and on every signal that can
// be caught.
#pragma once

#include <string>

namespace span_map_render {

class OutputFile {
public:
    // Opens target for writing; on failure returns false with a message.
    bool open(const std::string& target, std::string& message);
    int fd() const { return fd_; }
    // Puts the complete file in place. The descriptor must be closed.
    bool commit(std::string& message);

private:
    bool open_direct(const std::string& target, std::string& message);
    bool open_temporary(const std::string& path, const std::string& target, std::string& message);

    int fd_ = -1;
    std::string path_; // the file it becomes
    bool direct_ = false;
};

// On the signals that mean a crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT)
// and on SIGQUIT: removes the temporary file, if any, and then dies of the
// signal. SIGINT, SIGTERM and SIGHUP are the caller's, to stop with a word.
void remove_temporary_on_fatal_signals();

// Removes the temporary file, if any. Safe in a signal handler.
void remove_temporary_file();

} // namespace span_map_render
