#!/usr/bin/env bash
# The plugin live in a real-time host, under a server of our own: jackd on
# its dummy driver, or a PipeWire started headless with a dummy driver, its
# JACK clients run through pw-jack; then a clean shutdown that leaves no
# process and no shared memory behind. Modes:
#   jalv: jalv hosting span_map, its six ports checked with jack_lsp, known
#     signals played through it and its output recorded and compared bit for
#     bit (jack_probe);
#   first_patch SCRIPT: the shipped first patch, as a user runs it, its
#     sources and span_map's output recorded side by side and the output
#     compared bit for bit with the six steps on what the sources gave
#     (jack_probe --tap); then Ctrl-C, after which none of its clients and
#     nothing of its own is left.
# Usage: live_jack_test.sh WORK_DIR LV2_DIR PLUGIN_URI JACK_PROBE jackd|pipewire MODE [SCRIPT]
set -euo pipefail
work=$1 lv2_dir=$2 uri=$3 probe=$4 kind=$5 mode=$6 script=${7:-}
rm -rf "$work"
mkdir -p "$work"
server=span_map_test_$$
export JACK_DEFAULT_SERVER=$server
export JACK_NO_AUDIO_RESERVATION=1
# A client never starts a server: one that did would hide that ours is down.
export JACK_NO_START_SERVER=1
client=span_map_live
server_pid= jalv_pid= script_pid=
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

# skip REASON: what the test could not reach, as ctest and ./run read it.
skip() {
    echo "live_jack_test.sh: Skipped"
    echo "$*"
    exit 77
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
    if [ "$kind" = jackd ] && [ "$had_registry" = no ] && [ -e "$registry" ] &&
        { [ "${SPAN_MAP_TMP:-}" = private ] || ! registry_in_use; }; then
        rm -f "$registry"
    fi
}

cleanup() {
    exec 3>&- 2>/dev/null || true
    stop "$script_pid"
    stop "$jalv_pid"
    stop "$server_pid"
    remove_shared_memory
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# What runs a JACK client of this test's server, as "${jack[@]}" COMMAND:
# each step execs the next, so a client started in the background keeps its
# process ID. PipeWire's JACK takes a server name for a PipeWire remote's:
# there a runtime directory of our own keeps the server ours.
jack=()
if [ "$kind" = pipewire ]; then
    unset JACK_DEFAULT_SERVER
    jack=(env "XDG_RUNTIME_DIR=$work/run" pw-jack)
fi

# Named as missing, not mistaken for a server that did not start: Debian 13
# moved jack_lsp from jackd2 into jack-example-tools.
tools=(jack_lsp jalv)
if [ "$kind" = pipewire ]; then tools+=(pipewire pw-jack); else tools+=(jackd); fi
for tool in "${tools[@]}"; do
    command -v "$tool" >/dev/null || fail "$tool is not installed"
done

# jackd synchronous for jalv alone: a cycle ends only when every client has
# finished it, or after the client timeout, which is made long enough that
# only a machine that stalls for seconds misses it. Not for the first patch,
# as a user's server runs: its clients come and go in numbers (jack_lsp and
# jack_connect among them), and jackd 1.9.22 in synchronous mode has stalled
# for good when one closed mid-cycle. PipeWire has no such mode and reports
# no xrun on its dummy driver. Where cycles can miss, periods are 2048
# frames, so that a busy 2-core machine without real-time priority keeps
# most of them; the probe leaves out a period touched by an xrun, one that
# repeats the one before and one that holds nothing.
sync=(--sync --timeout 5000) frames=256
[ "$mode" = jalv ] && [ "$kind" = jackd ] || sync=() frames=2048
start_server() {
    if [ "$kind" = pipewire ]; then
        mkdir -m 700 "$work/run"
        cat >"$work/pipewire.conf" <<EOF
context.properties = { core.daemon = true core.name = pipewire-0 support.dbus = false
    default.clock.rate = 48000 default.clock.quantum = $frames
    default.clock.min-quantum = $frames default.clock.max-quantum = $frames }
context.spa-libs = { support.* = support/libspa-support }
context.modules = [ { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata } { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node } { name = libpipewire-module-access }
    { name = libpipewire-module-link-factory } ]
context.objects = [ { factory = metadata args = { metadata.name = default } }
    { factory = spa-node-factory args = { factory.name = support.node.driver
        node.name = Dummy-Driver priority.driver = 20000 } } ]
EOF
        XDG_RUNTIME_DIR=$work/run pipewire -c "$work/pipewire.conf" >"$work/server.log" 2>&1 &
    else
        jackd --no-realtime "${sync[@]}" -d dummy -r 48000 -p "$frames" >"$work/server.log" 2>&1 &
    fi
    server_pid=$!
}

# A server slow to start is the machine's doing, as a busy period is: it gets
# as long as the periods do.
start_server
started=$SECONDS
until "${jack[@]}" jack_lsp >/dev/null 2>&1; do
    kill -0 "$server_pid" 2>/dev/null ||
        fail "the $kind server exited after $((SECONDS - started)) s; its log ends: $(tail -n 3 "$work/server.log")"
    [ $((SECONDS - started)) -lt 120 ] ||
        fail "the $kind server was not up after 120 s; its log ends: $(tail -n 3 "$work/server.log")"
    sleep 0.1
done
# About 2 s of clean signal.
periods=$(((2 * 48000 + frames - 1) / frames))

# probe ARGS...: the clean periods, within 120 s: a quiet machine takes 2 s,
# one running other suites and emulators beside this one has taken over 40.
probe() {
    local status=0
    "${jack[@]}" "$probe" "$@" "$periods" 120 || status=$?
    echo "the server logged $(grep -c 'XRun' "$work/server.log" || true) xruns"
    case $status in
    0) ;;
    3) skip "too few clean periods: the machine was too busy, which says nothing of the plugin" ;;
    *) fail "the recording differs from the reference" ;;
    esac
}

