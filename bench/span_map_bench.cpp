// Measures run() through the loaded shared object against its two bounds,
// the division-only limit (one true division per sample, the one step no
// rewrite may remove) and the memory limit (run()'s five loads and one store
// per sample, with no arithmetic), and against a straightforward per-sample
// loop, side by side in one run.

#include <lv2/core/lv2.h>

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint32_t max_block = 8192;

// Each range maps onto itself reversed, so x becomes about -x: in place, the
// output fed back as input stays in range run after run, and no subnormal
// slows anything down.
//
// Layout: a load whose address matches a store still in flight in its low 12
// bits waits for that store (4 KiB aliasing), which depends on where a host
// happens to put its buffers, not on the code. Every buffer here is 64-byte
// aligned and starts just above the buffer written, modulo 4 KiB, so that no
// kernel's loads meet one of its recent stores within a block.
struct Buffers {
    enum { SCRATCH, SCRATCH2, IN_MIN, IN_MAX, OUT_MIN, OUT_MAX, MINUS_ONE, INPUT, OUTPUT, COUNT };
    static constexpr size_t region = (max_block * sizeof(float) / 4096 + 2) * 4096;

    Buffers() : arena(static_cast<char*>(std::aligned_alloc(4096, COUNT * region)))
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
    // Offsets within 4 KiB: the out-of-place output at -64, the in-place
    // buffers at 0 and 64, everything read above them.
    float* port(int k)
    {
        const size_t offset = k == OUTPUT ? 4096 - 64 : 64 * static_cast<size_t>(k);
        return reinterpret_cast<float*>(arena + k * region + offset);
    }
    // A fresh copy of the input, for runs that overwrite it.
    float* scratch_input(int which)
    {
        std::memcpy(port(SCRATCH + which), port(INPUT), max_block * sizeof(float));
        return port(SCRATCH + which);
    }

