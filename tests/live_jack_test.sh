#!/usr/bin/env bash
# The plugin live in a real-time host: a JACK server of our own on the dummy
# driver, jalv hosting span_map, its six ports checked with jack_lsp, known
# signals played through it and its output recorded and compared bit for bit
# (jack_probe), and a clean shutdown that leaves no process and no shared
# memory behind.
# Usage: live_jack_test.sh WORK_DIR LV2_DIR PLUGIN_URI JACK_PROBE
set -euo pipefail
work=$1 lv2_dir=$2 uri=$3 probe=$4
rm -rf "$work"
mkdir -p "$work"
server=span_map_test_$$
export JACK_DEFAULT_SERVER=$server
export JACK_NO_AUDIO_RESERVATION=1
client=span_map_live
jackd_pid= jalv_pid=
# JACK keeps one registry for all servers of the machine: ours to remove only
# if it was not there before and no other server uses it, as none can in a
# /dev/shm of the suite's own (SPAN_MAP_TMP=private) whatever runs elsewhere.
registry=/dev/shm/jack-shm-registry
had_registry=no
[ -e "$registry" ] && had_registry=yes

fail() {
    echo "live_jack_test: $*" >&2
    for log in "$work"/*.log; do
        [ -e "$log" ] || continue
        echo "--- $log" >&2
        cat "$log" >&2
    done
    exit 1
}

stop() {
    local pid=$1 waited=0
    [ -n "$pid" ] || return 0
    kill "$pid" 2>/dev/null || return 0
    while kill -0 "$pid" 2>/dev/null && [ $waited -lt 50 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# registry_in_use: a process maps this very registry, as JACK's servers and
# clients do, or runs a jackd whose mappings are not ours to read. A jackd
# of another system that shares the PID namespace (a chroot beside this
# one) maps a registry of its own /dev/shm, so its device and inode differ.
registry_in_use() {
    local major minor inode pid
    read -r major minor inode < <(stat -c '%t %T %i' "$registry") || return 1
    grep -qs -- " $(printf '%02x:%02x' "0x$major" "0x$minor") $inode .*/jack-shm-registry" \
        /proc/[0-9]*/maps && return 0
    for pid in $(grep -lsx jackd /proc/[0-9]*/comm | cut -d/ -f3); do
        [ -r "/proc/$pid/maps" ] || return 0
    done
    return 1
}

# The server's shared memory, semaphores and sockets carry its name.
remove_shared_memory() {
    find /dev/shm -maxdepth 1 -name "*$server*" -delete 2>/dev/null || true
    if [ "$had_registry" = no ] && [ -e "$registry" ] &&
        { [ "${SPAN_MAP_TMP:-}" = private ] || ! registry_in_use; }; then
        rm -f "$registry"
    fi
}

cleanup() {
    exec 3>&- 2>/dev/null || true
    stop "$jalv_pid"
    stop "$jackd_pid"
    remove_shared_memory
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Named as missing, not mistaken for a server that did not start: Debian 13
# moved jack_wait and jack_lsp from jackd2 into jack-example-tools.
for tool in jackd jack_wait jack_lsp jalv; do
    command -v "$tool" >/dev/null || fail "$tool is not installed"
done

# Synchronous: a cycle ends only when every client has finished it, or after
# the client timeout, which is made long enough that only a machine that
# stalls for seconds misses it. The probe leaves out what still misses.
jackd --no-realtime --sync --timeout 5000 -d dummy -r 48000 -p 256 >"$work/jackd.log" 2>&1 &
jackd_pid=$!
# A server slow to start is the machine's doing, as a busy period is: it gets
# as long as the periods do.
started=$SECONDS
until [ "$(jack_wait -c 2>/dev/null)" = running ]; do
    kill -0 "$jackd_pid" 2>/dev/null ||
        fail "the JACK server exited after $((SECONDS - started)) s; its log ends: $(tail -n 3 "$work/jackd.log")"
    [ $((SECONDS - started)) -lt 120 ] ||
        fail "the JACK server was not up after 120 s; its log ends: $(tail -n 3 "$work/jackd.log")"
    sleep 0.1
done

# jalv reads commands from standard input and quits at its end: hold it open.
mkfifo "$work/commands"
# jalv keeps a directory in TMPDIR, left behind if it crashes: put it in ours.
TMPDIR=$work LV2_PATH=$lv2_dir jalv -x -n "$client" "$uri" <"$work/commands" >"$work/jalv.log" 2>&1 &
jalv_pid=$!
exec 3>"$work/commands"

expected="in_min input
in_max input
out_min input
out_max input
input input
output output"
ports=
for _ in $(seq 100); do
    ports=$(jack_lsp -p "$client:" 2>/dev/null |
        awk -v c="$client:" 'index($0, c) == 1 {name = substr($0, length(c) + 1)}
             /properties:/ {split($2, p, ","); print name, p[1]}')
    [ "$(echo "$ports" | grep -c .)" -ge 6 ] && break
    kill -0 "$jalv_pid" 2>/dev/null || fail "jalv exited early"
    sleep 0.1
done
[ "$ports" = "$expected" ] || fail "ports were:
$ports"

# About 2 s of clean signal at 256 frames a period, within 120 s: a quiet
# machine takes 2 s, one running other suites and emulators beside this one
# has taken over 40.
status=0
"$probe" "$client" 375 120 || status=$?
echo "the server logged $(grep -c 'XRun' "$work/jackd.log" || true) xruns"
case $status in
0) ;;
3) fail "too few clean periods: the machine was too busy, which says nothing of the plugin" ;;
*) fail "the recording differs from the reference" ;;
esac
kill -0 "$jalv_pid" 2>/dev/null || fail "jalv stopped while processing"
jack_lsp -p "$client:output" >/dev/null || fail "the server lost the plugin"

exec 3>&-
for _ in $(seq 100); do
    kill -0 "$jalv_pid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$jalv_pid" 2>/dev/null && fail "jalv did not quit at the end of its input"
wait "$jalv_pid" || fail "jalv exited with an error"
jalv_pid=
stop "$jackd_pid"
kill -0 "$jackd_pid" 2>/dev/null && fail "the JACK server is still running"
jackd_pid=
echo "six ports live in jalv under JACK, output exact; clean shutdown"