# The ports of a client, one "name direction" a line, by name: servers
# list them in an order of their own (PipeWire puts the output first).
ports_of() {
    "${jack[@]}" jack_lsp -p "$1:" 2>/dev/null |
        awk -v c="$1:" 'index($0, c) == 1 {name = substr($0, length(c) + 1)}
             /properties:/ {split($2, p, ","); print name, p[1]}' | sort
}

# ended PID: the process has gone, within 10 s.
ended() {
    for _ in $(seq 100); do
        kill -0 "$1" 2>/dev/null || return 0
        sleep 0.1
    done
    return 1
}

in_jalv() {
    # jalv reads commands from standard input and quits at its end: hold it
    # open. It keeps a directory in /tmp (jalv 1.6.6 ignores TMPDIR), left
    # behind if it is killed as it starts: ./run gives the suite a /tmp of
    # its own.
    mkfifo "$work/commands"
    TMPDIR=$work LV2_PATH=$lv2_dir "${jack[@]}" jalv -x -n "$client" "$uri" <"$work/commands" >"$work/jalv.log" 2>&1 &
    jalv_pid=$!
    exec 3>"$work/commands"
    local expected ports=
    expected=$(printf '%s\n' "in_min input" "in_max input" "out_min input" "out_max input" \
        "input input" "output output" | sort)
    for _ in $(seq 100); do
        ports=$(ports_of "$client")
        [ "$(echo "$ports" | grep -c .)" -ge 6 ] && break
        kill -0 "$jalv_pid" 2>/dev/null || fail "jalv exited early"
        sleep 0.1
    done
    [ "$ports" = "$expected" ] || fail "ports were:
$ports"
    probe "$client"
    kill -0 "$jalv_pid" 2>/dev/null || fail "jalv stopped while processing"
    "${jack[@]}" jack_lsp -p "$client:output" >/dev/null || fail "the server lost the plugin"
    exec 3>&-
    ended "$jalv_pid" || fail "jalv did not quit at the end of its input"
    wait "$jalv_pid" || fail "jalv exited with an error"
    jalv_pid=
    echo "six ports live in jalv under $kind, output exact"
}

# The script as a user runs it, with the README's options and nothing on
# its standard input; patched once its LFO feeds span_map's input. Its own
# files go in our TMPDIR. A job in the background of a script ignores
# SIGINT: it gets it back, as in a terminal's foreground. jackd's dummy
# driver has the playback port the README sends the output to.
first_patch() {
    mkdir "$work/tmp"
    local options=(--in-min=-1 --in-max=1 --out-min=200 --out-max=2000 --lfo=0.5)
    [ "$kind" = pipewire ] || options+=(--connect=system:playback_1)
    TMPDIR=$work/tmp LV2_PATH=$lv2_dir:/usr/lib/lv2 "${jack[@]}" env --default-signal=INT \
        "$script" "${options[@]}" </dev/null >"$work/first_patch.log" 2>&1 &
    script_pid=$!
    local started=$SECONDS
    until "${jack[@]}" jack_lsp -c span_map:input 2>/dev/null | grep -q span_map_lfo:out; do
        if ! kill -0 "$script_pid" 2>/dev/null; then
            local status=0
            wait "$script_pid" || status=$?
            script_pid=
            fail "the script exited with status $status: $(tail -n 1 "$work/first_patch.log")"
        fi
        [ $((SECONDS - started)) -lt 120 ] || fail "the script had not patched span_map after 120 s; its processes:
$(ps -o pid,stat,wchan:24,etime,args --ppid "$script_pid")"
        sleep 0.2
    done
    probe --tap span_map
    kill -INT "$script_pid"
    ended "$script_pid" || fail "the script did not stop on Ctrl-C"
    wait "$script_pid" || fail "the script exited with an error on Ctrl-C"
    script_pid=
    [ -z "$("${jack[@]}" jack_lsp 2>/dev/null | grep '^span_map')" ] || fail "clients left: $("${jack[@]}" jack_lsp | grep '^span_map')"
    [ -z "$(ls -A "$work/tmp")" ] || fail "the script left $(ls -A "$work/tmp")"
    echo "the first patch under $kind: output exact on what its sources gave; all stopped on Ctrl-C"
}

case $mode in
jalv) in_jalv ;;
first_patch) first_patch ;;
*) fail "no such mode: $mode" ;;
esac
stop "$server_pid"
kill -0 "$server_pid" 2>/dev/null && fail "the $kind server is still running"
server_pid=
echo "clean shutdown"
