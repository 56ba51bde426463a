#!/usr/bin/env bash
# Fills ROOT with Debian's own builds, for architecture ARCH (arm64, armhf,
# amd64, ...), of the named packages and all they depend on: the libraries
# and tools that a cross build links and runs its tests against. It uses this
# machine's apt sources and leaves its dpkg architectures, package lists and
# installed packages as they were: apt runs with state and cache of its own
# under ROOT.apt and only downloads, and dpkg-deb -x unpacks. The downloads
# stay there, so a second run needs no network. If the archive cannot serve
# the root, ROOT is left absent and the one line that says why goes to
# stderr; apt's whole account stays in ROOT.apt.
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
rm -rf "$root" "$root.new"
. "$(dirname "$0")/private_apt.sh"
private_apt "$apt_dir" "$arch"

# A fresh index each time the root changes: an old one may name files the
# archive has since replaced. Offline, the old one serves what was fetched.
"${apt[@]}" update >"$apt_dir/update.log" 2>&1 ||
    ls "$apt_dir"/lists/*_Packages* >/dev/null 2>&1 || apt_failed "$apt_dir/update.log"
"${apt[@]}" -y --download-only --no-install-recommends install "${packages[@]}" \
    >"$apt_dir/download.log" 2>&1 || apt_failed "$apt_dir/download.log"
# Only what the index still names: no older build of a package beside its own.
"${apt[@]}" autoclean >/dev/null 2>&1
mkdir -p "$root.new"
for deb in "$apt_dir"/cache/archives/*.deb; do
    dpkg-deb -x "$deb" "$root.new"
done
# Merged /usr, as every Debian system since 12 has it: Debian 13's packages
# ship nothing in /lib, where the loader is looked up.
for dir in bin sbin lib lib32 lib64 libx32; do
    if [ -d "$root.new/usr/$dir" ] && [ ! -e "$root.new/$dir" ]; then
        ln -s "usr/$dir" "$root.new/$dir"
    fi
done
# An emulator looks paths up inside the root but follows a link as it stands:
# links that name an absolute path must name it within the root.
find "$root.new" -type l | while read -r link; do
    target=$(readlink "$link")
    case $target in
    /*) ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$root.new$target")" "$link" ;;
    esac
done
echo "$arch ${packages[*]}" >"$root.new/.packages"
mv "$root.new" "$root"
