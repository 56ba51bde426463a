#!/usr/bin/env bash
# Fills ROOT with Debian's own builds, for architecture ARCH (arm64, armhf,
# amd64, ...), of the named packages and all they depend on: the libraries
# and tools that a cross build links and runs its tests against. It uses this
# machine's apt sources and leaves its dpkg architectures, package lists and
# installed packages as they were: apt runs with state and cache of its own
# under ROOT.apt and only downloads, and dpkg-deb -x unpacks. The downloads
# stay there, so a second run needs no network.
# Usage: debian_root.sh ARCH ROOT PACKAGE...
set -euo pipefail
arch=$1 root=$2
shift 2
packages=("$@")
apt_dir=$root.apt
stamp=$root/.packages
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$arch ${packages[*]}" ]; then
    exit 0
fi
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
: >"$apt_dir/status"
apt=(apt-get -q -o Dir::State="$apt_dir" -o Dir::State::Lists="$apt_dir/lists"
    -o Dir::State::status="$apt_dir/status" -o Dir::Cache="$apt_dir/cache"
    -o APT::Architecture="$arch" -o APT::Architectures="$arch" -o Debug::NoLocking=1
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
# An emulator looks paths up inside the root but follows a link as it stands:
# links that name an absolute path must name it within the root.
find "$root" -type l | while read -r link; do
    target=$(readlink "$link")
    case $target in
    /*) ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$root$target")" "$link" ;;
    esac
done
echo "$arch ${packages[*]}" >"$stamp"
