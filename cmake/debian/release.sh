#!/usr/bin/env bash
# Makes the release files in DIST, from the committed tree alone: the
# upstream tarball (without debian/), the Debian source package made from it
# and, built from that source package by dpkg-buildpackage for x86-64,
# AArch64 and 32-bit ARM (armhf), the Debian packages (the plugin, the
# renderer and the debug symbols of each), an archive of each packaged
# bundle, a build record and SHA256SUMS. Every byte follows from the commit
# and the date of debian/changelog's last entry, wherever the checkout and
# WORK lie. lintian must report no tag on the source package and the
# .changes files but those that only a maintainer can clear
# (lintian_refused.sh).
# ROOTS holds root-ARCH for each but the machine's own, filled by
# cmake/debian/debian_root.sh with Debian's own lilv and libsndfile for ARCH,
# which are not installed: a cross build finds them through a pkg-config
# for the root, as Debian's own cross builds do through TRIPLET-pkg-config.
# Usage: release.sh DIST WORK ROOTS
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dist=$1 work=$2 roots=$3
# The release is of the commit: what the work tree adds is not in it.
git() { command git -C "$root" -c core.quotepath=off -c tar.umask=022 "$@"; }
committed() { git show "HEAD:$1"; }
version=$(committed CMakeLists.txt | sed -n 's/^project(span_map VERSION \([0-9.]*\).*/\1/p')
debian_version=$(committed debian/changelog | dpkg-parsechangelog -l - -SVersion)
[ "${debian_version%-*}" = "$version" ] ||
    { echo "release: debian/changelog is at $debian_version, CMakeLists.txt at $version" >&2; exit 1; }
[ -z "$(git status --porcelain --untracked-files=no)" ] ||
    echo "release: the release is of HEAD; the uncommitted changes are not in it" >&2
export SOURCE_DATE_EPOCH=$(committed debian/changelog | dpkg-parsechangelog -l - -STimestamp)
export TZ=UTC LC_ALL=C.UTF-8
umask 022
rm -rf "$dist" "$work"
mkdir -p "$dist" "$work"
dist=$(cd "$dist" && pwd)
work=$(cd "$work" && pwd)
roots=$(cd "$roots" && pwd)
orig=span-map_$version.orig.tar.xz
dsc=span-map_$debian_version.dsc
# The source package's tree, unpacked from the upstream tarball.
source=$work/source/span-map-$version

# q WORD: WORD quoted for the shells that run each build step, whatever
# blanks and quotes its path holds.
q() {
    printf %q "$1"
}

# source_package: the upstream tarball, the commit less debian/, and the
# Debian source package made from it with the commit's debian/, into DIST.
# git archive gives every file the commit's time and fixed modes.
source_package() {
    git archive --format=tar --prefix="span-map-$version/" HEAD -- . ':(exclude)debian' |
        xz -6 -T1 -c >"$dist/$orig"
    mkdir -p "$work/source"
    tar -xJf "$dist/$orig" -C "$work/source"
    git archive --format=tar HEAD -- debian | tar -xf - -C "$source"
    cp "$dist/$orig" "$work/source/"
    (cd "$work/source" && dpkg-source -b "span-map-$version" &&
        cd "span-map-$version" && dpkg-genchanges -S -O"../span-map_${debian_version}_source.changes") \
        >"$work/source.log" 2>&1 ||
        { cat "$work/source.log"; return 1; }
    cp "$work/source/$dsc" "$work/source/span-map_$debian_version.debian.tar.xz" "$dist/"
}

# source_tree ARCH: the source package unpacked, as a user unpacks it, where
# dpkg-buildpackage writes its build and, beside it, its packages.
source_tree() {
    local tree=$work/$1/span-map-$version
    mkdir -p "$work/$1"
    dpkg-source -x "$dist/$dsc" "$tree" >"$work/$1-unpack.log" 2>&1 ||
        { cat "$work/$1-unpack.log" >&2; return 1; }
    echo "$tree"
}

