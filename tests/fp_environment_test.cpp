// run() computes in the calling thread's floating-point environment, the
// host's, and leaves it as it found it: in every rounding mode, with
// subnormals flushed (x86-64 FTZ and DAZ, AArch64 FZ) or kept, its output is
// the six steps done in that same environment, and the control register
// after run() is the one before.

#include "plugin_host.h"

#include <cfenv>
#include <cstdio>
#include <string>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

using namespace span_map_test;

namespace {

#if defined(__x86_64__)
constexpr uint32_t flush_bits = 0x8040; // FTZ | DAZ
constexpr uint32_t status_bits = 0x3f;  // the sticky exception flags
uint32_t control_register() { return _mm_getcsr() & ~status_bits; }
void set_flush(bool on) { _mm_setcsr(on ? _mm_getcsr() | flush_bits : _mm_getcsr() & ~flush_bits); }
#elif defined(__aarch64__)
constexpr uint64_t flush_bits = 1u << 24; // FZ
uint64_t control_register()
{
    uint64_t fpcr;
    __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
    return fpcr;
}
void set_flush(bool on)
{
    const uint64_t fpcr = on ? control_register() | flush_bits : control_register() & ~flush_bits;
    __asm__ volatile("msr fpcr, %0" : : "r"(fpcr));
}
#endif

// The six steps in single precision, each in the current environment: the
// test is built with -frounding-math, so none is folded or moved past a
// change of mode.
__attribute__((noinline)) float six_steps(float in_min, float in_max, float out_min,
                                          float out_max, float input)
{
    const float offset = input - in_min;
    const float in_width = in_max - in_min;
    const float position = offset / in_width;
    const float out_width = out_max - out_min;
    const float scaled = position * out_width;
    return scaled + out_min;
}

// Every float class, and a range whose results are subnormal, so that
// flushing inputs or results shows.
Block test_values()
{
    constexpr size_t random = 1007, tiny = 256; // every step and tail of run()
    Block b = random_block(random + tiny, 0xfe0);
    Rng rng(0xfe1);
    for (size_t i = random; i < random + tiny; ++i) {
        const float out_max = from_bits(0x00400000u + rng.below(0x00c00000u)); // near 2^-126
        const float input = from_bits(0x3f000000u | rng.below(0x800000u));    // 0.5 to 1
        fill(b, i, {0.0f, 1.0f, 0.0f, out_max, input});
    }
    return b;
}

struct Environment {
    const char* name;
    int rounding;
    bool flush;
};

const Environment environments[] = {
    {"nearest", FE_TONEAREST, false},     {"nearest, flushed", FE_TONEAREST, true},
    {"toward zero", FE_TOWARDZERO, false}, {"toward zero, flushed", FE_TOWARDZERO, true},
    {"upward", FE_UPWARD, false},          {"upward, flushed", FE_UPWARD, true},
    {"downward", FE_DOWNWARD, false},      {"downward, flushed", FE_DOWNWARD, true},
};

} // namespace

TEST_F(Mapping, ComputesInTheHostsEnvironmentAndKeepsIt)
{
    const Block values = test_values();
    std::vector<float> nearest;
    const auto saved = control_register();
    for (const Environment& env : environments) {
        Block b = values;
        Instance plugin;
        b.connect_all(plugin);
        ASSERT_EQ(std::fesetround(env.rounding), 0) << env.name;
        set_flush(env.flush);
        const auto before = control_register();
        plugin.run(static_cast<uint32_t>(b.size()));
        const auto after = control_register();
        std::vector<float> expected(b.size());
        for (size_t i = 0; i < b.size(); ++i) {
            expected[i] = six_steps(b.port[IN_MIN][i], b.port[IN_MAX][i], b.port[OUT_MIN][i],
                                    b.port[OUT_MAX][i], b.port[INPUT][i]);
        }
        std::fesetround(FE_TONEAREST);
        set_flush(false);
        EXPECT_EQ(after, before) << env.name << ": run() changed the control register";
        size_t wrong = 0, moved = 0;
        for (size_t i = 0; i < b.size(); ++i) {
            if (!same_result(expected[i], b.port[OUTPUT][i]) && wrong++ < 3) {
                ADD_FAILURE() << env.name << ", sample " << i << ": got 0x" << std::hex
                              << bits(b.port[OUTPUT][i]) << ", want 0x" << bits(expected[i]);
            }
            moved += !nearest.empty() && !same_result(nearest[i], expected[i]);
        }
        EXPECT_EQ(wrong, 0u) << env.name;
        if (nearest.empty()) {
            nearest = expected;
        }
        std::printf("%-22s %zu samples, %zu of them other than in the default environment, "
                    "%zu wrong\n", env.name, b.size(), moved, wrong);
    }
    EXPECT_EQ(control_register(), saved);
}
