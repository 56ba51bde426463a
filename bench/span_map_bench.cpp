// Measures run() through the loaded shared object against its two bounds,
// each at the vector width of the variant the plugin takes on this CPU:
// the arithmetic alone (the six steps on values in registers) and the
// memory traffic alone (run()'s five loads and one store per sample), with
// the division alone beside them; and against the straightforward per-sample
// loop, kept scalar and as a plain -O3 loop; side by side in one run.

#include "bench_host.h"

#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace span_map_bench;

enum Kernel { ARITHMETIC, MEMORY, DIVISION, RUN, PER_SAMPLE, PLAIN_LOOP, BASELINE, KERNELS };
const char* const kernel_names[KERNELS] = {"arithmetic", "memory",     "division", "run",
                                           "per_sample", "plain_loop", "baseline"};

// The kernels of one block size, measured in alternation: batches of calls
// to each in turn, so that all see the same machine, and the fastest batch
// of each counts. Reported as ns per sample.
//
// In place, two tracks take turns, as in a host with more than one: on a
// single buffer each call would have to wait for the previous call's results,
// which a host's fresh input never does. There the division takes -1 for its
// divisor, so that its values stay as they are.
void BM_side_by_side(benchmark::State& state, bool in_place)
{
    static const Plugin span_map = load(plugin_path());
    static const Plugin per_sample = load(SPAN_MAP_PER_SAMPLE_PATH, false);
    static const Plugin plain_loop = load(SPAN_MAP_PLAIN_LOOP_PATH, false);
    const Plugin& other = baseline() ? *baseline() : span_map;
    Buffers& b = buffers();
    float* input[2] = {b.scratch_input(0), b.scratch_input(1)};
    float* output[2] = {in_place ? input[0] : b.port(Buffers::OUTPUT), input[1]};
    Instance run[2] = {{span_map, input[0], output[0]}, {span_map, input[1], output[1]}};
    Instance loop[2] = {{per_sample, input[0], output[0]}, {per_sample, input[1], output[1]}};
    Instance plain[2] = {{plain_loop, input[0], output[0]}, {plain_loop, input[1], output[1]}};
    Instance before[2] = {{other, input[0], output[0]}, {other, input[1], output[1]}};

    const float* streams[2][6];
    const float* divided[2][6];
    for (int t = 0; t < 2; ++t) {
        for (int p = 0; p < 4; ++p) {
            streams[t][p] = divided[t][p] = b.port(Buffers::IN_MIN + p);
        }
        streams[t][4] = divided[t][4] = input[t];
        streams[t][5] = divided[t][5] = output[t];
        divided[t][1] = b.port(in_place ? Buffers::MINUS_ONE : Buffers::IN_MAX);
    }

    const BoundLoops& loops = bounds();
    const auto n = static_cast<uint32_t>(state.range(0));
    // Call i of a batch of kernel k. Not i % tracks: a division's latency on
    // the path to the pointers would add to the shortest loops' calls.
    const auto call = [&](int k, uint32_t i) {
        const int t = in_place ? static_cast<int>(i & 1) : 0;
        switch (k) {
        case ARITHMETIC: loops.arithmetic(streams[t], n); break;
        case MEMORY: loops.memory(streams[t], n); break;
        case DIVISION: loops.division(divided[t], n); break;
        case RUN: run[t](n); break;
        case PER_SAMPLE: loop[t](n); break;
        case PLAIN_LOOP: plain[t](n); break;
        default: before[t](n); break;
        }
        benchmark::ClobberMemory();
    };
    const uint32_t batch = std::max<uint32_t>(8, 16384 / n);
    double best[KERNELS];
    std::fill(best, best + KERNELS, 1e30);
    const int kernels = baseline() ? KERNELS : BASELINE;
    for (auto _ : state) {
        for (int k = 0; k < kernels; ++k) {
            // Each batch finds the caches as its own calls leave them, not
            // as the kernel before it did.
            call(k, 0);
            call(k, 1);
            const auto start = std::chrono::steady_clock::now();
            for (uint32_t i = 0; i < batch; ++i) {
                call(k, i);
            }
            const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
            best[k] = std::min(best[k], took.count() / batch / n);
        }
    }
    for (int k = 0; k < kernels; ++k) {
        state.counters[kernel_names[k]] = best[k];
    }
}

