// The straightforward run(), with the same connection check per block,
// built twice as modules of their own and loaded like span_map, so that all
// are called the same way: kept scalar, and as a plain loop as a user would
// build it (-O3 -ffp-contract=off, cloned for each x86-64 vector unit), left
// to the compiler's vectoriser.

#include <lv2/core/lv2.h>

#include <cstdint>
#include <cstdlib>

namespace {

struct Ports {
    const float *in_min, *in_max, *out_min, *out_max, *input;
    float* output;
};

LV2_Handle instantiate(const LV2_Descriptor*, double, const char*, const LV2_Feature* const*)
{
    return std::calloc(1, sizeof(Ports));
}

void connect_port(LV2_Handle instance, uint32_t port, void* data)
{
    auto* p = static_cast<Ports*>(instance);
    switch (port) {
    case 0: p->in_min = static_cast<const float*>(data); break;
    case 1: p->in_max = static_cast<const float*>(data); break;
    case 2: p->out_min = static_cast<const float*>(data); break;
    case 3: p->out_max = static_cast<const float*>(data); break;
    case 4: p->input = static_cast<const float*>(data); break;
    case 5: p->output = static_cast<float*>(data); break;
    default: break;
    }
}

#if defined(SPAN_MAP_PLAIN_LOOP) && defined(__x86_64__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void run(LV2_Handle instance, uint32_t n)
{
    const auto* p = static_cast<const Ports*>(instance);
    const float *in_min = p->in_min, *in_max = p->in_max, *out_min = p->out_min,
                *out_max = p->out_max, *input = p->input;
    float* output = p->output;
    if (!(in_min && in_max && out_min && out_max && input && output)) {
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        output[i] = (input[i] - in_min[i]) / (in_max[i] - in_min[i]) * (out_max[i] - out_min[i]) +
                    out_min[i];
    }
}

void cleanup(LV2_Handle instance)
{
    std::free(instance);
}

const LV2_Descriptor descriptor = {
    "urn:span_map:bench:per_sample", instantiate, connect_port, nullptr, run, nullptr, cleanup,
    nullptr,
};

} // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index)
{
    return index == 0 ? &descriptor : nullptr;
}
