// span_map: maps a signal linearly from one range onto another, with all
// four range bounds read per sample from their own CV ports.

#include <lv2/core/lv2.h>

#include <cstdint>
#include <cstdlib>

// Results are defined bit for bit. GCC tells through __GCC_IEC_559 whether
// any flag lets it change a value, though not whether it may contract a
// multiply and an add; Clang tells neither. What cannot be refused is held
// off here, whatever the flags say.
#if defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__) || \
    defined(__RECIPROCAL_MATH__) || defined(__ASSOCIATIVE_MATH__) || \
    defined(__NO_SIGNED_ZEROS__) || (defined(__GCC_IEC_559) && __GCC_IEC_559 == 0)
#error "span_map must be built without fast-math: results are defined bit for bit"
#endif
#if defined(__clang__)
#pragma float_control(precise, on)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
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

// One to three samples, written out one by one: too few for any vector
// set-up to pay, and no loop for a compiler to turn into one.
__attribute__((always_inline)) inline void
map_few(const float* in_min, const float* in_max, const float* out_min,
        const float* out_max, const float* input, float* output,
        uint64_t count)
{
    output[0] = map_sample(in_min[0], in_max[0], out_min[0], out_max[0], input[0]);
    if (__builtin_expect(count == 1, 1)) {
        return;
    }
    output[1] = map_sample(in_min[1], in_max[1], out_min[1], out_max[1], input[1]);
    if (count == 2) {
        return;
    }
    output[2] = map_sample(in_min[2], in_max[2], out_min[2], out_max[2], input[2]);
}

// Several samples at a time, each lane still taking the same six steps. The
// vector types are generic: the compiler lowers them to the registers of the
// target (SSE2, AVX2, AVX-512, NEON).
template <int lanes>
struct Lanes {
    typedef float type __attribute__((vector_size(lanes * sizeof(float))));
    // The same vector, as found in a host buffer: aligned only as a float,
    // and allowed to alias it.
    typedef float unaligned
        __attribute__((vector_size(lanes * sizeof(float)), aligned(alignof(float)), may_alias));

    // Each bound is read from memory once. GCC on x86 otherwise folds a
    // second load of in_min and out_min into their second use, and with five
    // streams per sample the extra loads cost more than the division.
    __attribute__((always_inline)) static void load(type& v, const float* p)
    {
        v = *reinterpret_cast<const unaligned*>(p);
#if (defined(__x86_64__) || defined(__i386__)) && !defined(__clang__)
        __asm__("" : "+v"(v));
#endif
    }

    // Inlined into each processor variant of the caller, so that every
    // variant gets its own registers.
    __attribute__((always_inline)) static void
    map(const float* in_min, const float* in_max, const float* out_min,
        const float* out_max, const float* input, float* output)
    {
        // All five inputs are loaded before the output is stored, so the
        // output may be any of the input buffers.
        type lo, hi, out_lo, out_hi, x;
        load(lo, in_min);
        load(hi, in_max);
        load(out_lo, out_min);
        load(out_hi, out_max);
        load(x, input);
        const type offset = x - lo;
        const type in_width = hi - lo;
        const type position = offset / in_width;
        const type out_width = out_hi - out_lo;
        const type scaled = position * out_width;
        *reinterpret_cast<unaligned*>(output) = scaled + out_lo;
    }
};

#if defined(__aarch64__)
// Steps of 16 samples on AArch64, software-pipelined for cores that issue in
// program order (Cortex-A53, A55): in each of the four slots of a step, one
// vector of four samples is divided while the vector before it is
// multiplied, the one before that is finished and stored, and the next
// step's inputs are loaded and subtracted, so no instruction waits on the
// one just before it. In assembly because a compiler's scheduler is free to
// undo any order, and the order is the point; the arithmetic is the same six
// separately rounded steps, one instruction each.
//
// Vector j of a step (j = 0..3) keeps its offset in v<j>, its input width in
// v<4+j>, its position and scaled value in v<16+j>, its output width in
// v<20+j> and its out_min in v<24+j>; v28 and v29 hold loaded bounds.
#define SPAN_MAP_V(n) "v" #n ".4s"
#define SPAN_MAP_Q(n) "q" #n

