// Measures run() through the loaded shared object against the division-only
// limit (one true division per sample, the one step no rewrite may remove)
// and against a straightforward per-sample loop, side by side in one run.

#include <lv2/core/lv2.h>

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint32_t max_block = 8192;

// Each range maps onto itself reversed, so x becomes about -x: in place, the
// output fed back as input stays in range run after run, and no subnormal
// slows anything down. The buffers are 64-byte aligned, as hosts' usually
// are, and spaced so that no two share their offset within a 4 KiB page: a
// load that seems to alias an earlier store stalls on x86 for reasons that
// have nothing to do with the code measured.
struct Buffers {
    static constexpr size_t spacing = max_block + 80;
    enum { IN_MIN, IN_MAX, OUT_MIN, OUT_MAX, INPUT, OUTPUT, SCRATCH, MINUS_ONE, COUNT };

    Buffers()
        : arena(static_cast<float*>(std::aligned_alloc(64, COUNT * spacing * sizeof(float))))
    {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> width(1.0f, 5.0f), signal(-1.0f, 1.0f);
        for (uint32_t i = 0; i < max_block; ++i) {
            const float r = width(rng);
            port(IN_MIN)[i] = -r;
            port(IN_MAX)[i] = r;
            port(OUT_MIN)[i] = r;
            port(OUT_MAX)[i] = -r;
            port(INPUT)[i] = signal(rng);
            port(OUTPUT)[i] = 0.0f;
            port(MINUS_ONE)[i] = -1.0f; // in place, the divisor keeps values stable
        }
    }
    ~Buffers() { std::free(arena); }
    float* port(int k) { return arena + k * spacing; }
    // A fresh copy of the input, for runs that overwrite it.
    float* scratch_input()
    {
        std::memcpy(port(SCRATCH), port(INPUT), max_block * sizeof(float));
        return port(SCRATCH);
    }

    float* arena;
};

Buffers& buffers()
{
    static Buffers b;
    return b;
}

// The limit: out = a / b at the widest vector width the CPU has.
typedef float wide_t __attribute__((vector_size(64)));

__attribute__((noinline)) void divide_only(const float* a, const float* b, float* out, uint32_t n)
{
    uint32_t i = 0;
    for (; n - i >= 16; i += 16) {
        wide_t x, y;
        std::memcpy(&x, a + i, sizeof x);
        std::memcpy(&y, b + i, sizeof y);
        const wide_t q = x / y;
        std::memcpy(out + i, &q, sizeof q);
    }
    for (; i < n; ++i) {
        out[i] = a[i] / b[i];
    }
}

const LV2_Descriptor* load(const char* path)
{
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        std::exit(1);
    }
    auto entry = reinterpret_cast<const LV2_Descriptor* (*)(uint32_t)>(dlsym(lib, "lv2_descriptor"));
    return entry(0);
}

// Runs a loaded plugin over the bench buffers, as a host would.
void run_plugin(benchmark::State& state, const LV2_Descriptor* d, bool in_place)
{
    Buffers& b = buffers();
    float* input = b.scratch_input();
    LV2_Handle h = d->instantiate(d, 48000.0, "", nullptr);
    for (uint32_t p = 0; p < 4; ++p) {
        d->connect_port(h, p, b.port(static_cast<int>(p)));
    }
    d->connect_port(h, 4, input);
    d->connect_port(h, 5, in_place ? input : b.port(Buffers::OUTPUT));
    const auto n = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        d->run(h, n);
        benchmark::ClobberMemory();
    }
    d->cleanup(h);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_run(benchmark::State& state, bool in_place)
{
    static const LV2_Descriptor* d = load(SPAN_MAP_BINARY_PATH);
    run_plugin(state, d, in_place);
}

void BM_per_sample(benchmark::State& state, bool in_place)
{
    static const LV2_Descriptor* d = load(SPAN_MAP_PER_SAMPLE_PATH);
    run_plugin(state, d, in_place);
}

void BM_divide(benchmark::State& state, bool in_place)
{
    Buffers& b = buffers();
    float* a = b.scratch_input();
    float* out = in_place ? a : b.port(Buffers::OUTPUT);
    const float* divisor = b.port(in_place ? Buffers::MINUS_ONE : Buffers::IN_MAX);
    const auto n = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        divide_only(a, divisor, out, n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

const std::vector<int64_t> sizes = {1, 3, 7, 15, 16, 64, 256, 1024, 4096, 8192};

// Collects the fastest repetition of each case and prints ns per sample and
// ratios to the division-only limit once every case has run.
class TableReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0) {
                continue;
            }
            const std::string name = run.benchmark_name();
            const std::string base = name.substr(0, name.find('/'));
            const int64_t n = std::stoll(name.substr(name.find('/') + 1));
            const double ns = run.GetAdjustedRealTime() / static_cast<double>(n);
            double& best = best_[{base, n}];
            best = best == 0 ? ns : std::min(best, ns);
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const char* mode : {"out_of_place", "in_place"}) {
            std::printf("\n%s: ns per sample (fastest repetition) and ratios\n", mode);
            std::printf("%7s %10s %10s %10s %12s %14s\n", "block", "limit", "run", "per-sample",
                        "run/limit", "per-sample/run");
            for (int64_t n : sizes) {
                const double lim = best_[{std::string("divide_only_") + mode, n}];
                const double run = best_[{std::string("run_") + mode, n}];
                const double loop = best_[{std::string("per_sample_") + mode, n}];
                std::printf("%7lld %10.4f %10.4f %10.4f %12.3f %14.2f\n", static_cast<long long>(n),
                            lim, run, loop, run / lim, loop / run);
            }
        }
    }

private:
    std::map<std::pair<std::string, int64_t>, double> best_;
};

} // namespace

int main(int argc, char** argv)
{
    for (bool in_place : {false, true}) {
        const std::string mode = in_place ? "in_place" : "out_of_place";
        // Registered per size, interleaved, so the three kernels of one size
        // run next to each other in time.
        for (int64_t n : sizes) {
            benchmark::RegisterBenchmark(("divide_only_" + mode).c_str(), BM_divide, in_place)->Arg(n);
            benchmark::RegisterBenchmark(("run_" + mode).c_str(), BM_run, in_place)->Arg(n);
            benchmark::RegisterBenchmark(("per_sample_" + mode).c_str(), BM_per_sample, in_place)->Arg(n);
        }
    }
    benchmark::Initialize(&argc, argv);
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
