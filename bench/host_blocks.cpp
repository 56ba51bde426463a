// run() as a host calls it, one block after another through the
// descriptor, against the tight bound at the width of its variant, and
// against a baseline build (SPAN_MAP_BENCH_BASELINE) side by side, from 1 to
// 4096 samples, out of place and in place.
//
// What it keeps out of the figures:
//   - the buffers' placement: they lie at distinct offsets modulo 4 KiB,
//     every one read well away from every one written (bench_host.h);
//   - the calling loop's placement, which at these sizes moves a call's
//     cost by a tenth: each batch is timed from one of eight copies of the
//     loop, 8 bytes apart modulo 64, and a round averages all eight;
//   - the machine's drift, and where the loader and the allocator put
//     things: kernels take turns batch by batch, in a rotating order, in
//     fresh processes; each figure is a median over the processes of each
//     one's median round, with the middle half of the processes beside each
//     ratio.
//
// In place two tracks take turns, as in a host with more than one.

#include "bench_host.h"

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace span_map_bench;

// run(handle, count) and bound(ports, count) alike: the first argument is
// the record, the count is read in its low 32 bits by run().
using Call = void (*)(void*, uint64_t);

template <class F>
Call as_call(F* f)
{
    return reinterpret_cast<Call>(reinterpret_cast<void (*)()>(f));
}

enum Measured { RUN, TIGHT, MASKED, BASELINE, MEASURED };
const char* const measured_names[MEASURED] = {"run", "tight", "masked", "baseline"};

struct Kernel {
    Measured which;
    Call call;
    void* track[2];
};

constexpr size_t slots = 8;
constexpr uint64_t sizes[] = {1, 2, 3, 4, 7, 8, 15, 16, 24, 32, 48, 64, 96, 128, 192, 256, 512, 1024, 4096};

// Copy pad of the calling loop: pad * 8 bytes of no-ops before it move it
// within its cache line (the file is built without loop alignment).
template <int pad>
__attribute__((noinline, aligned(64))) double timed(const Kernel& k, uint64_t n, uint32_t calls,
                                                    bool in_place)
{
    __asm__ volatile(".skip %c0, 0x90" : : "i"(pad * 8));
    const Call call = k.call;
    void* const track[2] = {k.track[0], in_place ? k.track[1] : k.track[0]};
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < calls; ++i) {
        call(track[i & 1], n);
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    return took.count() / calls;
}

using Timed = double (*)(const Kernel&, uint64_t, uint32_t, bool);
const Timed copies[slots] = {timed<0>, timed<1>, timed<2>, timed<3>,
                             timed<4>, timed<5>, timed<6>, timed<7>};

// The q-quantile of v, between its two nearest values.
double quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    const double at = q * static_cast<double>(v.size() - 1);
    const auto below = static_cast<size_t>(at);
    const double above = below + 1 < v.size() ? v[below + 1] : v[below];
    return v[below] + (at - static_cast<double>(below)) * (above - v[below]);
}

double median(const std::vector<double>& v)
{
    return quantile(v, 0.5);
}

// ns per call of each kernel, a value per round, each the mean over the
// eight copies of the calling loop.
std::vector<std::vector<double>> measure(const std::vector<Kernel>& kernels, uint64_t n, bool in_place,
                                         size_t rounds)
{
    const auto calls = static_cast<uint32_t>(std::clamp<uint64_t>(16384 / n, 16, 4096));
    std::vector<std::vector<double>> ns(kernels.size(), std::vector<double>(rounds, 0.0));
    for (size_t r = 0; r < rounds; ++r) {
        for (size_t s = 0; s < slots; ++s) {
            const size_t slot = (s + r) % slots;
            for (size_t j = 0; j < kernels.size(); ++j) {
                const size_t k = (j + r + s) % kernels.size();
                copies[slot](kernels[k], n, 2, in_place); // its own calls leave the caches
                ns[k][r] += copies[slot](kernels[k], n, calls, in_place) / slots;
            }
        }
    }
    return ns;
}

// The median round's ratio a / b.
double ratio(const std::vector<double>& a, const std::vector<double>& b)
{
    std::vector<double> q(a.size());
    for (size_t r = 0; r < a.size(); ++r) {
        q[r] = a[r] / b[r];
    }
    return median(q);
}

struct Tracks {
    Tracks(const Plugin& plugin, float* const input[2], float* const output[2])
        : one(plugin, input[0], output[0]), two(plugin, input[1], output[1])
    {
    }
    Kernel kernel(Measured which) const { return {which, as_call(one.run), {one.h, two.h}}; }
    Instance one, two;
};

// One process's figures: for each size, a line of each kernel it has, by
// name, with its median ns per call and run()'s median ratio to it.
void measure_all(bool in_place, size_t rounds)
{
    static const Plugin span_map = load(plugin_path());
    const BoundLoops& loops = bounds();
    Buffers& b = buffers();
    float* input[2] = {b.scratch_input(0), b.scratch_input(1)};
    float* output[2] = {in_place ? input[0] : b.port(Buffers::OUTPUT), input[1]};
    const Tracks run(span_map, input, output);
    const Tracks before(baseline() ? *baseline() : span_map, input, output);
    const float* ports[2][6];
    for (int t = 0; t < 2; ++t) {
        for (int p = 0; p < 4; ++p) {
            ports[t][p] = b.port(Buffers::IN_MIN + p);
        }
        ports[t][4] = input[t];
        ports[t][5] = output[t];
    }
    std::vector<Kernel> kernels = {run.kernel(RUN), {TIGHT, as_call(loops.tight), {ports[0], ports[1]}}};
    if (loops.masked) {
        kernels.push_back({MASKED, as_call(loops.masked), {ports[0], ports[1]}});
    }
    if (baseline()) {
        kernels.push_back(before.kernel(BASELINE));
    }
    for (const uint64_t n : sizes) {
        const auto ns = measure(kernels, n, in_place, rounds);
        std::printf("%d %llu", in_place, static_cast<unsigned long long>(n));
        for (size_t k = 0; k < kernels.size(); ++k) {
            std::printf(" %s %.6f %.6f", measured_names[kernels[k].which], median(ns[k]), ratio(ns[0], ns[k]));
        }
        std::printf("\n");
    }
}

