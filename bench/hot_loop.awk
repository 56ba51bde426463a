# Reads the objdump -d --no-show-raw-insn listing of one function and prints
# its hot loop as llvm-mca input: the innermost loop (a conditional backward
# branch with no other branch or return inside) holding the most vector
# divides. Prints the samples per iteration (four per divide) to stderr.
function hex(s,    i, v) {
    v = 0
    s = tolower(s)
    for (i = 1; i <= length(s); i++)
        v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
    return v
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
        if (L[i] !~ /^(b\.[a-z]+|cbn?z|tbn?z)\t/)
            continue
        t = L[i]
        sub(/ <.*$/, "", t)
        m = split(t, f, /[ ,\t]+/)
        target = hex(f[m])
        if (target >= A[i])
            continue
        divs = 0
        inner = 1
        for (j = 1; j < i; j++) {
            if (A[j] < target)
                continue
            if (L[j] ~ /^(b|b\.[a-z]+|cbn?z|tbn?z|br|ret|bl|blr)(\t|$)/)
                inner = 0
            if (L[j] ~ /^fdiv\tv[0-9]+\.4s/)
                divs++
        }
        if (inner && divs > best) {
            best = divs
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
    print best * 4 > "/dev/stderr"
}
