/* The numeric table: each row fails for a specific way of getting the
   arithmetic wrong. Plain C, so that a host built with another C library
   maps the same rows. */
#ifndef SPAN_MAP_NUMERIC_CASES_H
#define SPAN_MAP_NUMERIC_CASES_H

#include <math.h>
#include <stdint.h>

typedef struct {
    const char* what;
    float in_min, in_max, out_min, out_max, input;
    uint32_t expected; /* bit pattern; SPAN_MAP_ANY_NAN stands for any NaN */
} NumericCase;

#define SPAN_MAP_ANY_NAN 0x7fc00000u

static const NumericCase numeric_cases[] = {
    {"identity", 0, 1, 0, 1, 0.25f, 0x3e800000u},
    {"onto -1..1", 0, 1, -1, 1, 0.25f, 0xbf000000u},
    {"reversed output range", 0, 1, 1, 0, 0.25f, 0x3f400000u},
    {"reversed input range", 1, 0, 0, 1, 0.25f, 0x3f400000u},
    {"extrapolates above", 0, 1, 0, 10, 2, 0x41a00000u},
    {"extrapolates below", 0, 1, 0, 10, -1, 0xc1200000u},
    {"input on in_min gives out_min", 0.1f, 0.7f, -3, 5, 0.1f, 0xc0400000u},
    // A fused multiply-add gives 2^-25 here.
    {"multiply and add rounded apart", 0, 3, -1, 2, 1, 0x00000000u},
    // The slope first, or offset times width first, gives 0x40555555.
    {"division before multiplication", 0, 3, 0, 10, 1, 0x40555556u},
    // Multiplying by a rounded reciprocal of 3 gives 0x3fd55556.
    {"true division", 0, 3, 0, 1, 5, 0x3fd55555u},
    // Passing equal ranges through would give 0x3e99999a.
    {"equal ranges still computed", -1, 1, -1, 1, 0.3f, 0x3e999998u},
    {"-0 plus +0 is +0", 0, 1, 0, 1, -0.0f, 0x00000000u},
    {"subnormals are kept", 0, 1, 0, 1, 1e-45f, 0x00000001u},
    {"subnormal width", 0, 1e-45f, 0, 1, 1e-45f, 0x3f800000u},
    {"zero width, input above", 1, 1, 0, 1, 2, 0x7f800000u},
    {"zero width, input below", 1, 1, 0, 1, 0, 0xff800000u},
    {"zero width, reversed output", 1, 1, 1, 0, 2, 0xff800000u},
    {"zero width both ranges", 1, 1, 5, 5, 2, SPAN_MAP_ANY_NAN},
    {"zero width, input on bound", 1, 1, 0, 1, 1, SPAN_MAP_ANY_NAN},
    {"infinite input", 0, 1, 0, 1, INFINITY, 0x7f800000u},
    {"infinite in_max", 0, INFINITY, 2, 3, 5, 0x40000000u},
    {"infinite in_min", -INFINITY, 0, 0, 1, 5, SPAN_MAP_ANY_NAN},
    {"infinite out_max", 0, 1, 0, INFINITY, 0.5f, 0x7f800000u},
    {"overflow to infinity", 0, 1e-30f, 0, 1e30f, 1e-10f, 0x7f800000u},
    {"NaN in_min", NAN, 1, 0, 1, 0.5f, SPAN_MAP_ANY_NAN},
    {"NaN in_max", 0, NAN, 0, 1, 0.5f, SPAN_MAP_ANY_NAN},
    {"NaN out_min", 0, 1, NAN, 1, 0.5f, SPAN_MAP_ANY_NAN},
    {"NaN out_max", 0, 1, 0, NAN, 0.5f, SPAN_MAP_ANY_NAN},
    {"NaN input", 0, 1, 0, 1, NAN, SPAN_MAP_ANY_NAN},
};

#define NUMERIC_CASE_COUNT (sizeof numeric_cases / sizeof numeric_cases[0])

#endif
