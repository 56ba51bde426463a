#!/usr/bin/env bash
# ./run demo from a checkout at a path of blanks and shell characters,
# reached through a link, as a user's may be: it builds, installs, finds the
# plugin, renders and draws.
# Usage: any_path_test.sh SOURCE WORK
set -euo pipefail
source=$1 work=$2
fail() {
    echo "any_path_test: $*" >&2
    exit 1
}
if ! git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
    echo "any_path_test: Skipped"
    echo "the source is not a git checkout, whose files this copies"
    exit 77
fi
# WORK goes first, whole: only a directory of the suite's own.
[ "$(basename "$work")" = any-path ] || fail "WORK must be a directory named any-path, not '$work'"
rm -rf --one-file-system "$work"
checkout="$work/my plugins & 'sounds' (live)/span_map"
mkdir -p "$checkout"
ln -s "my plugins & 'sounds' (live)" "$work/link"
(cd "$source" && git ls-files -z -co --exclude-standard | tar --null -T - -cf -) | tar -xf - -C "$checkout"
"$work/link/span_map/run" demo >"$work/demo.log" 2>&1 || { tail -n 30 "$work/demo.log"; fail "./run demo failed"; }
for f in output.wav demo.png; do
    [ -s "$checkout/build-run/demo/demo/$f" ] || fail "./run demo made no $f"
done
grep -q 'http://' "$work/demo.log" || fail "./run demo found no plugin"
echo "./run demo from '$checkout', through a link: built, found the plugin, rendered and drew"
rm -rf --one-file-system "$checkout/build-run"