    char* arena;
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

// The memory limit: five streams in and one out at the widest vector width,
// combined by a bitwise OR so that no load can be dropped.
typedef uint32_t wide_bits_t __attribute__((vector_size(64)));

// One vector of each stream in, their OR out.
__attribute__((always_inline)) inline void combine(const float* const p[5], float* out, uint32_t i)
{
    wide_bits_t v[5];
    for (int k = 0; k < 5; ++k) {
        std::memcpy(&v[k], p[k] + i, sizeof v[k]);
    }
    const wide_bits_t all = v[0] | v[1] | v[2] | v[3] | v[4];
    std::memcpy(out + i, &all, sizeof all);
}

__attribute__((noinline)) void traffic_only(const float* const in[5], float* out, uint32_t n)
{
    // The pointers in registers, as run() has them: a store may not make
    // the loop read them again. Four vectors a step, as run() takes them.
    const float* const p[5] = {in[0], in[1], in[2], in[3], in[4]};
    uint32_t i = 0;
    for (; n - i >= 64; i += 64) {
        combine(p, out, i);
        combine(p, out, i + 16);
        combine(p, out, i + 32);
        combine(p, out, i + 48);
    }
    for (; n - i >= 16; i += 16) {
        combine(p, out, i);
    }
    for (; i < n; ++i) {
        uint32_t all = 0;
        for (int k = 0; k < 5; ++k) {
            uint32_t v;
            std::memcpy(&v, p[k] + i, sizeof v);
            all |= v;
        }
        std::memcpy(out + i, &all, sizeof all);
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

// A plugin instance over the bench buffers, connected as a host would.
struct Instance {
    Instance(const LV2_Descriptor* d, float* input, float* output)
        : d(d), h(d->instantiate(d, 48000.0, "", nullptr))
    {
        Buffers& b = buffers();
        for (uint32_t p = 0; p < 4; ++p) {
            d->connect_port(h, p, b.port(static_cast<int>(p)));
        }
        d->connect_port(h, 4, input);
        d->connect_port(h, 5, output);
    }
    ~Instance() { d->cleanup(h); }
    const LV2_Descriptor* d;
    LV2_Handle h;
};

enum Kernel { LIMIT, TRAFFIC, RUN, PER_SAMPLE, KERNELS };
const char* const kernel_names[KERNELS] = {"limit", "traffic", "run", "per_sample"};

// The four kernels of one block size, measured in alternation: batches of
// calls to each in turn, so that all four see the same machine, and the
// fastest batch of each counts. Reported as ns per sample.
//
// In place, two tracks take turns, as in a host with more than one: on a
// single buffer each call would have to wait for the previous call's results,
// which a host's fresh input never does.
void BM_side_by_side(benchmark::State& state, bool in_place)
{
    static const LV2_Descriptor* span_map = load(SPAN_MAP_BINARY_PATH);
    static const LV2_Descriptor* per_sample = load(SPAN_MAP_PER_SAMPLE_PATH);
    Buffers& b = buffers();
    const int tracks = in_place ? 2 : 1;
    float* input[2] = {b.scratch_input(0), b.scratch_input(1)};
    float* output[2] = {in_place ? input[0] : b.port(Buffers::OUTPUT), input[1]};
    const float* divisor = b.port(in_place ? Buffers::MINUS_ONE : Buffers::IN_MAX);
    Instance run[2] = {{span_map, input[0], output[0]}, {span_map, input[1], output[1]}};
    Instance loop[2] = {{per_sample, input[0], output[0]}, {per_sample, input[1], output[1]}};

    const float* streams[2][5];
    for (int t = 0; t < 2; ++t) {
        for (int p = 0; p < 4; ++p) {
            streams[t][p] = b.port(Buffers::IN_MIN + p);
        }
        streams[t][4] = input[t];
    }

    const auto n = static_cast<uint32_t>(state.range(0));
    const uint32_t batch = std::max<uint32_t>(8, 16384 / n);
    double best[KERNELS] = {1e30, 1e30, 1e30, 1e30};
    for (auto _ : state) {
        for (int k = 0; k < KERNELS; ++k) {
            const auto start = std::chrono::steady_clock::now();
            for (uint32_t i = 0; i < batch; ++i) {
                const int t = static_cast<int>(i) % tracks;
                switch (k) {
                case LIMIT: divide_only(input[t], divisor, output[t], n); break;
                case TRAFFIC: traffic_only(streams[t], output[t], n); break;
                case RUN: run[t].d->run(run[t].h, n); break;
                default: loop[t].d->run(loop[t].h, n); break;
                }
                benchmark::ClobberMemory();
            }
            const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
            best[k] = std::min(best[k], took.count() / batch / n);
        }
    }
    for (int k = 0; k < KERNELS; ++k) {
        state.counters[kernel_names[k]] = best[k];
    }
    const double bound = std::max(best[LIMIT], best[TRAFFIC]);
    state.counters["run/bound"] = best[RUN] / bound;
    // What a call costs beyond its samples at the bound.
    state.counters["call_ns"] = (best[RUN] - bound) * n;
    state.counters["per_sample/run"] = best[PER_SAMPLE] / best[RUN];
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
    static const LV2_Descriptor* span_map = load(SPAN_MAP_BINARY_PATH);
    Buffers& b = buffers();
    constexpr uint32_t n = 1024;
    static std::vector<float> tiny_input(n), tiny_out_min(n, 0.0f), tiny_out_max(n, 1e-39f);
    float* normal = b.scratch_input(0);
    for (uint32_t i = 0; i < n; ++i) {
        tiny_input[i] = normal[i] * 1e-39f; // below 2^-126 whatever the sign
    }
    Instance usual(span_map, normal, b.port(Buffers::OUTPUT));
    Instance tiny_in(span_map, tiny_input.data(), b.port(Buffers::OUTPUT));
    Instance tiny_out(span_map, normal, b.port(Buffers::OUTPUT));
    tiny_out.d->connect_port(tiny_out.h, 2, tiny_out_min.data());
    tiny_out.d->connect_port(tiny_out.h, 3, tiny_out_max.data());
    Instance* cases[3] = {&usual, &tiny_in, &tiny_out};
    double best[6];
    std::fill(best, best + 6, 1e30);
    for (auto _ : state) {
        for (int k = 0; k < 6; ++k) {
            Instance& i = *cases[k / 2];
            const uint64_t saved = flush_to_zero(k % 2 != 0);
            const auto start = std::chrono::steady_clock::now();
            for (int r = 0; r < 16; ++r) {
                i.d->run(i.h, n);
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

const std::vector<int64_t> sizes = {1, 3, 7, 15, 16, 64, 256, 1024, 4096, 8192};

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
            std::printf("\n%s: ns per sample (fastest batch of each), ratios, and at small\n"
                        "blocks what a call costs beyond its samples at the larger bound (ns)\n",
                        mode);
            std::printf("%7s %9s %9s %9s %11s %10s %8s %15s\n", "block", "division", "memory", "run",
                        "per-sample", "run/bound", "call", "per-sample/run");
            for (const auto& row : rows_) {
                if (row.first.find(std::string("/") + mode + "/") == std::string::npos) {
                    continue;
                }
                auto c = row.second;
                const std::string block = row.first.substr(row.first.rfind('/') + 1);
                // Past small blocks the difference is the samples', not the call's.
                char call[16] = "";
                if (std::stoi(block) <= 64) {
                    std::snprintf(call, sizeof call, "%.2f", c["call_ns"].value);
                }
                std::printf("%7s %9.4f %9.4f %9.4f %11.4f %10.3f %8s %15.2f\n", block.c_str(),
                            c["limit"].value, c["traffic"].value, c["run"].value,
                            c["per_sample"].value, c["run/bound"].value, call,
                            c["per_sample/run"].value);
            }
        }
        for (const auto& row : rows_) {
            if (row.first.rfind("subnormal", 0) != 0) {
                continue;
            }
            auto c = row.second;
            const double usual = c["usual"].value;
            std::printf("\nsubnormals, 1024 samples: ns per sample and against the usual values\n");
            for (const char* name : {"usual", "subnormal input", "subnormal results"}) {
                const double plain = c[name].value, flushed = c[std::string(name) + " flushed"].value;
                std::printf("%-18s %8.4f (%.2fx)   flushed %8.4f (%.2fx)\n", name, plain,
                            plain / usual, flushed, flushed / usual);
            }
        }
    }

private:
    std::vector<std::pair<std::string, benchmark::UserCounters>> rows_;
};

} // namespace

int main(int argc, char** argv)
{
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
