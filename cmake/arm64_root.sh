#!/usr/bin/env bash
# Fills ROOT with Debian's own arm64 builds of the libraries and tools that
# the AArch64 tests link and run against, from this machine's apt sources,
# leaving its dpkg architectures, package lists and installed packages as they
# were: apt runs with state and cache of its own under ROOT.apt and only
# downloads, and dpkg-deb -x unpacks. The downloads stay there, so a second
# run needs no network.
# Usage: arm64_root.sh ROOT
set -euo pipefail
root=$1
packages=(libc6 libstdc++6 libgcc-s1 liblilv-dev lilv-utils libsndfile1-dev)
apt_dir=$root.apt
stamp=$root/.packages
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "${packages[*]}" ]; then
    exit 0
fi
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
: >"$apt_dir/status"
apt=(apt-get -q -o Dir::State="$apt_dir" -o Dir::State::Lists="$apt_dir/lists"
    -o Dir::State::status="$apt_dir/status" -o Dir::Cache="$apt_dir/cache"
    -o APT::Architecture=arm64 -o APT::Architectures=arm64 -o Debug::NoLocking=1
    -o APT::Sandbox::User="$(id -un)")
if ! ls "$apt_dir"/cache/archives/*.deb >/dev/null 2>&1; then
    "${apt[@]}" update >"$apt_dir/update.log" 2>&1 || { cat "$apt_dir/update.log"; exit 1; }
fi
"${apt[@]}" -y --download-only --no-install-recommends install "${packages[@]}" \
    >"$apt_dir/download.log" 2>&1 || { cat "$apt_dir/download.log"; exit 1; }
rm -rf "$root"
mkdir -p "$root"
for deb in "$apt_dir"/cache/archives/*.deb; do
    dpkg-deb -x "$deb" "$root"
done
echo "${packages[*]}" >"$stamp"
