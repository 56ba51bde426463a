#!/usr/bin/env bash
# Fetches Debian CODENAME's package index for architecture ARCH into DIR, an
# apt state of its own, from the archive this machine's own release comes
# from, so that a package's Depends can be tried against that release with
# the apt that private_apt DIR ARCH (cmake/debian/private_apt.sh) sets.
# If the index cannot be had, the one line that says why goes to stderr and
# to DIR/failed.
# Usage: debian_index.sh CODENAME ARCH DIR
set -euo pipefail
codename=$1 arch=$2 dir=$3
. "$(dirname "$0")/private_apt.sh"
mkdir -p "$dir"
rm -f "$dir/failed"
if ! uri=$(own_archive 2>&1); then
    echo "$uri" | tee "$dir/failed" >&2
    exit 1
fi
echo "deb $uri $codename main" >"$dir/sources.list"
private_apt "$dir" "$arch"
# Offline, an index fetched before serves.
if ! "${apt[@]}" update >"$dir/update.log" 2>&1 || ! ls "$dir"/lists/*_Packages* >/dev/null 2>&1; then
    (apt_failed "$dir/update.log") 2>"$dir/failed" || true
    cat "$dir/failed" >&2
    exit 1
fi
