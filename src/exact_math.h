// Results are defined bit for bit. GCC tells through __GCC_IEC_559 whether
// any flag lets it change a value, though not whether it may contract a
// multiply and an add; Clang tells neither; FLT_EVAL_METHOD tells whether
// intermediates are carried wider than float. What cannot be refused is held
// off here, whatever the flags say. Included first by every source of the
// plugin.
#pragma once

#include <cfloat>

#if defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__) || \
    defined(__RECIPROCAL_MATH__) || defined(__ASSOCIATIVE_MATH__) || \
    defined(__NO_SIGNED_ZEROS__) || (defined(__GCC_IEC_559) && __GCC_IEC_559 == 0)
#error "span_map must be built without fast-math: results are defined bit for bit"
#endif
// Each step rounded to float, not kept in wider registers: on 32-bit x86,
// build with -msse2 -mfpmath=sse instead of the x87 unit.
#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error "span_map must be built with float arithmetic free of excess precision (FLT_EVAL_METHOD 0)"
#endif
#if defined(__clang__)
#if defined(__x86_64__) || defined(__i386__)
#pragma float_control(precise, on)
#else
// Clang takes float_control on x86 alone. Elsewhere the source holds off
// reassociation and contraction; the build's own flags, which follow any
// others, hold off the rest.
#pragma clang fp reassociate(off)
#endif
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif
