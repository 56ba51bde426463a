// Where span_map_render's output goes, as cp would put it there. A regular
// file is written beside its target under a temporary name, with the
// target's permissions, and renamed over it only once complete; a target
// with other hard links is written into instead, once the render is
// complete, so that every link sees it. A symbolic link is written through
// to its target; a device, a FIFO or standard output ("-") is written
// directly, never replaced. A target the user may not write is refused.
//
// The temporary file is removed on every error and on every signal that can
// be caught; signals are held while it is made and while it is put in place,
// so that its name is always known and a signal never lands between the two.
#pragma once

#include <cstdint>
#include <string>

namespace span_map_render {

class OutputFile {
public:
    // Opens target for writing; on failure returns false with a message.
    bool open(const std::string& target, std::string& message);
    int fd() const { return fd_; }
    // The output as messages name it: 'FILE' as typed, or standard output.
    const std::string& called() const { return called_; }
    // Room for the whole output, taken before its first byte where the file
    // system can reserve it, else checked against its free space, so that a
    // render too big is refused at once rather than filling the disk. A
    // device, a FIFO or standard output is not checked.
    bool reserve(uint64_t bytes, std::string& message);
    // Data is about to go out: a direct output is no longer untouched.
    void begin_writing();
    // Puts the complete file in place; the descriptor must be closed. From
    // here to the end, every signal that would stop the program is held.
    bool commit(std::string& message);

private:
    bool open_existing(const std::string& target, std::string& message);
    bool open_direct(int fd);
    bool open_temporary(const std::string& path, std::string& message);
    bool write_into_target(std::string& message);

    int fd_ = -1;
    int target_fd_ = -1; // a hard-linked target, written into at the end
    uint64_t size_ = 0;  // what reserve was asked for
    std::string path_;   // the file it becomes
    std::string called_;
    bool direct_ = false;
};

// The handlers for every signal whose default would end the program, but for
// those the caller's environment ignores. SIGINT, SIGTERM and SIGHUP go to
// interrupt, which should call remove_temporary_file, print
// interrupted_text() and exit; SIGPIPE is ignored, so that a reader gone is a
// write error; every other one removes the temporary file and then ends the
// program by its default action. A sanitizer keeps the crash signals.
void handle_signals(void (*interrupt)(int));

// Removes the temporary file, if any. Safe in a signal handler.
void remove_temporary_file();

// What an interrupted render has done to its output, as a line to print.
// Safe in a signal handler.
const char* interrupted_text();

} // namespace span_map_render
