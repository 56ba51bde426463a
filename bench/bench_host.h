// What the benches share: the buffers a host would hand span_map, the
// plugin loaded as a host loads it, and the variant of run() measured.
#pragma once

#include "bound_loops.h"

#include <lv2/core/lv2.h>

#include <dlfcn.h>

#if defined(__x86_64__)
#include "../src/x86_units.h"
#endif
#include "../tests/variants.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace span_map_bench {

constexpr uint32_t max_block = 8192;

// Each range maps onto itself reversed, so x becomes about -x: in place, the
// output fed back as input stays in range run after run, and no subnormal
// slows anything down.
//
// Layout: a load whose address matches a store still in flight in its low 12
// bits waits for that store (4 KiB aliasing), which depends on where a host
// happens to put its buffers, not on the code. Every buffer is 64-byte
// aligned, at its own offset modulo 4 KiB, and every buffer read lies 512
// to 3584 bytes above every buffer written (the output, or in place the two
// tracks at 0 and 2048), modulo 4 KiB: a load then meets a store to its low
// bits only 128 samples or more behind it in the same call, or 128 samples
// or more ahead of it in the call before, both long done.
struct Buffers {
    enum {
        SCRATCH, SCRATCH2, IN_MIN, IN_MAX, OUT_MIN, OUT_MAX, MINUS_ONE, INPUT, OUTPUT,
        TINY_INPUT, TINY_OUT_MIN, TINY_OUT_MAX, // the subnormal cases'
        COUNT
    };
    static constexpr size_t region = (max_block * sizeof(float) / 4096 + 2) * 4096;
    static constexpr size_t offsets[COUNT] = {0,    2048, 1024, 1088, 3072, 3136,
                                              1152, 3200, 2112, 1216, 3264, 3328};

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
    Buffers(const Buffers&) = delete;
    Buffers& operator=(const Buffers&) = delete;
    float* port(int k)
    {
        const auto at = static_cast<size_t>(k);
        return reinterpret_cast<float*>(arena + at * region + offsets[at]);
    }
    // A fresh copy of the input, for runs that overwrite it.
    float* scratch_input(int which)
    {
        std::memcpy(port(SCRATCH + which), port(INPUT), max_block * sizeof(float));
        return port(SCRATCH + which);
    }

    char* arena;
};

inline Buffers& buffers()
{
    static Buffers b;
    return b;
}

[[noreturn]] inline void fail(const std::string& what)
{
    std::fprintf(stderr, "span_map_bench: %s\n", what.c_str());
    std::exit(1);
}

// The variant of run() measured: the one the descriptor gives this CPU, or
// on x86-64 the one SPAN_MAP_BENCH_VARIANT names (avx512, avx or sse2),
// found in the object's symbol table as the tests find it.
inline const char* variant()
{
    const char* name = std::getenv("SPAN_MAP_BENCH_VARIANT");
    return name && *name ? name : nullptr;
}

inline int variant_lanes()
{
#if defined(__x86_64__)
    const std::string name = variant() ? variant() : "";
    return name == "avx512" ? 16 : name == "avx" ? 8 : name == "sse2" ? 4 : x86_lanes(widest_x86_unit());
#else
    return 4;
#endif
}

// The bounds at the width of the variant measured.
inline const BoundLoops& bounds()
{
    static const BoundLoops loops = bound_loops(variant_lanes());
    return loops;
}

// A build of a plugin, loaded as a host loads it, and the run() measured.
struct Plugin {
    const LV2_Descriptor* d;
    void (*run)(LV2_Handle, uint32_t);
};

inline Plugin load(const char* path, bool as_variant = true)
{
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fail(std::string("dlopen: ") + dlerror());
    }
    auto entry = reinterpret_cast<const LV2_Descriptor* (*)(uint32_t)>(dlsym(lib, "lv2_descriptor"));
    Plugin plugin = {entry(0), entry(0)->run};
    const char* wanted = as_variant ? variant() : nullptr;
    if (!wanted) {
        return plugin;
    }
    for (const span_map_test::Variant& v : span_map_test::variants()) {
        if (v.name == std::string(wanted)) {
            plugin.run = v.on_this_cpu() ? span_map_test::variant_run(lib, path, v) : nullptr;
            if (!plugin.run) {
                fail(std::string("no ") + v.name + " variant to run in " + path);
            }
            return plugin;
        }
    }
    fail(std::string("no variant named ") + wanted);
}

// A plugin instance over the bench buffers, connected as a host would.
struct Instance {
    Instance(const Plugin& plugin, float* input, float* output)
        : d(plugin.d), h(d->instantiate(d, 48000.0, "", nullptr)), run(plugin.run)
    {
        Buffers& b = buffers();
        for (uint32_t p = 0; p < 4; ++p) {
            d->connect_port(h, p, b.port(Buffers::IN_MIN + static_cast<int>(p)));
        }
        d->connect_port(h, 4, input);
        d->connect_port(h, 5, output);
    }
    ~Instance() { d->cleanup(h); }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    void operator()(uint32_t n) { run(h, n); }
    const LV2_Descriptor* d;
    LV2_Handle h;
    void (*run)(LV2_Handle, uint32_t);
};

// The build measured: this tree's, or the one SPAN_MAP_BENCH_PLUGIN names.
inline const char* plugin_path()
{
    const char* path = std::getenv("SPAN_MAP_BENCH_PLUGIN");
    return path && *path ? path : SPAN_MAP_BINARY_PATH;
}

// Another build of span_map.so to measure beside this one, such as the last
// release, if SPAN_MAP_BENCH_BASELINE names it; else null.
inline const Plugin* baseline()
{
    static const Plugin* plugin = [] {
        const char* path = std::getenv("SPAN_MAP_BENCH_BASELINE");
        return path && *path ? new Plugin(load(path)) : nullptr;
    }();
    return plugin;
}

} // namespace span_map_bench
