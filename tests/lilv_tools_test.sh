#!/usr/bin/env bash
# lv2ls lists the plugin and lv2info describes its six ports, run as a user
# runs them (under an emulator for another architecture).
# Usage: lilv_tools_test.sh BINDIR LV2_PATH URI [RUNNER...]
set -euo pipefail
bin=$1 path=$2 uri=$3
shift 3
export LV2_PATH=$path
listed=$("$@" "$bin/lv2ls")
echo "$listed" | grep -qxF "$uri" || { echo "lv2ls listed: $listed" >&2; exit 1; }
info=$("$@" "$bin/lv2info" "$uri")
echo "$info" | grep -q 'Name: *Span Map' || { echo "$info" >&2; exit 1; }
# lilv gives the bundle as a URI: percent-encoded.
bundle=$(printf '%s' "${path%%:*}" | sed 's/%/%25/g; s/ /%20/g')
echo "$info" | grep -qF "Bundle:            file://$bundle/span_map.lv2/" ||
    { echo "not the bundle in ${path%%:*}: $info" >&2; exit 1; }
symbols=$(echo "$info" | awk '/Symbol:/ {printf "%s ", $2}')
[ "$symbols" = "in_min in_max out_min out_max input output " ] ||
    { echo "lv2info ports: $symbols" >&2; exit 1; }
[ "$(echo "$info" | grep -c 'lv2core#CVPort')" -eq 6 ] || { echo "$info" >&2; exit 1; }
echo "$bin/lv2ls and lv2info${1:+ under $1} see $uri and its six CV ports"