// The differences of vector (OFF, W) at byte AT, and an output range.
#define SPAN_MAP_PREPARE(OFF, W, AT)                                        \
    "ldr  q28, [%[in_min], #" #AT "]\n\t"                                   \
    "ldr  " SPAN_MAP_Q(W) ", [%[in_max], #" #AT "]\n\t"                     \
    "ldr  " SPAN_MAP_Q(OFF) ", [%[input], #" #AT "]\n\t"                    \
    "fsub " SPAN_MAP_V(W) ", " SPAN_MAP_V(W) ", v28.4s\n\t"                 \
    "fsub " SPAN_MAP_V(OFF) ", " SPAN_MAP_V(OFF) ", v28.4s\n\t"
#define SPAN_MAP_RANGE(LO, OW, AT)                                          \
    "ldr  " SPAN_MAP_Q(LO) ", [%[out_min], #" #AT "]\n\t"                   \
    "ldr  q29, [%[out_max], #" #AT "]\n\t"                                  \
    "fsub " SPAN_MAP_V(OW) ", v29.4s, " SPAN_MAP_V(LO) "\n\t"

// One slot: divide vector J; finish vector M = J + 2 (mod 4), of this step
// or the last, storing it at OUT + DONE bytes; load its output range for the
// next time it is needed (BOUNDS bytes on); multiply vector P = J - 1
// (mod 4); load and subtract vector J of the next step (NEXT bytes on).
#define SPAN_MAP_SLOT(OFF, W, Q, QM, LOM, OWM, QP, OWP, NEXT, BOUNDS, OUT, DONE) \
    "fdiv " SPAN_MAP_V(Q) ", " SPAN_MAP_V(OFF) ", " SPAN_MAP_V(W) "\n\t"   \
    "fadd " SPAN_MAP_V(QM) ", " SPAN_MAP_V(QM) ", " SPAN_MAP_V(LOM) "\n\t" \
    "ldr  q28, [%[in_min], #" #NEXT "]\n\t"                                 \
    "ldr  q29, [%[out_max], #" #BOUNDS "]\n\t"                              \
    "ldr  " SPAN_MAP_Q(W) ", [%[in_max], #" #NEXT "]\n\t"                   \
    "ldr  " SPAN_MAP_Q(OFF) ", [%[input], #" #NEXT "]\n\t"                  \
    "ldr  " SPAN_MAP_Q(LOM) ", [%[out_min], #" #BOUNDS "]\n\t"              \
    "fmul " SPAN_MAP_V(QP) ", " SPAN_MAP_V(QP) ", " SPAN_MAP_V(OWP) "\n\t" \
    "str  " SPAN_MAP_Q(QM) ", [%[" #OUT "], #" #DONE "]\n\t"                \
    "fsub " SPAN_MAP_V(W) ", " SPAN_MAP_V(W) ", v28.4s\n\t"                 \
    "fsub " SPAN_MAP_V(OWM) ", v29.4s, " SPAN_MAP_V(LOM) "\n\t"            \
    "fsub " SPAN_MAP_V(OFF) ", " SPAN_MAP_V(OFF) ", v28.4s\n\t"

// Vector (OFF, W) of the last step, divided and finished at byte AT.
#define SPAN_MAP_LAST(OFF, W, Q, OW, LO, AT)                                \
    "fdiv " SPAN_MAP_V(Q) ", " SPAN_MAP_V(OFF) ", " SPAN_MAP_V(W) "\n\t"   \
    "fmul " SPAN_MAP_V(Q) ", " SPAN_MAP_V(Q) ", " SPAN_MAP_V(OW) "\n\t"    \
    "fadd " SPAN_MAP_V(Q) ", " SPAN_MAP_V(Q) ", " SPAN_MAP_V(LO) "\n\t"    \
    "str  " SPAN_MAP_Q(Q) ", [%[output], #" #AT "]\n\t"

