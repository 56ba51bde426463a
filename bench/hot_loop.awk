# Reads the objdump -d --no-show-raw-insn listing of one function, AArch64
# or x86-64, and prints its hot loop as llvm-mca input: of the innermost
# loops (a conditional backward branch with no other branch or return
# inside), the one that maps the most samples a pass, counted as its vector
# divides or its vector stores, whichever are more, times their lanes.
# Prints those samples to stderr.
function hex(s,    i, v) {
    v = 0
    s = tolower(s)
    for (i = 1; i <= length(s); i++)
        v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
    return v
}
# The lanes of 32-bit floats in the first vector register an instruction
# names: NEON's v.4s and q registers, x86's xmm, ymm and zmm.
function lanes(line) {
    if (line ~ /%zmm/) return 16
    if (line ~ /%ymm/) return 8
    return 4
}
/^ *[0-9a-f]+:\t/ {
    line = $0
    sub(/^ *[0-9a-f]+:\t/, "", line)
    sub(/[ \t]*\/\/.*$/, "", line)
    n++
    A[n] = hex(substr($1, 1, length($1) - 1))
    L[n] = line
}
END {
    best = 0
    for (i = 1; i <= n; i++) {
        if (L[i] !~ /^(b\.[a-z]+|cbn?z|tbn?z|j[a-z]+)[ \t]/ || L[i] ~ /^jmp/)
            continue
        t = L[i]
        sub(/ <.*$/, "", t)
        m = split(t, f, /[ ,\t]+/)
        target = hex(f[m])
        if (target >= A[i])
            continue
        divs = 0
        stores = 0
        inner = 1
        for (j = 1; j < i; j++) {
            if (A[j] < target)
                continue
            if (L[j] ~ /^(b|b\.[a-z]+|cbn?z|tbn?z|br|ret|bl|blr|j[a-z]+|call|ret[a-z]*)([ \t]|$)/)
                inner = 0
            if (L[j] ~ /^fdiv\tv[0-9]+\.4s/ || L[j] ~ /^v?divps[ \t]/)
                divs += lanes(L[j])
            if (L[j] ~ /^str\tq[0-9]/ || L[j] ~ /^v?mov[au]ps[ \t]+%[xyz]mm[0-9]+,[^%]*\(/)
                stores += lanes(L[j])
        }
        samples = divs > stores ? divs : stores
        if (inner && samples > best) {
            best = samples
            from = target
            to = i
        }
    }
    if (best == 0)
        exit 1
    print ".Lloop:"
    for (j = 1; j <= to; j++) {
        if (A[j] < from)
            continue
        l = L[j]
        if (j == to)
            sub(/[0-9a-f]+ <.*$/, ".Lloop", l)
        print "\t" l
    }
    print best > "/dev/stderr"
}
