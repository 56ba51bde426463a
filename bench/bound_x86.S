// The bounds on x86-64, for blocks of four vectors or more: run()'s own
// function of whole steps and the rest (src/map_x86.inc, with its ABI), its
// body swapped for each bound's:
//
//   void bound_steps_arithmetic_avx512(const void* ports, uint64_t count);
//
// and likewise memory and division, for avx and sse2 too, with the contract
// of map_x86.h's functions: ports the six buffer pointers in port order.

#include "../src/asm_x86.inc"
#include "../src/map_x86.inc"

// The memory traffic alone: vector n's five loads and its store, in
// registers 3n to 3n + 2.
.macro bound_memory w, n
    .altmacro
    bound_memory_in %(3 * \n), %(3 * \n + 1), %(3 * \n + 2), \w, %(\n * \w)
.endm
.macro bound_memory_in x, lo, hi, w, at
    .noaltmacro
    load    \w, INPUT_END, \at, \x
    load    \w, IN_MIN_END, \at, \lo
    load    \w, IN_MAX_END, \at, \hi
    load    \w, OUT_MIN_END, \at, \lo
    load    \w, OUT_MAX_END, \at, \hi
    store   \w, \x, OUTPUT_END, \at
.endm

// One true division a sample, out = input / in_max.
.macro bound_division w, n
    .altmacro
    bound_division_in %(3 * \n), %(3 * \n + 2), \w, %(\n * \w)
.endm
.macro bound_division_in x, hi, w, at
    .noaltmacro
    load    \w, INPUT_END, \at, \x
    load    \w, IN_MAX_END, \at, \hi
    op div, \w, \hi, \x, \x
    store   \w, \x, OUTPUT_END, \at
.endm

// The six steps on the values in registers 8 to 12 (input, in_min, in_max,
// out_min, out_max), loaded once from the first samples; vector n's chain
// in 2n and 2n + 1, nothing loaded or stored.
.macro bound_values w
    load    \w, INPUT_END, 0, 8
    load    \w, IN_MIN_END, 0, 9
    load    \w, IN_MAX_END, 0, 10
    load    \w, OUT_MIN_END, 0, 11
    load    \w, OUT_MAX_END, 0, 12
.endm
.macro bound_arithmetic w, n
    .altmacro
    bound_arithmetic_in %(2 * \n), %(2 * \n + 1), \w
.endm
.macro bound_arithmetic_in a, b, w
    .noaltmacro
    op sub, \w, 9, 8, \a
    op sub, \w, 9, 10, \b
    op div, \w, \b, \a, \a
    op sub, \w, 11, 12, \b
    op mul, \w, \b, \a, \a
    op add, \w, 11, \a, \a
.endm

// One vector or sample of the rest, of w bytes, in vector 0's registers.
.macro memory_one w
    bound_memory_in 0, 1, 2, \w, 0
.endm
.macro division_one w
    bound_division_in 0, 2, \w, 0
.endm
.macro arithmetic_one w
    bound_arithmetic_in 0, 1, \w
.endm

steps_function bound_steps_memory_sse2, 16, bound_memory, , memory_one
steps_function bound_steps_memory_avx, 32, bound_memory, , memory_one
steps_function bound_steps_memory_avx512, 64, bound_memory, , memory_one
steps_function bound_steps_division_sse2, 16, bound_division, , division_one
steps_function bound_steps_division_avx, 32, bound_division, , division_one
steps_function bound_steps_division_avx512, 64, bound_division, , division_one
steps_function bound_steps_arithmetic_sse2, 16, bound_arithmetic, bound_values, arithmetic_one
steps_function bound_steps_arithmetic_avx, 32, bound_arithmetic, bound_values, arithmetic_one
steps_function bound_steps_arithmetic_avx512, 64, bound_arithmetic, bound_values, arithmetic_one


// The tight bounds, for blocks of any length: run()'s own work with nothing
// around it. The six pointers are read once, from the record, then each
// vector of run()'s loop body (map_x86.inc) follows, four a step, then up to
// three vectors, then the rest:
//
//   void bound_tight_avx512(const void* ports, uint64_t count);
//
// and avx and sse2, with the rest as run()'s is, halves and samples, each
// straight on. And one of AVX-512 whose rest is one masked vector:
//
//   void bound_masked_avx512(const void* ports, uint64_t count);
//
// ports the six buffer pointers in port order. System V, leaves, as
// map_x86.h's functions: clobber rax, rcx, rdx, rsi, rdi, r8 to r11, the
// flags, vector registers 0 to 15 and k1.
.macro tight_function name, w, masked=0
    check_width tight_function, \w
    .set    vex, \w > 16
function \name
    steps_entry \w, record
    jz      7f                                // no whole steps
    steps_loop \w, map_vector
7:
    .rept 3
    rest_half \w, map_one
    .endr
    .if \masked
    test    REST, REST
    jz      8f
    mov     $-1, %esi
    bzhi    %r10d, %esi, %esi                 // the rest's lanes (REST is r10)
    kmovw   %esi, %k1
    map_one \w, 1
8:
    .else
    .if \w > 32
    rest_half 32, map_one
    .endif
    .if \w > 16
    rest_half 16, map_one
    .endif
    .rept 3
    rest_half 4, map_one
    .endr
    .endif
    leave_steps \w
endfunc \name
.endm

tight_function bound_tight_sse2, 16
tight_function bound_tight_avx, 32
tight_function bound_tight_avx512, 64
tight_function bound_masked_avx512, 64, 1
