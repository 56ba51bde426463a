#!/usr/bin/env bash
# AArch64 speed without AArch64 hardware: cuts the hot loop of run() and of
# the two division-limit loops out of cross-built objects and runs llvm-mca's
# models of three cores on each. Prints cycles per sample, the limit (the
# better of the two limit loops) and their ratio.
# Usage: aarch64_mca.sh LABEL BUILD_DIR [LABEL BUILD_DIR ...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
objdump=aarch64-linux-gnu-objdump
mca=$(command -v llvm-mca || command -v llvm-mca-14)
cores=(cortex-a53 cortex-a55 cortex-a72)
iterations=200
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# loop FILE SYMBOL OUT: the hot loop of one function; prints its samples.
loop() {
    "$objdump" -d --no-show-raw-insn "$1" | awk -v f="<$2>:" '$2 == f {on = 1; next} on && /^$/ {exit} on' |
        awk -f "$here/hot_loop.awk" 2>"$3.samples" >"$3"
    cat "$3.samples"
}

# cycles FILE SAMPLES CORE: cycles per sample in the steady state.
cycles() {
    "$mca" -mtriple=aarch64-linux-gnu -mcpu="$3" -iterations=$iterations "$1" 2>/dev/null |
        awk -v s="$2" -v i=$iterations '/^Total Cycles:/ {printf "%.2f", $3 / (i * s)}'
}

echo "llvm-mca $("$mca" --version | awk '/LLVM version/ {print $NF}'), $iterations iterations of each" \
     "steady-state loop; cortex-a72 uses llvm-mca's Cortex-A57 model"
printf '%-22s %-11s %6s %7s %7s %6s  %s\n' build core insns run limit ratio "limit loop"
while [ $# -ge 2 ]; do
    label=$1 dir=$2
    shift 2
    so=$dir/lv2/span_map.lv2/span_map.so
    limit_obj=$(find "$dir/bench" -name 'division_limit.cpp.o' | head -n 1)
    run_samples=$(loop "$so" _ZN12_GLOBAL__N_13runEPvj "$work/run.s")
    straight=$(loop "$limit_obj" divide_straight "$work/straight.s")
    pipelined=$(loop "$limit_obj" divide_pipelined "$work/pipelined.s")
    instructions=$(grep -c '^	' "$work/run.s")
    for core in "${cores[@]}"; do
        r=$(cycles "$work/run.s" "$run_samples" "$core")
        a=$(cycles "$work/straight.s" "$straight" "$core")
        b=$(cycles "$work/pipelined.s" "$pipelined" "$core")
        awk -v l="$label" -v c="$core" -v n="$instructions" -v r="$r" -v a="$a" -v b="$b" \
            'BEGIN {m = a < b ? a : b; printf "%-22s %-11s %6d %7.2f %7.2f %6.2f  %s\n",
                    l, c, n, r, m, r / m, a < b ? "straight" : "pipelined"}'
    done
done
