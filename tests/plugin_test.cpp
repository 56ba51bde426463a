// The plugin as a host loads it: through dlopen and the descriptor.

#include "numeric_cases.h"
#include "plugin_host.h"
#include "random_cases.h"
#include "reference.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

using namespace span_map_test;

namespace {

constexpr size_t numeric_case_count = NUMERIC_CASE_COUNT;

// Runs a block through a fresh instance with separate buffers.
std::vector<float> mapped(Block b)
{
    Instance plugin;
    b.connect_all(plugin);
    plugin.run(static_cast<uint32_t>(b.size()));
    return b.port[OUTPUT];
}

// Runs n samples through a fresh instance with each port on its buffer.
void run_on(float* const (&buffer)[PORT_COUNT], size_t n)
{
    Instance plugin;
    for (uint32_t p = 0; p < PORT_COUNT; ++p) {
        plugin.connect(p, buffer[p]);
    }
    plugin.run(static_cast<uint32_t>(n));
}

// A page of floats between two pages that fault on any access.
struct GuardedPage {
    GuardedPage()
        : page(static_cast<size_t>(sysconf(_SC_PAGESIZE))),
          base(static_cast<char*>(mmap(nullptr, 3 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)))
    {
        if (base == MAP_FAILED || mprotect(base + page, page, PROT_READ | PROT_WRITE) != 0) {
            base = nullptr;
        }
    }
    ~GuardedPage()
    {
        if (base) {
            munmap(base, 3 * page);
        }
    }
    GuardedPage(const GuardedPage&) = delete;
    GuardedPage& operator=(const GuardedPage&) = delete;

    void* guard() const { return base; }
    float* after_guard() const { return static_cast<float*>(static_cast<void*>(base + page)); }
    float* ending_at_guard(size_t n) const
    {
        return static_cast<float*>(static_cast<void*>(base + 2 * page)) - n;
    }

    size_t page;
    char* base;
};

} // namespace

