#!/usr/bin/env bash
# Speed on cores this machine is not: cuts the hot loop of run() and of the
# loops it is measured against out of built objects and runs llvm-mca's
# models of the cores on each. Modelled, not measured.
#   mca.sh x86_64 BUILD_DIR [PORTABLE_DIR]: each core's variant of run()
#     against the arithmetic and memory bounds at its width, cycles per 8
#     samples; beside it the same blocks from the portable C++ kernel, built
#     in PORTABLE_DIR.
#   mca.sh aarch64 LABEL BUILD_DIR [LABEL BUILD_DIR ...]: run() against the
#     division limit (the better of two division-only loops), cycles per
#     sample.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# The one version, by Debian package (llvm-19), on Debian 12 and 13 alike.
mca=llvm-mca-19
iterations=200
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# loop OBJDUMP FILE SYMBOLS OUT: the hot loop of the first function of the
# blank-separated SYMBOLS that FILE has (the assembly's, else run()'s own in
# a build of the portable kernel); prints its samples a pass.
loop() {
    local symbol
    "$1" -d --no-show-raw-insn "$2" >"$4.listing"
    for symbol in $3; do
        grep -q "<$symbol>:" "$4.listing" && break
    done
    awk -v f="<$symbol>:" '$2 == f {on = 1; next} on && /^$/ {exit} on' "$4.listing" |
        awk -f "$here/hot_loop.awk" 2>"$4.samples" >"$4" ||
        { echo "mca.sh: no hot loop in $symbol of $2" >&2; exit 1; }
    cat "$4.samples"
}

# cycles TRIPLE FILE SAMPLES CORE PER: cycles per PER samples in the steady state.
cycles() {
    "$mca" -mtriple="$1" -mcpu="$4" -iterations=$iterations "$2" 2>/dev/null |
        awk -v s="$3" -v i=$iterations -v per="$5" '/^Total Cycles:/ {printf "%.2f", $3 * per / (i * s)}'
}

version() {
    "$mca" --version | awk '/LLVM version/ {print $NF}'
}

# The cores, each with the variant the plugin takes there (the widest unit
# it has: AVX-512F, else AVX, else SSE2; AVX on the Intel cores whose
# 512-bit code slows the whole core, shown beside the AVX-512 it forgoes);
# Jaguar has AVX but not AVX2, Goldmont neither.
x86_cores=(znver2:avx znver3:avx znver4:avx512 skylake:avx skylake-avx512:avx
    skylake-avx512:avx512:forgone icelake-server:avx icelake-server:avx512:forgone alderlake:avx
    sapphirerapids:avx512 goldmont:sse2 btver2:avx)
declare -A x86_names=([znver2]="Zen 2" [znver3]="Zen 3" [znver4]="Zen 4" [skylake]=Skylake
    [skylake-avx512]="Skylake-SP" [icelake-server]="Ice Lake server" [alderlake]="Alder Lake P"
    [sapphirerapids]="Sapphire Rapids" [goldmont]=Goldmont [btver2]=Jaguar)
# Each variant's functions, by the symbol names the object gives them.
x86_symbols() {
    echo "span_map_steps_$1 span_map_run_$1"
}
aarch64_symbols="span_map_pipelined span_map_run"

