// What the renderer's parts share: the one way out on an error, and a
// guard that keeps libraries' own chatter off standard error.
#pragma once

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace span_map_render {

// What fail() does before it prints: the main program's, which removes any
// temporary output and ends a progress line.
void on_failure(void (*cleanup)());

// Runs that, prints "span_map_render: MESSAGE" on one line and exits with
// status.
[[noreturn]] void fail(int status, const std::string& message);

// The message on one line, whatever names or values it quotes.
std::string one_line(const std::string& message);

// What a library prints on its own (libmpg123's notes, lilv's warnings)
// goes nowhere while this lives: errors are the renderer's one line.
class QuietStderr {
public:
    QuietStderr() : saved_(dup(STDERR_FILENO))
    {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0) {
            std::fflush(stderr);
            dup2(null, STDERR_FILENO);
        }
        if (null >= 0) {
            close(null);
        }
    }
    ~QuietStderr()
    {
        if (saved_ >= 0) {
            std::fflush(stderr);
            dup2(saved_, STDERR_FILENO);
            close(saved_);
        }
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_;
};

} // namespace span_map_render
