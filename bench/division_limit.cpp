// The division limit on AArch64: loops that do nothing but out = a / b, four
// NEON vectors a step, in the two shapes a compiler might make best. Built
// by the same compiler and flags as the plugin, and measured the same way.

#include <cstdint>

namespace {

typedef float v4 __attribute__((vector_size(16)));
typedef float v4u __attribute__((vector_size(16), aligned(4), may_alias));

inline v4 load(const float* p)
{
    return *reinterpret_cast<const v4u*>(p);
}

inline void store(float* p, v4 v)
{
    *reinterpret_cast<v4u*>(p) = v;
}

} // namespace

extern "C" void divide_straight(const float* a, const float* b, float* out, uint64_t n)
{
    for (; n >= 16; n -= 16, a += 16, b += 16, out += 16) {
        const v4 q0 = load(a) / load(b), q1 = load(a + 4) / load(b + 4);
        const v4 q2 = load(a + 8) / load(b + 8), q3 = load(a + 12) / load(b + 12);
        store(out, q0);
        store(out + 4, q1);
        store(out + 8, q2);
        store(out + 12, q3);
    }
}

// The next step's operands are loaded while this step's divides run.
extern "C" void divide_pipelined(const float* a, const float* b, float* out, uint64_t n)
{
    if (n < 16) {
        return;
    }
    v4 x0 = load(a), x1 = load(a + 4), x2 = load(a + 8), x3 = load(a + 12);
    v4 y0 = load(b), y1 = load(b + 4), y2 = load(b + 8), y3 = load(b + 12);
    for (n -= 16; n >= 16; n -= 16, out += 16) {
        a += 16;
        b += 16;
        const v4 q0 = x0 / y0, q1 = x1 / y1, q2 = x2 / y2, q3 = x3 / y3;
        x0 = load(a), x1 = load(a + 4), x2 = load(a + 8), x3 = load(a + 12);
        y0 = load(b), y1 = load(b + 4), y2 = load(b + 8), y3 = load(b + 12);
        store(out, q0);
        store(out + 4, q1);
        store(out + 8, q2);
        store(out + 12, q3);
    }
    store(out, x0 / y0);
    store(out + 4, x1 / y1);
    store(out + 8, x2 / y2);
    store(out + 12, x3 / y3);
}
