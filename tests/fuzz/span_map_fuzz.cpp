// Differential fuzzing of the built plugin against the scalar reference, with
// whatever a host could hand it: any block size up to 8192, any 32-bit
// patterns in the inputs, misaligned buffers, the output on top of an input,
// unconnected ports and reconnection between runs. Every buffer can end
// exactly at an inaccessible page, so reading or writing one sample past the
// count faults.

#include "../published.h"
#include "../reference.h"

#include <lv2/core/lv2.h>

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace span_map_test;

namespace {

constexpr uint32_t max_block = 8192;
constexpr uint32_t max_slack = 15;
constexpr int ports = 6, output_port = 5;
constexpr uint32_t sentinel = 0x7fa5a5a5u; // a NaN no mapping produces here
const float* const defaults = published_defaults;

const LV2_Descriptor* plugin;
float* guard[ports]; // first float past each buffer's writable memory
float expected[max_block];

[[noreturn]] void fail(const char* what, uint32_t n, int port, uint32_t index)
{
    std::fprintf(stderr, "span_map_fuzz: %s (count %u, port %d, index %u)\n", what, n, port, index);
    std::abort();
}

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint32_t u16() { return byte() | static_cast<uint32_t>(byte()) << 8; }
    // The bytes after the header, read round and round as sample values.
    uint32_t value(size_t k) const
    {
        const size_t left = size_ - pos_;
        if (left < 4) {
            return 0;
        }
        uint32_t v;
        std::memcpy(&v, data_ + pos_ + (4 * k) % (left - 3), sizeof v);
        return v;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

struct Run {
    uint32_t count;
    uint8_t unconnected; // bit p: port p left null
    int aliased;         // input whose buffer the output shares, or -1
    uint32_t slack[ports];
};

void check_untouched(const float* from, const float* to, uint32_t n, int port)
{
    for (const float* p = from; p < to; ++p) {
        if (bits(*p) != sentinel) {
            fail("wrote outside the output's samples", n, port, static_cast<uint32_t>(p - from));
        }
    }
}

void one_run(LV2_Handle h, const Run& r, const Reader& in, size_t salt)
{
    const uint32_t n = r.count;
    float* start[ports];
    for (int p = 0; p < ports; ++p) {
        start[p] = guard[p] - n - r.slack[p];
        // Everything a run must not change holds the sentinel.
        for (float* q = start[p]; q < guard[p]; ++q) {
            *q = from_bits(sentinel);
        }
    }
    const bool in_place = r.aliased >= 0;
    if (in_place) {
        start[output_port] = start[r.aliased];
    }
    const auto sample = [&](int p, uint32_t i) {
        return in.value(salt + static_cast<size_t>(p) * n + i);
    };
    for (int p = 0; p < output_port; ++p) {
        for (uint32_t i = 0; i < n; ++i) {
            start[p][i] = from_bits(sample(p, i));
        }
    }
    const bool has_output = !(r.unconnected >> output_port & 1);
    for (uint32_t i = 0; has_output && i < n; ++i) {
        float v[output_port];
        for (int p = 0; p < output_port; ++p) {
            v[p] = (r.unconnected >> p & 1) ? defaults[p] : start[p][i];
        }
        expected[i] = reference_map(v[0], v[1], v[2], v[3], v[4]);
    }
    for (int p = 0; p < ports; ++p) {
        plugin->connect_port(h, static_cast<uint32_t>(p), (r.unconnected >> p & 1) ? nullptr : start[p]);
    }

    plugin->run(h, n);

    for (int p = 0; p < output_port; ++p) {
        const bool written = has_output && in_place && p == r.aliased;
        for (uint32_t i = 0; i < n && !written; ++i) {
            if (bits(start[p][i]) != sample(p, i)) {
                fail("changed an input", n, p, i);
            }
        }
        check_untouched(start[p] + n, guard[p], n, p);
    }
    if (has_output) {
        for (uint32_t i = 0; i < n; ++i) {
            if (!same_result(expected[i], start[output_port][i])) {
                fail("result differs from the reference", n, output_port, i);
            }
        }
    }
    // In place, the shared buffer's tail was checked with the inputs.
    if (!in_place) {
        check_untouched(start[output_port] + (has_output ? n : 0), guard[output_port], n,
                        output_port);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    void* lib = dlopen(SPAN_MAP_BINARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        std::exit(1);
    }
    auto entry = reinterpret_cast<const LV2_Descriptor* (*)(uint32_t)>(dlsym(lib, "lv2_descriptor"));
    plugin = entry ? entry(0) : nullptr;
    if (!plugin) {
        std::exit(1);
    }
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t usable = ((max_block + max_slack) * sizeof(float) + page - 1) / page * page;
    for (float*& g : guard) {
        auto* base = static_cast<char*>(mmap(nullptr, usable + page, PROT_READ | PROT_WRITE,
                                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base == MAP_FAILED || mprotect(base + usable, page, PROT_NONE) != 0) {
            std::exit(1);
        }
        g = reinterpret_cast<float*>(base + usable);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader in(data, size);
    const uint32_t first_count = in.u16() % (max_block + 1);
    const int runs = 1 + in.byte() % 4;
    Run run[4];
    for (int k = 0; k < runs; ++k) {
        Run& r = run[k];
        const uint8_t shape = in.byte();
        r.count = (shape & 1) ? in.u16() % (max_block + 1) : first_count;
        r.unconnected = (shape & 2) ? in.byte() & 0x3f : 0;
        r.aliased = (shape & 4) ? in.byte() % 5 : -1;
        for (uint32_t& s : r.slack) {
            s = (shape & 8) ? in.byte() % (max_slack + 1) : 0;
        }
    }
    LV2_Handle h = plugin->instantiate(plugin, 48000.0, "", nullptr);
    if (!h) {
        std::abort();
    }
    for (int k = 0; k < runs; ++k) {
        one_run(h, run[k], in, static_cast<size_t>(k) * 7919);
    }
    plugin->cleanup(h);
    return 0;
}