// Maps all whole steps, at least two, and moves the pointers past them.
// Every load of a sample's inputs comes before the store of its output, so
// the output may be any input.
__attribute__((always_inline)) inline void
map_pipelined(const float*& in_min, const float*& in_max, const float*& out_min,
              const float*& out_max, const float*& input, float*& output,
              uint64_t& count)
{
    const uint64_t steps = count / 16;
    uint64_t loops = steps - 1;
    // The loop finishes two vectors of the step before the first: they go
    // here, computed from zeros.
    float scratch[16];
    float* prev = scratch;
    __asm__ volatile(
        // The first step as the loop leaves a step for the next.
        SPAN_MAP_PREPARE(0, 4, 0)
        SPAN_MAP_PREPARE(1, 5, 16)
        SPAN_MAP_PREPARE(2, 6, 32)
        SPAN_MAP_PREPARE(3, 7, 48)
        SPAN_MAP_RANGE(24, 20, 0)
        SPAN_MAP_RANGE(25, 21, 16)
        "movi v18.16b, #0\n\t"
        "movi v19.16b, #0\n\t"
        "movi v23.16b, #0\n\t"
        "movi v26.16b, #0\n\t"
        "movi v27.16b, #0\n\t"
        "1:\n\t"
        SPAN_MAP_SLOT(0, 4, 16, 18, 26, 22, 19, 23, 64, 32, prev, 32)
        SPAN_MAP_SLOT(1, 5, 17, 19, 27, 23, 16, 20, 80, 48, prev, 48)
        SPAN_MAP_SLOT(2, 6, 18, 16, 24, 20, 17, 21, 96, 64, output, 0)
        SPAN_MAP_SLOT(3, 7, 19, 17, 25, 21, 18, 22, 112, 80, output, 16)
        "add  %[in_min], %[in_min], #64\n\t"
        "add  %[in_max], %[in_max], #64\n\t"
        "add  %[out_min], %[out_min], #64\n\t"
        "add  %[out_max], %[out_max], #64\n\t"
        "add  %[input], %[input], #64\n\t"
        "mov  %[prev], %[output]\n\t"
        "add  %[output], %[output], #64\n\t"
        "subs %[loops], %[loops], #1\n\t"
        "b.ne 1b\n\t"
        // What the loop has begun of the step before the last, then the last.
        "fadd v18.4s, v18.4s, v26.4s\n\t"
        "str  q18, [%[prev], #32]\n\t"
        "fmul v19.4s, v19.4s, v23.4s\n\t"
        "fadd v19.4s, v19.4s, v27.4s\n\t"
        "str  q19, [%[prev], #48]\n\t"
        SPAN_MAP_RANGE(26, 22, 32)
        SPAN_MAP_RANGE(27, 23, 48)
        SPAN_MAP_LAST(0, 4, 16, 20, 24, 0)
        SPAN_MAP_LAST(1, 5, 17, 21, 25, 16)
        SPAN_MAP_LAST(2, 6, 18, 22, 26, 32)
        SPAN_MAP_LAST(3, 7, 19, 23, 27, 48)
        : [in_min] "+r"(in_min), [in_max] "+r"(in_max), [out_min] "+r"(out_min),
          [out_max] "+r"(out_max), [input] "+r"(input), [output] "+r"(output),
          [prev] "+r"(prev), [loops] "+r"(loops)
        :
        : "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v16", "v17", "v18", "v19",
          "v20", "v21", "v22", "v23", "v24", "v25", "v26", "v27", "v28", "v29", "cc",
          "memory");
    in_min += 16;
    in_max += 16;
    out_min += 16;
    out_max += 16;
    input += 16;
    output += 16;
    count %= 16;
}
#undef SPAN_MAP_LAST
#undef SPAN_MAP_SLOT
#undef SPAN_MAP_RANGE
#undef SPAN_MAP_PREPARE
#undef SPAN_MAP_Q
#undef SPAN_MAP_V
#endif

