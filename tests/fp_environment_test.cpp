// run() computes in the calling thread's floating-point environment, the
// host's, and leaves it as it found it: in every rounding mode, with
// subnormals flushed (x86 FTZ and DAZ, AArch64 FPCR.FZ, 32-bit ARM FPSCR.FZ)
// or kept, its output is the six steps done in that same environment, and
// the control register after run() is the one before.

#include "fp_control.h"
#include "plugin_host.h"

#include <cfenv>
#include <cstdio>
#include <string>

using namespace span_map_test;

namespace {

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

const Environment rounding_modes[] = {
    {"nearest", FE_TONEAREST, false},
    {"toward zero", FE_TOWARDZERO, false},
    {"upward", FE_UPWARD, false},
    {"downward", FE_DOWNWARD, false},
};

const Environment flushed_rounding_modes[] = {
    {"nearest, flushed", FE_TONEAREST, true},
    {"toward zero, flushed", FE_TOWARDZERO, true},
    {"upward, flushed", FE_UPWARD, true},
    {"downward, flushed", FE_DOWNWARD, true},
};

// run() in each environment against the six steps in the same one; counts
// what differs from the default environment's results.
template <size_t n>
void check_environments(const Environment (&environments)[n])
{
    const Block values = test_values();
    std::vector<float> nearest(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        nearest[i] = six_steps(values.port[IN_MIN][i], values.port[IN_MAX][i],
                               values.port[OUT_MIN][i], values.port[OUT_MAX][i],
                               values.port[INPUT][i]);
    }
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
            moved += !same_result(nearest[i], expected[i]);
        }
        EXPECT_EQ(wrong, 0u) << env.name;
        std::printf("%-22s %zu samples, %zu of them other than in the default environment, "
                    "%zu wrong\n", env.name, b.size(), moved, wrong);
    }
    EXPECT_EQ(control_register(), saved);
}

} // namespace

TEST_F(Mapping, ComputesInTheHostsEnvironmentAndKeepsIt)
{
    check_environments(rounding_modes);
}

TEST_F(Mapping, ComputesWithSubnormalsFlushedAndKeepsIt)
{
    if (!flush_control) {
        GTEST_SKIP() << no_flush_control;
    }
    std::printf("flushed by %s\n", flush_control);
    check_environments(flushed_rounding_modes);
}