// Sets flush-to-zero (x86 FTZ and DAZ, AArch64 FZ) if on; returns what to
// restore.
uint64_t flush_to_zero(bool on)
{
#if defined(__x86_64__)
    const unsigned csr = __builtin_ia32_stmxcsr();
    __builtin_ia32_ldmxcsr(on ? csr | 0x8040 : csr);
    return csr;
#elif defined(__aarch64__)
    uint64_t fpcr;
    __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
    const uint64_t set = on ? fpcr | (uint64_t{1} << 24) : fpcr;
    __asm__ volatile("msr fpcr, %0" : : "r"(set));
    return fpcr;
#else
    (void)on;
    return 0;
#endif
}

void restore_flush(uint64_t saved)
{
#if defined(__x86_64__)
    __builtin_ia32_ldmxcsr(static_cast<unsigned>(saved));
#elif defined(__aarch64__)
    __asm__ volatile("msr fpcr, %0" : : "r"(saved));
#else
    (void)saved;
#endif
}

// What subnormals cost: run() over 1024 samples of the usual values, of
// subnormal inputs, and of an output range so narrow that the products and
// results are subnormal, each without and with subnormals flushed, as a
// host's audio thread may have them; measured in alternation.
void BM_subnormal(benchmark::State& state)
{
    Buffers& b = buffers();
    constexpr uint32_t n = 1024;
    // From the pool, as the usual values are: a 64-byte load that splits a
    // cache line costs more than a subnormal does on some cores.
    float* tiny_input = b.port(Buffers::TINY_INPUT);
    float* tiny_out_min = b.port(Buffers::TINY_OUT_MIN);
    float* tiny_out_max = b.port(Buffers::TINY_OUT_MAX);
    float* normal = b.scratch_input(0);
    for (uint32_t i = 0; i < n; ++i) {
        tiny_input[i] = normal[i] * 1e-39f; // below 2^-126 whatever the sign
        tiny_out_min[i] = 0.0f;
        tiny_out_max[i] = 1e-39f;
    }
    static const Plugin span_map = load(plugin_path());
    Instance usual(span_map, normal, b.port(Buffers::OUTPUT));
    Instance tiny_in(span_map, tiny_input, b.port(Buffers::OUTPUT));
    Instance tiny_out(span_map, normal, b.port(Buffers::OUTPUT));
    tiny_out.d->connect_port(tiny_out.h, 2, tiny_out_min);
    tiny_out.d->connect_port(tiny_out.h, 3, tiny_out_max);
    Instance* cases[3] = {&usual, &tiny_in, &tiny_out};
    double best[6];
    std::fill(best, best + 6, 1e30);
    for (auto _ : state) {
        for (int k = 0; k < 6; ++k) {
            Instance& i = *cases[k / 2];
            const uint64_t saved = flush_to_zero(k % 2 != 0);
            const auto start = std::chrono::steady_clock::now();
            for (int r = 0; r < 16; ++r) {
                i(n);
                benchmark::ClobberMemory();
            }
            const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
            restore_flush(saved);
            best[k] = std::min(best[k], took.count() / 16 / n);
        }
    }
    const char* const names[6] = {"usual", "usual flushed", "subnormal input", "subnormal input flushed",
                                  "subnormal results", "subnormal results flushed"};
    for (int k = 0; k < 6; ++k) {
        state.counters[names[k]] = best[k];
    }
}

const std::vector<int64_t> sizes = {1, 3, 7, 15, 16, 32, 48, 64, 96, 128, 192, 256, 512, 1024, 4096, 8192};

// Prints the counters of every case as one table per mode once all have run.
class TableReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                rows_.push_back({run.run_name.function_name + "/" + run.run_name.args, run.counters});
            }
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const char* mode : {"out_of_place", "in_place"}) {
            side_by_side(mode);
        }
        for (const auto& row : rows_) {
            if (row.first.rfind("subnormal", 0) == 0) {
                subnormals(row.second);
            }
        }
    }