# libraries ARCH DIR: DIR as dpkg-shlibdeps takes a package build tree
# (-S), for the root of Debian's own ARCH libraries: the root's usr and lib,
# and the symbols and shlibs files of every package in it. The symbols files
# give each library the oldest version that has the symbols used, as for
# the machine's own installed libraries; shlibs alone would ask for the
# root's own versions, which an older release lacks.
libraries() {
    local deb member dir
    mkdir -p "$2/DEBIAN"
    for dir in usr lib; do
        [ ! -e "$roots/root-$1/$dir" ] || ln -sfn "$roots/root-$1/$dir" "$2/$dir"
    done
    for member in symbols shlibs; do
        for deb in "$roots/root-$1.apt"/cache/archives/*.deb; do
            dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./$member 2>/dev/null || true
        done >"$2/DEBIAN/$member"
    done
}

# cross_pkg_config ARCH TRIPLET LIBDIR: a TRIPLET-pkg-config for the root of
# ARCH, whose libraries are in LIBDIR, each .pc file's prefix moved into it,
# blanks, quotes and the like escaped as pkg-config's output must have them
# for CMake, which splits it as a shell would (pkgconf mangles a
# PKG_CONFIG_SYSROOT_DIR that holds a blank).
cross_pkg_config() {
    local debian_root=$roots/root-$1
    mkdir -p "$work/bin-$1"
    cat >"$work/bin-$1/$2-pkg-config" <<EOF
#!/bin/sh
PKG_CONFIG_LIBDIR=$(q "$3/pkgconfig:$debian_root/usr/share/pkgconfig") \\
    exec pkg-config $(q "--define-variable=prefix=$(q "$debian_root")/usr") "\$@"
EOF
    chmod +x "$work/bin-$1/$2-pkg-config"
    echo "$work/bin-$1/$2-pkg-config"
}

# packages ARCH TRIPLET: dpkg-buildpackage's packages for ARCH, into DIST.
# Natively with the machine's compiler and its installed build
# dependencies; for another architecture with TRIPLET's cross compiler
# against its root, whose libraries the linker and dpkg-shlibdeps are shown.
packages() {
    local arch=$1 tree
    tree=$(source_tree "$arch")
    if [ "$arch" = "$(dpkg --print-architecture)" ]; then
        (cd "$tree" && dpkg-buildpackage -us -uc -b) >"$work/$arch.log" 2>&1 ||
            { cat "$work/$arch.log"; return 1; }
    else
        local libdir=$roots/root-$arch/usr/lib/$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
        libraries "$arch" "$work/libraries-$arch"
        # Quoted for the shells that run each step: the paths may hold blanks.
        # The root's headers are named in the debug information as a native
        # build names them, wherever the root lies and by whatever path: the
        # compiler names system headers by their path with no links in it.
        local physical
        physical=$(cd "$roots/root-$arch" && pwd -P)
        (cd "$tree" &&
            DEB_CXXFLAGS_APPEND="$(q "-ffile-prefix-map=$roots/root-$arch=") $(q "-ffile-prefix-map=$physical=")" \
            SPAN_MAP_CONFIGURE=$(q "-DPKG_CONFIG_EXECUTABLE=$(cross_pkg_config "$arch" "$2" "$libdir")") \
            SPAN_MAP_SHLIBDEPS=$(q "-S$work/libraries-$arch") \
            DEB_LDFLAGS_APPEND=$(q "-Wl,-rpath-link,$libdir") \
            CC=$2-gcc CXX=$2-g++ dpkg-buildpackage -us -uc -b -d -a"$arch" -Pcross,nocheck) >"$work/$arch.log" 2>&1 ||
            { cat "$work/$arch.log"; return 1; }
    fi
    cp "$work/$arch"/*.deb "$dist/"
}

# pack DIR OUT.tar.gz: DIR's contents, byte for byte the same every time.
pack() {
    find "$1" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
    tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
        --format=gnu -C "$1" -cf - . | gzip -9n >"$2"
}

# archive ARCH NAME: the packaged bundle with the README, the handbook it
# links to and the licence inside it, ready to unpack into an LV2 directory.
archive() {
    local tree=$work/archive-$1
    mkdir -p "$tree" "$work/unpacked-$1"
    dpkg-deb -x "$dist/span-map-lv2_${debian_version}_$1.deb" "$work/unpacked-$1"
    cp -r "$work/unpacked-$1/usr/lib/lv2/span_map.lv2" "$tree/"
    cp "$source/README.md" "$source/LICENSE" "$tree/span_map.lv2/"
    cp -r "$source/docs" "$source/examples" "$tree/span_map.lv2/"
    pack "$tree" "$dist/span_map-$version-linux-$2.tar.gz"
}

# release ARCH TRIPLET NAME LABEL: the release files of Debian architecture ARCH.
release() {
    echo "==> $4"
    packages "$1" "$2"
    archive "$1" "$3"
}

source_package
release amd64 x86_64-linux-gnu x86_64 x86-64
release arm64 aarch64-linux-gnu aarch64 AArch64
release armhf arm-linux-gnueabihf armhf "32-bit ARM (armhf)"

echo "==> lintian on the source package and each .changes"
# lintian leaves its caches behind in TMPDIR.
mkdir -p "$work/tmp"
TMPDIR=$work/tmp lintian -EIL +pedantic --tag-display-limit 0 "$work"/source/*.changes "$work"/*/*.changes |
    tee "$work/lintian.txt"
refused=$("$root/cmake/debian/lintian_refused.sh" "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")" \
    <"$work/lintian.txt")
[ -z "$refused" ] ||
    { echo "release: lintian reports tags that must not stay: $(tr '\n' ' ' <<<"$refused")" >&2; exit 1; }

# Every file of the release, as the build record and SHA256SUMS list them.
mapfile -t files < <(cd "$dist" && printf '%s\n' *.orig.tar.xz *.dsc *.debian.tar.xz *.tar.gz *.deb)
. "$root/cmake/debian/build_record.sh"
build_record >"$dist/span_map-$version.build-record"
(cd "$dist" && sha256sum -- "${files[@]}" *.build-record >SHA256SUMS)
echo "==> $dist"
(cd "$dist" && ls -l --time-style=+ -- * | awk '{print $5, $NF}' && cat SHA256SUMS)