// Full vectors of the widest width, then halves down to four lanes, then
// the last few samples one by one: nothing is read or written past the count.
template <int wide>
__attribute__((always_inline)) inline void
map_blocks(const float* in_min, const float* in_max, const float* out_min,
           const float* out_max, const float* input, float* output,
           uint64_t count)
{
    // The straight path, one test: a block this small cannot hide a taken
    // jump. A count of 0 wraps round and goes the long way, doing nothing.
    if (__builtin_expect(count - 1 < 3, 1)) {
        map_few(in_min, in_max, out_min, out_max, input, output, count);
        return;
    }
    // Each pointer steps on by itself: seven live values in all, so the
    // mapping fits the registers a call may clobber and needs no frame.
    const auto step = [&](uint64_t n) {
        in_min += n;
        in_max += n;
        out_min += n;
        out_max += n;
        input += n;
        output += n;
        count -= n;
    };
#if defined(__aarch64__)
    // At most one whole step of 16 is left after this, taken by the test
    // below, so the pipelined loop is the code's one loop of full steps.
    if (count >= 32) {
        map_pipelined(in_min, in_max, out_min, out_max, input, output, count);
    }
    if (wide == 16 && count >= 16) {
        Lanes<16>::map(in_min, in_max, out_min, out_max, input, output);
        step(16);
    }
#endif
    for (; count >= wide; step(wide)) {
        Lanes<wide>::map(in_min, in_max, out_min, out_max, input, output);
    }
    if (wide > 8 && count >= 8) {
        Lanes<8>::map(in_min, in_max, out_min, out_max, input, output);
        step(8);
    }
    if (wide > 4 && count >= 4) {
        Lanes<4>::map(in_min, in_max, out_min, out_max, input, output);
        step(4);
    }
    if (count != 0) {
        map_few(in_min, in_max, out_min, out_max, input, output, count);
    }
}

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

// Some input is unconnected: it reads as its default, a constant block of
// which stands in for the missing buffer, chunk after chunk. Rare, so it is
// kept out of line, on the baseline vector unit, and entered by a jump that
// leaves the usual path's frame as small as the mapping allows.
__attribute__((noinline, cold)) void run_unconnected(LV2_Handle instance,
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
        map_blocks<4>(src[0], src[1], src[2], src[3], src[4], output + done,
                      left < default_block_size ? left : default_block_size);
    }
}

template <int wide>
__attribute__((always_inline)) inline void run_with(LV2_Handle instance,
                                                    uint32_t sample_count)
{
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
    map_blocks<wide>(in_min, in_max, out_min, out_max, input, output, sample_count);
}

#if defined(__x86_64__) && defined(__GNUC__)
// One variant per vector unit, each at its own register width.
__attribute__((target("avx512f"))) void run_avx512(LV2_Handle instance, uint32_t sample_count)
{
    run_with<16>(instance, sample_count);
}
__attribute__((target("avx2"))) void run_avx2(LV2_Handle instance, uint32_t sample_count)
{
    run_with<8>(instance, sample_count);
}
void run_sse2(LV2_Handle instance, uint32_t sample_count)
{
    run_with<4>(instance, sample_count);
}

using RunFunction = void (*)(LV2_Handle, uint32_t);

// The loader calls this once, when the object is loaded, and the descriptor
// hands the host the variant for the widest unit the CPU has: no dispatch
// on any call. Named for the assembler, so that run can refer to it. It runs
// before relocation, so no sanitizer may instrument it.
#if defined(__clang__)
#define SPAN_MAP_BEFORE_RELOCATION \
    __attribute__((used, no_sanitize("address", "undefined", "thread", "coverage")))
#else
#define SPAN_MAP_BEFORE_RELOCATION \
    __attribute__((used, no_sanitize("address", "undefined", "thread"), no_sanitize_coverage))
#endif
RunFunction resolve_run() __asm__("span_map_resolve_run") SPAN_MAP_BEFORE_RELOCATION;
RunFunction resolve_run()
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) {
        return run_avx512;
    }
    if (__builtin_cpu_supports("avx2")) {
        return run_avx2;
    }
    return run_sse2;
}

void run(LV2_Handle instance, uint32_t sample_count)
    __attribute__((ifunc("span_map_resolve_run")));
#else
// NEON and other units: four registers' worth per step hides the latency
// of the division.
void run(LV2_Handle instance, uint32_t sample_count)
{
    run_with<16>(instance, sample_count);
}
#endif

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