x86_64() {
    local dir=$1 portable=${2:-} objdump=x86_64-linux-gnu-objdump so bounds unit core name forgone
    so=$dir/lv2/span_map.lv2/span_map.so
    bounds=$(find "$dir/bench" -name 'bound_x86.S.o' | head -n 1)
    declare -A samples
    for unit in avx512 avx sse2; do
        samples[run-$unit]=$(loop $objdump "$so" "$(x86_symbols "$unit")" "$work/run-$unit.s")
        samples[arithmetic-$unit]=$(loop $objdump "$bounds" "bound_steps_arithmetic_$unit" "$work/arithmetic-$unit.s")
        samples[memory-$unit]=$(loop $objdump "$bounds" "bound_steps_memory_$unit" "$work/memory-$unit.s")
        [ -z "$portable" ] || samples[c-$unit]=$(loop $objdump "$portable/lv2/span_map.lv2/span_map.so" \
            "$(x86_symbols "$unit")" "$work/c-$unit.s")
    done
    echo "llvm-mca $(version), $iterations iterations of each steady-state loop; Zen 5 is left out:"
    echo "llvm-mca $(version) models it as Zen 4"
    printf '%-16s %-18s %6s %11s %7s %6s%s\n' core variant run arithmetic memory ratio \
        "${portable:+     C++  C++ ratio}"
    for core in "${x86_cores[@]}"; do
        IFS=: read -r name unit forgone <<<"$core"
        local r a m c=
        r=$(cycles x86_64-linux-gnu "$work/run-$unit.s" "${samples[run-$unit]}" "$name" 8)
        a=$(cycles x86_64-linux-gnu "$work/arithmetic-$unit.s" "${samples[arithmetic-$unit]}" "$name" 8)
        m=$(cycles x86_64-linux-gnu "$work/memory-$unit.s" "${samples[memory-$unit]}" "$name" 8)
        [ -z "$portable" ] || c=$(cycles x86_64-linux-gnu "$work/c-$unit.s" "${samples[c-$unit]}" "$name" 8)
        awk -v c="${x86_names[$name]}" -v u="$unit${forgone:+, not taken}" -v r="$r" -v a="$a" -v m="$m" \
            -v k="$c" 'BEGIN {b = a > m ? a : m; printf "%-16s %-18s %6.2f %11.2f %7.2f %6.2f", c, u, r, a, m, r / b
                if (k != "") printf " %7.2f %10.2f", k, k / b; printf "\n"}'
    done
}

aarch64() {
    local objdump=aarch64-linux-gnu-objdump cores=(cortex-a53 cortex-a55 cortex-a72 neoverse-n1)
    echo "llvm-mca $(version), $iterations iterations of each steady-state loop; cortex-a72 uses llvm-mca's" \
        "Cortex-A57 model"
    printf '%-22s %-11s %6s %7s %7s %6s  %s\n' build core insns run limit ratio "limit loop"
    while [ $# -ge 2 ]; do
        local label=$1 dir=$2 limit_obj run_samples straight pipelined instructions core r a b
        shift 2
        limit_obj=$(find "$dir/bench" -name 'division_limit.cpp.o' | head -n 1)
        run_samples=$(loop $objdump "$dir/lv2/span_map.lv2/span_map.so" "$aarch64_symbols" "$work/run.s")
        straight=$(loop $objdump "$limit_obj" divide_straight "$work/straight.s")
        pipelined=$(loop $objdump "$limit_obj" divide_pipelined "$work/pipelined.s")
        instructions=$(grep -c '^	' "$work/run.s")
        for core in "${cores[@]}"; do
            r=$(cycles aarch64-linux-gnu "$work/run.s" "$run_samples" "$core" 1)
            a=$(cycles aarch64-linux-gnu "$work/straight.s" "$straight" "$core" 1)
            b=$(cycles aarch64-linux-gnu "$work/pipelined.s" "$pipelined" "$core" 1)
            awk -v l="$label" -v c="$core" -v n="$instructions" -v r="$r" -v a="$a" -v b="$b" \
                'BEGIN {m = a < b ? a : b; printf "%-22s %-11s %6d %7.2f %7.2f %6.2f  %s\n",
                        l, c, n, r, m, r / m, a < b ? "straight" : "pipelined"}'
        done
    done
}

case ${1:-} in
x86_64) x86_64 "$2" "${3:-}" ;;
aarch64) shift && aarch64 "$@" ;;
*) echo "usage: mca.sh x86_64 BUILD_DIR [PORTABLE_DIR] | aarch64 LABEL BUILD_DIR [LABEL BUILD_DIR ...]" >&2; exit 2 ;;
esac
