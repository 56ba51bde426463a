// A minimal LV2 host: loads the built shared object with dlopen, exactly as a
// host does, and drives instances through the descriptor.
#pragma once

#include "published.h"
#include "random_cases.h"
#include "reference.h"
#include "variants.h"

#include <lv2/core/lv2.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace span_map_test {

// Loads the plugin library, finds its descriptor and wraps a running plugin for the tests. Control
// goes from library() through entry_point() and descriptor() to Instance, whose run may be
// replaced by a requested variant. The library and entry point are looked up once and shared.
// Block holds the sample buffers, indexed by the port numbers below, and Mapping decides whether a
// test can run.
enum Port : uint32_t { IN_MIN, IN_MAX, OUT_MIN, OUT_MAX, INPUT, OUTPUT, PORT_COUNT };

using DescriptorFunction = const LV2_Descriptor* (*)(uint32_t);

inline void* library()
{
    // The initialiser runs once, so a failed load is reported once and later calls return null
    // without trying again.
    static void* lib = [] {
        void* l = dlopen(plugin_path(), RTLD_NOW | RTLD_LOCAL);
        if (!l) {
            ADD_FAILURE() << "dlopen: " << dlerror();
        }
        return l;
    }();
    return lib;
}

inline DescriptorFunction entry_point()
{
    // The null check matters: glibc takes a null handle as RTLD_DEFAULT and would search the whole
    // program for the symbol.
    static DescriptorFunction entry =
        library() ? reinterpret_cast<DescriptorFunction>(dlsym(library(), "lv2_descriptor")) : nullptr;
    return entry;
}

inline const RequestedVariant& variant_under_test()
{
    static const RequestedVariant v =
        library() ? requested_variant(library()) : RequestedVariant{};
    return v;
}

inline const LV2_Descriptor* descriptor()
{
    const DescriptorFunction entry = entry_point();
    return entry ? entry(0) : nullptr;
}

class Instance {
public:
    Instance() : Instance(48000.0, "", nullptr) {}
    Instance(double rate, const char* bundle, const LV2_Feature* const* features)
        : desc_(descriptor()),
          handle_(desc_ ? desc_->instantiate(desc_, rate, bundle, features) : nullptr),
          run_(variant_under_test().run ? variant_under_test().run : desc_ ? desc_->run : nullptr)
    {
    }
    ~Instance()
    {
        if (handle_) {
            desc_->cleanup(handle_);
        }
    }
    // A copy would hold the same handle and clean it up twice.
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // Test this where instantiation may fail, since connect and run do not check for null.
    explicit operator bool() const { return handle_ != nullptr; }
    void connect(uint32_t port, void* data) { desc_->connect_port(handle_, port, data); }
    // A float* argument picks this overload over void*, so output buffers pass here too; their
    // storage must not really be const.
    void connect(uint32_t port, const float* data)
    {
        connect(port, static_cast<void*>(const_cast<float*>(data)));
    }
    void run(uint32_t count) { run_(handle_, count); }

private:
    const LV2_Descriptor* desc_;
    LV2_Handle handle_;
    RunFunction run_;
};

// Tests of the mapping, run once for the descriptor's run and once for each
// variant asked for; skipped, saying why, for a variant the CPU lacks.
class Mapping : public ::testing::Test {
protected:
    void SetUp() override
    {
        const RequestedVariant& v = variant_under_test();
        ASSERT_TRUE(v.error.empty()) << v.error;
        if (!v.not_reachable.empty()) {
            GTEST_SKIP() << v.not_reachable;
        }
    }
};

// Five input signals and an output, one vector each, of one length.
struct Block {
    explicit Block(size_t n) : port(PORT_COUNT, std::vector<float>(n)) {}
    size_t size() const { return port[0].size(); }
    // The plugin keeps these raw pointers, so the block must outlive each run and its vectors must
    // not be resized.
    void connect_all(Instance& plugin)
    {
        for (uint32_t p = 0; p < PORT_COUNT; ++p) {
            plugin.connect(p, port[p].data());
        }
    }
    std::vector<std::vector<float>> port;
};

inline void fill(Block& b, size_t i, const Case& c)
{
    b.port[IN_MIN][i] = c.in_min;
    b.port[IN_MAX][i] = c.in_max;
    b.port[OUT_MIN][i] = c.out_min;
    b.port[OUT_MAX][i] = c.out_max;
    b.port[INPUT][i] = c.input;
}

// Reads the inputs as they are now, so after an in-place run it needs an untouched copy of the
// block.
inline float reference_at(const Block& b, size_t i)
{
    return reference_map(b.port[IN_MIN][i], b.port[IN_MAX][i], b.port[OUT_MIN][i],
                         b.port[OUT_MAX][i], b.port[INPUT][i]);
}

inline Block random_block(size_t n, uint64_t seed)
{
    Rng rng(seed);
    Block b(n);
    for (size_t i = 0; i < n; ++i) {
        fill(b, i, random_case(rng));
    }
    return b;
}

} // namespace span_map_test