// What the processes measured, by mode and size: each kernel's medians and
// run()'s ratios to it, one value per process.
struct Figures {
    std::vector<double> ns[MEASURED], ratio[MEASURED];
};
using Table = std::map<std::pair<int, uint64_t>, Figures>;

// One process's lines into the table.
void read_figures(FILE* in, Table& table)
{
    int mode;
    unsigned long long n;
    while (std::fscanf(in, "%d %llu", &mode, &n) == 2) {
        Figures& f = table[{mode, n}];
        char name[16];
        double ns, ratio;
        while (std::fscanf(in, " %15[a-z] %lf %lf", name, &ns, &ratio) == 3) {
            for (int k = 0; k < MEASURED; ++k) {
                if (std::string(name) == measured_names[k]) {
                    f.ns[k].push_back(ns);
                    f.ratio[k].push_back(ratio);
                }
            }
        }
    }
}

// Runs the bench's own executable again, as a fresh process each time:
// where the loader and the allocator put code and buffers changes a small
// block's cost from one process to the next as much as the code does.
void run_processes(int processes, Table& table)
{
    setenv("SPAN_MAP_BENCH_CHILD", "1", 1);
    for (int i = 0; i < processes; ++i) {
        int out[2];
        if (pipe(out) != 0) {
            fail("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        char self[] = "/proc/self/exe";
        char* const argv[] = {self, nullptr};
        pid_t child;
        if (posix_spawn(&child, self, &actions, nullptr, argv, environ) != 0) {
            fail("cannot start the bench again");
        }
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        FILE* in = fdopen(out[0], "r");
        read_figures(in, table);
        std::fclose(in);
        int status;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fail("a bench process failed");
        }
    }
}

std::string spread(const std::vector<double>& v)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.3f (%.3f-%.3f)", median(v), quantile(v, 0.25), quantile(v, 0.75));
    return text;
}

// One size's line: the medians, run()'s ratio to the faster bound and to
// the baseline, and the baseline's own to the bound.
void print_row(uint64_t n, const Figures& f)
{
    const bool masked = !f.ns[MASKED].empty() && median(f.ns[MASKED]) < median(f.ns[TIGHT]);
    const int bound = masked ? MASKED : TIGHT;
    char masked_ns[16] = "-";
    if (!f.ns[MASKED].empty()) {
        std::snprintf(masked_ns, sizeof masked_ns, "%.3f", median(f.ns[MASKED]));
    }
    std::printf("%6llu %8.3f %8.3f %8s %-22s", static_cast<unsigned long long>(n), median(f.ns[RUN]),
                median(f.ns[TIGHT]), masked_ns, spread(f.ratio[bound]).c_str());
    if (!f.ns[BASELINE].empty()) {
        std::printf(" %8.3f  %-22s %.3f", median(f.ns[BASELINE]), spread(f.ratio[BASELINE]).c_str(),
                    median(f.ns[BASELINE]) / median(f.ns[bound]));
    }
    std::printf("\n");
}

void print(const Table& table, int processes, size_t rounds)
{
    const BoundLoops& loops = bounds();
    for (const int in_place : {0, 1}) {
        std::printf("\n%s: ns per call, medians of %d processes x %d rounds; run() in its %s\n"
                    "variant, the bounds at %d lanes; ratios to the faster bound at each size,\n"
                    "median (middle half of the processes)\n",
                    in_place ? "in place" : "out of place", processes, static_cast<int>(rounds), loops.unit,
                    loops.lanes);
        std::printf("%6s %8s %8s %8s %-22s%s\n", "block", "run", "tight", "masked", "run/bound",
                    baseline() ? " baseline  run/baseline           baseline/bound" : "");
        for (const uint64_t n : sizes) {
            print_row(n, table.at({in_place, n}));
        }
    }
}

} // namespace

int main()
{
    // On the core it starts on: a move to another mid-batch would count.
    cpu_set_t here;
    CPU_ZERO(&here);
    CPU_SET(static_cast<size_t>(sched_getcpu()), &here);
    sched_setaffinity(0, sizeof here, &here);
    const auto number = [](const char* name, int otherwise) {
        const char* asked = std::getenv(name);
        return asked && std::atoi(asked) > 0 ? std::atoi(asked) : otherwise;
    };
    const auto rounds = static_cast<size_t>(number("SPAN_MAP_BENCH_ROUNDS", 100));
    if (std::getenv("SPAN_MAP_BENCH_CHILD")) {
        measure_all(false, rounds);
        measure_all(true, rounds);
        return 0;
    }
    const int processes = number("SPAN_MAP_BENCH_PROCESSES", 16);
    Table table;
    run_processes(processes, table);
    print(table, processes, rounds);
}
