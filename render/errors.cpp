/*
 * Ends the program on an error: the registered cleanup, if there is one, runs before the escaped
 * message is printed, and the exit comes last.
 */
#include "errors.h"

#include <cstdio>
#include <cstdlib>

namespace span_map_render {

namespace {
void (*failure_cleanup)() = nullptr;
}

void on_failure(void (*cleanup)())
{
    failure_cleanup = cleanup;
}

std::string one_line(const std::string& message)
{
    std::string line;
    for (const char c : message) {
        // The cast keeps bytes from 0x80 up, negative where char is signed, out of the test, so
        // UTF-8 names print unchanged.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            const char hex[] = "0123456789abcdef";
            line += c == '\n' ? std::string("\\n")
                               : std::string("\\x") + hex[(c >> 4) & 0xf] + hex[c & 0xf];
        } else {
            line += c;
        }
    }
    return line;
}

[[noreturn]] void fail(int status, const std::string& message)
{
    if (failure_cleanup) {
        failure_cleanup();
    }
    std::fprintf(stderr, "span_map_render: %s\n", one_line(message).c_str());
    std::exit(status);
}

} // namespace span_map_render