private:
    // A bound that run() beats by more than this, from 16 samples up, does
    // not measure all that run() must do: no ratio is given against it.
    static constexpr double beaten = 0.95;

    void side_by_side(const std::string& mode)
    {
        const BoundLoops& loops = bounds();
        std::printf("\n%s: ns per sample (fastest batch of each); run() in its %s variant, the\n"
                    "bounds at its width of %d lanes; ratios, and at small blocks what a call\n"
                    "costs beyond its samples at the larger bound (ns)\n",
                    mode.c_str(), loops.unit, loops.lanes);
        std::printf("%7s %10s %9s %9s %9s %9s %9s %9s %7s %10s %9s%s\n", "block", "arithmetic", "memory",
                    "division", "run", "scalar", "plain", "run/bound", "call", "scalar/run", "plain/run",
                    baseline() ? "  baseline  run/baseline  baseline/bound" : "");
        std::string unsound;
        for (const auto& row : rows_) {
            if (row.first.find("/" + mode + "/") == std::string::npos) {
                continue;
            }
            auto c = row.second;
            const std::string block = row.first.substr(row.first.rfind('/') + 1);
            const double run = c["run"].value;
            const double bound = std::max(c["arithmetic"].value, c["memory"].value);
            char ratio[16] = "not a bound", call[16] = "", before[48] = "";
            if (std::stoi(block) < 16 || run >= beaten * bound) {
                std::snprintf(ratio, sizeof ratio, "%.3f", run / bound);
                // Past small blocks the difference is the samples', not the call's.
                if (std::stoi(block) <= 64) {
                    std::snprintf(call, sizeof call, "%.2f", (run - bound) * std::stod(block));
                }
            } else {
                unsound += (unsound.empty() ? "" : ", ") + block;
            }
            if (baseline()) {
                std::snprintf(before, sizeof before, " %9.4f %13.3f %15.3f", c["baseline"].value,
                              run / c["baseline"].value, c["baseline"].value / bound);
            }
            std::printf("%7s %10.4f %9.4f %9.4f %9.4f %9.4f %9.4f %9s %7s %10.2f %9.2f%s\n", block.c_str(),
                        c["arithmetic"].value, c["memory"].value, c["division"].value, run,
                        c["per_sample"].value, c["plain_loop"].value, ratio, call,
                        c["per_sample"].value / run, c["plain_loop"].value / run, before);
        }
        if (!unsound.empty()) {
            std::printf("not a bound at %s samples: run() beat the slower of the two bound loops\n"
                        "there by more than %.0f%%, so that loop left out work that run() does\n",
                        unsound.c_str(), 100 * (1 - beaten));
        }
    }

    static void subnormals(benchmark::UserCounters c)
    {
        const double usual = c["usual"].value;
        std::printf("\nsubnormals, 1024 samples: ns per sample and against the usual values\n");
        for (const char* name : {"usual", "subnormal input", "subnormal results"}) {
            const double plain = c[name].value, flushed = c[std::string(name) + " flushed"].value;
            std::printf("%-18s %8.4f (%.2fx)   flushed %8.4f (%.2fx)\n", name, plain, plain / usual,
                        flushed, flushed / usual);
        }
    }

    std::vector<std::pair<std::string, benchmark::UserCounters>> rows_;
};

// What is measured must be the usual case: normal numbers in, normal
// numbers out, not the NaNs or infinities of a zero-width range.
bool values_are_usual()
{
    Buffers& b = buffers();
    Instance plugin(load(plugin_path()), b.scratch_input(0), b.port(Buffers::OUTPUT));
    plugin(max_block);
    for (uint32_t i = 0; i < max_block; ++i) {
        if (!std::isnormal(b.port(Buffers::OUTPUT)[i])) {
            std::fprintf(stderr, "span_map_bench: output %u is %g, not a normal number\n", i,
                         static_cast<double>(b.port(Buffers::OUTPUT)[i]));
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // On the core it starts on: a move to another mid-batch would count.
    cpu_set_t here;
    CPU_ZERO(&here);
    CPU_SET(sched_getcpu(), &here);
    sched_setaffinity(0, sizeof here, &here);
    if (!values_are_usual()) {
        return 1;
    }
    for (bool in_place : {false, true}) {
        const std::string name = std::string("side_by_side/") + (in_place ? "in_place" : "out_of_place");
        for (int64_t n : sizes) {
            benchmark::RegisterBenchmark(name.c_str(), BM_side_by_side, in_place)
                ->Arg(n)
                ->Iterations(3000);
        }
    }
    benchmark::RegisterBenchmark("subnormal", BM_subnormal)->Iterations(3000);
    benchmark::Initialize(&argc, argv);
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
