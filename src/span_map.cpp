// span_map: maps a signal linearly from one range onto another, with all
// four range bounds read per sample from their own CV ports. The LV2 glue:
// ports, instance, callbacks and the descriptor.

#include "exact_math.h"
#include "map_steps.h"

#include <lv2/core/lv2.h>

#include <cstdint>
#include <cstdlib>

#if defined(__x86_64__)
#include "x86_units.h"
#endif

namespace {

enum PortIndex : uint32_t {
    SPAN_MAP_IN_MIN = 0,
    SPAN_MAP_IN_MAX = 1,
    SPAN_MAP_OUT_MIN = 2,
    SPAN_MAP_OUT_MAX = 3,
    SPAN_MAP_INPUT = 4,
    SPAN_MAP_OUTPUT = 5,
};

// An unconnected input reads as its port's default.
constexpr uint64_t default_block_size = 256;

struct DefaultBlocks {
    float port[SPAN_MAP_INPUT + 1][default_block_size];
};

constexpr DefaultBlocks make_default_blocks()
{
    constexpr float defaults[SPAN_MAP_INPUT + 1] = {
        SPAN_MAP_DEFAULT_IN_MIN, SPAN_MAP_DEFAULT_IN_MAX,
        SPAN_MAP_DEFAULT_OUT_MIN, SPAN_MAP_DEFAULT_OUT_MAX,
        SPAN_MAP_DEFAULT_INPUT,
    };
    DefaultBlocks blocks{};
    for (uint32_t p = 0; p <= SPAN_MAP_INPUT; ++p) {
        for (uint64_t i = 0; i < default_block_size; ++i) {
            blocks.port[p][i] = defaults[p];
        }
    }
    return blocks;
}

constexpr DefaultBlocks default_blocks = make_default_blocks();

LV2_Handle instantiate(const LV2_Descriptor*, double, const char*,
                       const LV2_Feature* const*)
{
    auto* self = static_cast<SpanMap*>(std::malloc(sizeof(SpanMap)));
    if (self) {
        // The five inputs are optional: a host may leave them unconnected,
        // or connect them to null, and they read as their defaults. Slots
        // start null so that both look the same.
        self->in_min = nullptr;
        self->in_max = nullptr;
        self->out_min = nullptr;
        self->out_max = nullptr;
        self->input = nullptr;
        self->output = nullptr;
    }
    return self;
}

void connect_port(LV2_Handle instance, uint32_t port, void* data)
{
    auto* self = static_cast<SpanMap*>(instance);
    switch (static_cast<PortIndex>(port)) {
    case SPAN_MAP_IN_MIN: self->in_min = static_cast<const float*>(data); break;
    case SPAN_MAP_IN_MAX: self->in_max = static_cast<const float*>(data); break;
    case SPAN_MAP_OUT_MIN: self->out_min = static_cast<const float*>(data); break;
    case SPAN_MAP_OUT_MAX: self->out_max = static_cast<const float*>(data); break;
    case SPAN_MAP_INPUT: self->input = static_cast<const float*>(data); break;
    case SPAN_MAP_OUTPUT: self->output = static_cast<float*>(data); break;
    }
}

// Some input is unconnected: it reads as its default, a constant block of
// which stands in for the missing buffer, chunk after chunk. Rare, so it is
// kept out of line, on the baseline vector unit, and entered by a jump that
// leaves the usual path's frame as small as the mapping allows. No stack
// guard, which a hardened build would give its arrays of pointers: on
// AArch64 glibc keeps the guard in its dynamic loader, a second library
// for the object to need.
__attribute__((noinline, cold, no_stack_protector)) void run_unconnected(LV2_Handle instance,
                                                                         uint32_t sample_count)
{
    const auto* self = static_cast<const SpanMap*>(instance);
    const float* const in[SPAN_MAP_INPUT + 1] = {
        self->in_min, self->in_max, self->out_min, self->out_max, self->input,
    };
    float* const output = self->output;
    if (!output) {
        return;
    }
    for (uint64_t done = 0; done < sample_count; done += default_block_size) {
        const float* src[SPAN_MAP_INPUT + 1];
        for (uint32_t p = 0; p <= SPAN_MAP_INPUT; ++p) {
            src[p] = in[p] ? in[p] + done : default_blocks.port[p];
        }
        const uint64_t left = sample_count - done;
        const SpanMap chunk = {src[0], src[1], src[2], src[3], src[4], output + done};
        map_blocks<4>(chunk, left < default_block_size ? left : default_block_size);
    }
}

template <int wide>
__attribute__((always_inline)) inline void run_with(LV2_Handle instance,
                                                    uint32_t sample_count)
{
    // The six locations, read once and all together, here alone: the
    // loops are handed them. (The record itself goes on to the compiled
    // ones, as a copy of it would need a frame of its own.)
    const auto* self = static_cast<const SpanMap*>(instance);
    const float* const in_min = self->in_min;
    const float* const in_max = self->in_max;
    const float* const out_min = self->out_min;
    const float* const out_max = self->out_max;
    const float* const input = self->input;
    float* const output = self->output;
    if (__builtin_expect(!(in_min && in_max && out_min && out_max && input && output), 0)) {
        return run_unconnected(instance, sample_count);
    }
    map_blocks<wide>(*self, sample_count);
}

void cleanup(LV2_Handle instance)
{
    std::free(instance);
}

constexpr LV2_Descriptor descriptor_with(void (*run)(LV2_Handle, uint32_t))
{
    return {SPAN_MAP_URI, instantiate, connect_port, nullptr, run, nullptr, cleanup, nullptr};
}

#if defined(__x86_64__)
// One variant per vector unit, each at its own register width, and one
// descriptor for each: the host gets the one for the widest unit the CPU
// has, so no run() call dispatches. Each starts a cache line: a block of one
// sample costs a tenth more when the short path straddles one. Each has a
// symbol name of its own, span_map_run_UNIT, by which the tests and the
// bench find it. A build that tests the variants' logic compiles each for
// the machine's own unit.
#if defined(SPAN_MAP_VARIANT_LOGIC)
#define SPAN_MAP_UNIT(name)
#else
#define SPAN_MAP_UNIT(name) target(name),
#endif
#define SPAN_MAP_VARIANT(unit, target_attribute)                                                   \
    void run_##unit(LV2_Handle, uint32_t) __asm__("span_map_run_" #unit);                         \
    __attribute__((target_attribute aligned(64))) void run_##unit(LV2_Handle instance,            \
                                                                 uint32_t sample_count)           \
    {                                                                                              \
        run_with<x86_lanes(X86Unit::unit)>(instance, sample_count);                               \
    }                                                                                              \
    constexpr LV2_Descriptor descriptor_##unit = descriptor_with(run_##unit);

SPAN_MAP_VARIANT(avx512, SPAN_MAP_UNIT("avx512f"))
SPAN_MAP_VARIANT(avx, SPAN_MAP_UNIT("avx"))
SPAN_MAP_VARIANT(sse2, )

const LV2_Descriptor* descriptor()
{
    switch (widest_x86_unit()) {
    case X86Unit::avx512: return &descriptor_avx512;
    case X86Unit::avx: return &descriptor_avx;
    case X86Unit::sse2: break;
    }
    return &descriptor_sse2;
}
#else
// NEON and other units: four registers' worth per step hides the latency
// of the division.
void run(LV2_Handle, uint32_t) __asm__("span_map_run");
void run(LV2_Handle instance, uint32_t sample_count)
{
    run_with<16>(instance, sample_count);
}

constexpr LV2_Descriptor descriptor_neon = descriptor_with(run);

const LV2_Descriptor* descriptor()
{
    return &descriptor_neon;
}
#endif

} // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index)
{
    return index == 0 ? descriptor() : nullptr;
}
