// The renderer run as a user runs it, for the renderer's tests: in a
// directory of the test's, with what it prints gathered and its status.
#pragma once

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <dirent.h>
#include <linux/capability.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace span_map_test {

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
[[noreturn]] inline void exec_renderer(const std::string& dir, const std::vector<std::string>& args,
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
inline pid_t start(const std::string& dir, const std::vector<std::string>& args, const Launch& l)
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
inline Result finish(pid_t child, int fd)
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

inline Result render(const std::string& dir, const std::vector<std::string>& args,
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
inline void without_override_rights()
{
    if (geteuid() == 0 && (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
                           prctl(PR_CAPBSET_DROP, CAP_FOWNER, 0, 0, 0) != 0)) {
        _exit(125);
    }
}

// Runs a program of the machine's own with its output and errors together;
// 127 if it is not installed.
inline Result run_tool(const std::vector<std::string>& words)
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

inline std::vector<std::string> files_in(const std::string& dir)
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

inline std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace span_map_test
