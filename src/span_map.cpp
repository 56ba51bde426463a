// span_map: maps a signal linearly from one range onto another, with all
// four range bounds read per sample from their own CV ports.

#include <lv2/core/lv2.h>

#include <cstdint>
#include <cstdlib>

#if defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__)
#error "span_map must be built without fast-math: results are defined bit for bit"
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

struct SpanMap {
    const float* in_min;
    const float* in_max;
    const float* out_min;
    const float* out_max;
    const float* input;
    float* output;
};

// The six steps, each rounded on its own, in this order. The build turns off
// contraction, so the multiply and the add are never fused.
inline float map_sample(float in_min, float in_max, float out_min,
                        float out_max, float input)
{
    const float offset = input - in_min;
    const float in_width = in_max - in_min;
    const float position = offset / in_width;
    const float out_width = out_max - out_min;
    const float scaled = position * out_width;
    return scaled + out_min;
}

// Several samples at a time, each lane still taking the same six steps. The
// vector types are generic: the compiler lowers them to whatever registers the
// target has (SSE2, AVX2, AVX-512, NEON), splitting a wide type where needed.
template <int lanes>
struct Lanes {
    typedef float type __attribute__((vector_size(lanes * sizeof(float))));

    // Inlined into each processor variant of the caller, so that every
    // variant gets its own registers. Host buffers promise no alignment.
    __attribute__((always_inline)) static void
    map(const float* in_min, const float* in_max, const float* out_min,
        const float* out_max, const float* input, float* output)
    {
        // All five inputs are loaded before the output is stored, so the
        // output may be any of the input buffers.
        type lo, hi, out_lo, out_hi, x;
        __builtin_memcpy(&lo, in_min, sizeof lo);
        __builtin_memcpy(&hi, in_max, sizeof hi);
        __builtin_memcpy(&out_lo, out_min, sizeof out_lo);
        __builtin_memcpy(&out_hi, out_max, sizeof out_hi);
        __builtin_memcpy(&x, input, sizeof x);
        const type offset = x - lo;
        const type in_width = hi - lo;
        const type position = offset / in_width;
        const type out_width = out_hi - out_lo;
        const type scaled = position * out_width;
        const type result = scaled + out_lo;
        __builtin_memcpy(output, &result, sizeof result);
    }
};

// On x86-64 the loader picks the widest unit the CPU has, once, when the
// object is loaded; the portable vector code is the same for each.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) || \
    defined(__x86_64__) && defined(__clang__) && __clang_major__ >= 14
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void map_span(const float* in_min, const float* in_max, const float* out_min,
              const float* out_max, const float* input, float* output,
              uint64_t count)
{
    constexpr uint64_t wide = 16;
    uint64_t i = 0;
    for (; count - i >= wide; i += wide) {
        Lanes<wide>::map(in_min + i, in_max + i, out_min + i, out_max + i,
                         input + i, output + i);
    }
    if (count - i >= 8) {
        Lanes<8>::map(in_min + i, in_max + i, out_min + i, out_max + i,
                      input + i, output + i);
        i += 8;
    }
    if (count - i >= 4) {
        Lanes<4>::map(in_min + i, in_max + i, out_min + i, out_max + i,
                      input + i, output + i);
        i += 4;
    }
    for (; i < count; ++i) {
        output[i] = map_sample(in_min[i], in_max[i], out_min[i], out_max[i],
                               input[i]);
    }
}

// An unconnected input reads as its port's default: a constant block of it,
// reused chunk after chunk, stands in for the missing buffer.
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
        // Hosts connect unused ports to null; clear slots so that an
        // unconnected port behaves the same way.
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

void run(LV2_Handle instance, uint32_t sample_count)
{
    const auto* self = static_cast<const SpanMap*>(instance);
    const float* const in[SPAN_MAP_INPUT + 1] = {
        self->in_min, self->in_max, self->out_min, self->out_max, self->input,
    };
    float* const output = self->output;
    if (!output) {
        return;
    }

    if (in[0] && in[1] && in[2] && in[3] && in[4]) {
        map_span(in[0], in[1], in[2], in[3], in[4], output, sample_count);
        return;
    }

    for (uint64_t done = 0; done < sample_count; done += default_block_size) {
        const float* src[SPAN_MAP_INPUT + 1];
        for (uint32_t p = 0; p <= SPAN_MAP_INPUT; ++p) {
            src[p] = in[p] ? in[p] + done : default_blocks.port[p];
        }
        const uint64_t left = sample_count - done;
        map_span(src[0], src[1], src[2], src[3], src[4], output + done,
                 left < default_block_size ? left : default_block_size);
    }
}

void cleanup(LV2_Handle instance)
{
    std::free(instance);
}

const LV2_Descriptor descriptor = {
    SPAN_MAP_URI,
    instantiate,
    connect_port,
    nullptr,
    run,
    nullptr,
    cleanup,
    nullptr,
};

} // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index)
{
    return index == 0 ? &descriptor : nullptr;
}
