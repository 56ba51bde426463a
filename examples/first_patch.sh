#!/usr/bin/env bash
# span_map's first live patch, in jalv under the JACK server already running
# (jackd, or PipeWire through "pw-jack first_patch.sh"): a source
# for each bound, a triangle LFO into the input, all from Debian's packages.
# Type "in_max 2" (any bound and value) to move a bound while it runs;
# Ctrl-C stops every client it started.
set -euo pipefail

usage="usage: first_patch.sh [--in-min=V] [--in-max=V] [--out-min=V] [--out-max=V]
                      [--lfo=HZ] [--connect=PORT]
Runs span_map with a constant source for each bound (blop's control-to-CV
interpolator, which glides to a new value over 512 samples) and blop's
triangle LFO, -1 to 1, into its input. The defaults map the LFO from -1..1
onto 200..2000 at 0.5 Hz. --connect sends span_map's output to a JACK port
(see jack_lsp). While it runs, type a bound and a value, as \"out_max 5000\"."

bounds=(in_min in_max out_min out_max)
declare -A value=([in_min]=-1 [in_max]=1 [out_min]=200 [out_max]=2000)
lfo=0.5 connect_to=
while [ $# -gt 0 ]; do
    case $1 in
    --*=*) set -- "${1%%=*}" "${1#*=}" "${@:2}"; continue ;;
    --in-min | --in-max | --out-min | --out-max)
        [ $# -ge 2 ] || { echo "first_patch.sh: $1 needs a value" >&2; exit 2; }
        b=${1#--}
        value[${b//-/_}]=$2
        shift 2 ;;
    --lfo) lfo=${2:?--lfo needs a rate in Hz}; shift 2 ;;
    --connect) connect_to=${2:?--connect needs a JACK port}; shift 2 ;;
    -h | --help) echo "$usage"; exit 0 ;;
    *) echo "first_patch.sh: unknown option '$1'" >&2; echo "$usage" >&2; exit 2 ;;
    esac
done

span_map=http://velmor.org/plugins/velmor/span_map
interpolator=http://drobilla.net/plugins/blop/interpolator
triangle=http://drobilla.net/plugins/blop/triangle
# Never a server of our own: a client that starts one hides that none ran.
export JACK_NO_START_SERVER=1

missing() {
    echo "first_patch.sh: $1; install it with: sudo apt-get install $2" >&2
    exit 1
}
for tool in jalv jack_lsp jack_connect; do
    command -v "$tool" >/dev/null ||
        missing "$tool is not installed" "jalv blop-lv2 jackd2 (Debian 12) or jack-example-tools (Debian 13)"
done
# bundle NAME: found where hosts look for bundles.
bundle() {
    local d
    IFS=: read -ra dirs <<<"${LV2_PATH:-$HOME/.lv2:/usr/local/lib/lv2:/usr/lib/lv2}"
    for d in "${dirs[@]}"; do
        [ -d "$d/$1" ] && return 0
    done
    return 1
}
bundle blop.lv2 || missing "blop-lv2, the bounds' and the LFO's source, is not installed" blop-lv2
bundle span_map.lv2 || { echo "first_patch.sh: span_map is not installed: see the README's Download" >&2; exit 1; }
jack_lsp >/dev/null 2>&1 || {
    echo "first_patch.sh: no JACK server is running: start jackd (or qjackctl), or run this under pw-jack where PipeWire serves JACK" >&2
    exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/span_map_first_patch.XXXXXX")
pids=()
stop_all() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 0' INT TERM HUP

# start NAME INPUT URI ARGS...: one jalv, its log in the work directory. A
# bound's reads its commands from a FIFO held open here; the others ignore
# input.
start() {
    local name=$1 input=$2 uri=$3
    shift 3
    TMPDIR=$work jalv -x -n "$name" "$@" "$uri" <"$input" >"$work/$name.log" 2>&1 &
    pids+=($!)
}
declare -A command_fd
for b in "${bounds[@]}"; do
    mkfifo "$work/$b"
    exec {fd}<>"$work/$b"
    command_fd[$b]=$fd
    start "span_map_$b" "$work/$b" "$interpolator" -c "in=${value[$b]}"
done
start span_map_lfo /dev/null "$triangle" -i -c "freq=$lfo"
start span_map /dev/null "$span_map" -i

# Every client's ports, within 20 s, asked of one jack_lsp at a time; a
# client that never comes says why.
for _ in $(seq 100); do
    ports=$(jack_lsp 2>/dev/null) absent=
    for name in "${bounds[@]/#/span_map_}" span_map_lfo span_map; do
        grep -q "^$name:" <<<"$ports" || { absent=$name; break; }
    done
    [ -n "$absent" ] || break
    sleep 0.2
done
if [ -n "$absent" ]; then
    echo "first_patch.sh: $absent did not start: $(tail -n 1 "$work/$absent.log")" >&2
    exit 1
fi
# patch FROM TO, within 20 s: a client's ports are listed before it is
# active, and JACK connects only active clients' ports.
patch() {
    local error
    for _ in $(seq 100); do
        error=$(jack_connect "$1" "$2" 2>&1) && return 0
        jack_lsp -c "$2" 2>/dev/null | grep -qxF "   $1" && return 0
        sleep 0.2
    done
    echo "first_patch.sh: cannot connect $1 to $2: $error" >&2
    exit 1
}
for b in "${bounds[@]}"; do
    patch "span_map_$b:out" "span_map:$b"
done
patch span_map_lfo:out span_map:input
[ -z "$connect_to" ] || patch span_map:output "$connect_to"

echo "span_map runs: the LFO (${lfo} Hz, -1 to 1) mapped from ${value[in_min]}..${value[in_max]}" \
    "onto ${value[out_min]}..${value[out_max]}; its output is span_map:output${connect_to:+, sent to $connect_to}."
echo "Type a bound and a value to move it (in_min, in_max, out_min, out_max), Ctrl-C to stop."
input_open=yes
while :; do
    for pid in "${pids[@]}"; do
        kill -0 "$pid" 2>/dev/null || { echo "first_patch.sh: a client stopped; stopping the rest" >&2; exit 1; }
    done
    if [ $input_open = yes ]; then
        line=
        if read -r -t 1 line; then
            read -r b v <<<"$line" || true
            if [ -n "${command_fd[$b]:-}" ] && [ -n "${v:-}" ]; then
                echo "in = $v" >&"${command_fd[$b]}"
            elif [ -n "$line" ]; then
                echo "first_patch.sh: type a bound and a value, as \"in_max 2\"" >&2
            fi
        elif [ $? -le 128 ]; then
            input_open=no # end of input: run on until stopped
        fi
    else
        sleep 1
    fi
done