TEST(Descriptor, EntryPointListsOnePlugin)
{
    const DescriptorFunction entry = entry_point();
    ASSERT_NE(entry, nullptr);
    const LV2_Descriptor* d = entry(0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(entry(0), d);
    EXPECT_EQ(entry(1), nullptr);
    EXPECT_EQ(entry(std::numeric_limits<uint32_t>::max()), nullptr);

    EXPECT_STREQ(d->URI, published_uri);
    EXPECT_STREQ(d->URI, SPAN_MAP_URI);
    const std::string uri = d->URI;
    const std::string path = "/plugins/velmor/span_map";
    EXPECT_EQ(uri.rfind("http://", 0), 0u);
    ASSERT_GE(uri.size(), path.size());
    EXPECT_EQ(uri.substr(uri.size() - path.size()), path);

    EXPECT_NE(d->instantiate, nullptr);
    EXPECT_NE(d->connect_port, nullptr);
    EXPECT_NE(d->run, nullptr);
    EXPECT_NE(d->cleanup, nullptr);
    EXPECT_EQ(d->activate, nullptr);
    EXPECT_EQ(d->deactivate, nullptr);
    EXPECT_EQ(d->extension_data, nullptr);
}

TEST(Lifecycle, InstantiatesWithoutRateBundleOrFeatures)
{
    Instance plugin(0.0, "", nullptr);
    ASSERT_TRUE(plugin);
    Block b(1);
    fill(b, 0, {0, 1, -1, 1, 0.25f});
    b.connect_all(plugin);
    plugin.run(1);
    EXPECT_EQ(b.port[OUTPUT][0], -0.5f);
}

// Every row alone in blocks of 1, 2 and 3 samples, and at every position of a
// block of 95 = 64 + 16 + 8 + 4 + 3 samples, which takes each row through the
// steps of four vectors, the full-width loop and the tail of every vector
// width there is.
TEST_F(Mapping, NumericCasesBitForBit)
{
    for (const size_t n : {size_t{1}, size_t{2}, size_t{3}, size_t{95}}) {
        for (size_t start = 0; start < numeric_case_count; ++start) {
            Block b(n);
            for (size_t i = 0; i < n; ++i) {
                const NumericCase& c = numeric_cases[(start + i) % numeric_case_count];
                fill(b, i, {c.in_min, c.in_max, c.out_min, c.out_max, c.input});
            }
            const std::vector<float> out = mapped(b);
            for (size_t i = 0; i < n; ++i) {
                const NumericCase& c = numeric_cases[(start + i) % numeric_case_count];
                const float expected = from_bits(c.expected);
                EXPECT_TRUE(same_result(expected, out[i]))
                    << c.what << " at " << i << " of " << n << ": got 0x" << std::hex
                    << bits(out[i]) << ", want 0x" << c.expected;
                EXPECT_TRUE(same_result(expected, reference_at(b, i))) << "reference: " << c.what;
            }
        }
    }
}

// The digest pins the expected bits themselves, so every build and CPU is held
// to the same results, not only to a reference compiled alongside it.
TEST_F(Mapping, MatchesReferenceOnRandomValues)
{
    const Block b = random_block(5000, 20261220);
    const std::vector<float> out = mapped(b);
    uint64_t digest = 0xcbf29ce484222325u;
    for (size_t i = 0; i < b.size(); ++i) {
        const float expected = reference_at(b, i);
        ASSERT_TRUE(same_result(expected, out[i]))
            << "index " << i << ": got 0x" << std::hex << bits(out[i]) << ", want 0x"
            << bits(expected);
        digest = (digest ^ (std::isnan(out[i]) ? 0x7fc00000u : bits(out[i]))) * 0x100000001b3u;
    }
    EXPECT_EQ(digest, 0x9742189d2a825cc3u) << std::hex << digest;
}

// Every block length up to two steps of four of the widest vectors and the
// most a tail can be, each buffer at its own misalignment, separate and in
// place: every path through the processing loops.
TEST_F(Mapping, EveryLengthAlignmentAndAliasing)
{
    constexpr size_t max_len = 2 * 64 + 63, slack = 16;
    const Block data = random_block(max_len, 42);
    Rng rng(43);
    for (size_t n = 0; n <= max_len; ++n) {
        for (uint32_t shared = IN_MIN; shared <= PORT_COUNT; ++shared) {
            std::vector<std::vector<float>> storage(PORT_COUNT, std::vector<float>(max_len + 2 * slack, -7.0f));
            float* buffer[PORT_COUNT];
            for (uint32_t p = 0; p < PORT_COUNT; ++p) {
                buffer[p] = storage[p].data() + slack + rng.below(slack);
                if (p != OUTPUT) {
                    std::memcpy(buffer[p], data.port[p].data(), n * sizeof(float));
                }
            }
            if (shared < OUTPUT) {
                buffer[OUTPUT] = buffer[shared]; // in place on this input
            }
            const uint32_t out_port = shared < OUTPUT ? shared : OUTPUT;
            const auto out_at = static_cast<size_t>(buffer[OUTPUT] - storage[out_port].data());
            const std::vector<std::vector<float>> before = storage;
            run_on(buffer, n);
            for (size_t i = 0; i < n; ++i) {
                const float expected = reference_at(data, i);
                ASSERT_TRUE(same_result(expected, buffer[OUTPUT][i]))
                    << "length " << n << ", output on port " << shared << ", index " << i;
            }
            // Nothing outside the output's first n samples changes.
            for (uint32_t p = 0; p < PORT_COUNT; ++p) {
                for (size_t k = 0; k < storage[p].size(); ++k) {
                    const bool written = p == out_port && k >= out_at && k < out_at + n;
                    if (!written) {
                        ASSERT_EQ(bits(before[p][k]), bits(storage[p][k]))
                            << "length " << n << ": port " << p << " touched at " << k;
                    }
                }
            }
        }
    }
}

TEST_F(Mapping, BoundsChangeWithinBlock)
{
    Block b(64);
    for (size_t i = 0; i < b.size(); ++i) {
        fill(b, i, {0, i < 32 ? 1.0f : 2.0f, 0, 10, 1});
    }
    const std::vector<float> out = mapped(b);
    for (size_t i = 0; i < b.size(); ++i) {
        EXPECT_EQ(out[i], i < 32 ? 10.0f : 5.0f) << i;
    }
}

TEST_F(Mapping, ZeroCountTouchesNoBuffer)
{
    GuardedPage pages;
    ASSERT_NE(pages.base, nullptr);
    Instance plugin;
    for (uint32_t p = 0; p < PORT_COUNT; ++p) {
        plugin.connect(p, pages.guard());
    }
    plugin.run(0);
}

// Each buffer ends right where a faulting page begins, or starts right after
// one: one sample read or written past the count, or before the first, kills
// the test. Lengths 0 to 140, past two steps of four of the widest vectors,
// separate buffers and the output on each input.
TEST_F(Mapping, GuardPagesAroundEveryBuffer)
{
    constexpr size_t max_len = 140;
    const Block data = random_block(max_len, 70);
    GuardedPage pages[PORT_COUNT];
    for (const GuardedPage& g : pages) {
        ASSERT_NE(g.base, nullptr);
    }
    for (const bool at_end : {true, false}) {
        for (size_t n = 0; n <= max_len; ++n) {
            for (uint32_t shared = IN_MIN; shared <= OUTPUT; ++shared) {
                float* buffer[PORT_COUNT];
                for (uint32_t p = 0; p < PORT_COUNT; ++p) {
                    buffer[p] = at_end ? pages[p].ending_at_guard(n) : pages[p].after_guard();
                    std::memcpy(buffer[p], data.port[p].data(), n * sizeof(float));
                }
                if (shared != OUTPUT) {
                    buffer[OUTPUT] = buffer[shared];
                }
                run_on(buffer, n);
                for (size_t i = 0; i < n; ++i) {
                    ASSERT_TRUE(same_result(reference_at(data, i), buffer[OUTPUT][i]))
                        << "length " << n << ", output on port " << shared << ", index " << i
                        << (at_end ? ", buffers ending at a guard" : ", buffers after a guard");
                }
            }
        }
    }
}

TEST_F(Mapping, InPlaceWithEveryInput)
{
    const Block original = random_block(1000, 7);
    const std::vector<float> expected = mapped(original);
    for (uint32_t shared = IN_MIN; shared <= INPUT; ++shared) {
        Block b = original;
        Instance plugin;
        b.connect_all(plugin);
        plugin.connect(OUTPUT, b.port[shared].data());
        plugin.run(static_cast<uint32_t>(b.size()));
        for (size_t i = 0; i < b.size(); ++i) {
            ASSERT_TRUE(same_result(expected[i], b.port[shared][i]))
                << "output on port " << shared << ", index " << i;
        }
    }
}

TEST(Ports, IndexBeyondLastIsIgnored)
{
    Block b = random_block(100, 11);
    const std::vector<float> expected = mapped(b);
    Instance plugin;
    b.connect_all(plugin);
    std::vector<float> decoy(b.size(), 123.0f);
    plugin.connect(PORT_COUNT, decoy.data());
    plugin.connect(std::numeric_limits<uint32_t>::max(), static_cast<void*>(nullptr));
    plugin.run(static_cast<uint32_t>(b.size()));
    for (size_t i = 0; i < b.size(); ++i) {
        ASSERT_TRUE(same_result(expected[i], b.port[OUTPUT][i])) << i;
    }
    EXPECT_EQ(decoy, std::vector<float>(b.size(), 123.0f));
}

TEST(Ports, ReconnectionTakesEffectAtNextRun)
{
    Block b(8);
    for (size_t i = 0; i < b.size(); ++i) {
        fill(b, i, {0, 1, 0, 10, 0.5f});
    }
    std::vector<float> second(b.size(), 0.25f);
    Instance plugin;
    b.connect_all(plugin);
    plugin.run(8);
    EXPECT_EQ(b.port[OUTPUT], std::vector<float>(8, 5.0f));
    plugin.connect(INPUT, second.data());
    plugin.run(8);
    EXPECT_EQ(b.port[OUTPUT], std::vector<float>(8, 2.5f));
}

TEST(Ports, CleanupLeavesBuffersAlone)
{
    Block b = random_block(64, 3);
    Block before(0);
    {
        Instance plugin;
        b.connect_all(plugin);
        plugin.run(64);
        before = b;
    }
    for (uint32_t p = 0; p < PORT_COUNT; ++p) {
        EXPECT_EQ(std::memcmp(before.port[p].data(), b.port[p].data(), 64 * sizeof(float)), 0) << p;
    }
}

TEST(Ports, UnconnectedOutputWritesNothing)
{
    Block b = random_block(300, 5);
    Instance plugin;
    b.connect_all(plugin);
    plugin.connect(OUTPUT, static_cast<void*>(nullptr));
    plugin.run(300);
    // A fresh instance has every port unconnected.
    Instance fresh;
    fresh.run(300);
}

// With every input unconnected, each reads its documented default: 0 mapped
// from 0..1 onto 0..1 is +0, whatever the block length.
TEST(Ports, OnlyOutputConnectedWritesPositiveZero)
{
    for (const uint32_t n : {1u, 2u, 3u, 4u, 7u, 31u, 255u, 256u, 257u, 1000u}) {
        std::vector<float> out(n, std::nanf(""));
        Instance plugin;
        plugin.connect(OUTPUT, out.data());
        plugin.run(n);
        for (uint32_t i = 0; i < n; ++i) {
            ASSERT_EQ(bits(out[i]), 0u) << "length " << n << ", index " << i;
        }
    }
}
