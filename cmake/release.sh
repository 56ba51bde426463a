#!/usr/bin/env bash
# Makes the release files in DIST: for x86-64, AArch64 and 32-bit ARM
# (armhf) the Debian packages that dpkg-buildpackage builds from debian/
# (the plugin, the renderer and the debug symbols of each), an archive of
# the packaged bundle, a build record and SHA256SUMS. Every byte follows
# from the sources and the date of debian/changelog's last entry.
# lintian --pedantic must report no error and no warning.
# ROOTS holds root-ARCH for each but the machine's own, filled by
# cmake/debian_root.sh with Debian's own lilv and libsndfile for ARCH,
# which are not installed: a cross build finds them through a pkg-config
# for the root, as Debian's own cross builds do through TRIPLET-pkg-config.
# Usage: release.sh DIST WORK ROOTS
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dist=$1 work=$2 roots=$3
version=$(sed -n 's/^project(span_map VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
debian_version=$(dpkg-parsechangelog -l "$root/debian/changelog" -SVersion)
[ "${debian_version%-*}" = "$version" ] ||
    { echo "release: debian/changelog is at $debian_version, CMakeLists.txt at $version" >&2; exit 1; }
export SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$root/debian/changelog" -STimestamp)
export TZ=UTC LC_ALL=C.UTF-8
umask 022
rm -rf "$dist" "$work"
mkdir -p "$dist" "$work"
dist=$(cd "$dist" && pwd)
work=$(cd "$work" && pwd)
roots=$(cd "$roots" && pwd)

# source_tree ARCH: the checkout's files, as git lists them, in a tree of their
# own, where dpkg-buildpackage writes its build and, beside it, its packages.
# Their times are the release's, as those of every file built later are.
source_tree() {
    local tree=$work/$1/span-map-$version
    mkdir -p "$tree"
    (cd "$root" && git ls-files -z -co --exclude-standard | tar --null -T - -cf -) | tar -xf - -C "$tree"
    find "$tree" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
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
# blanks escaped as pkg-config's output must have them (pkgconf mangles a
# PKG_CONFIG_SYSROOT_DIR that holds one).
cross_pkg_config() {
    local debian_root=$roots/root-$1
    mkdir -p "$work/bin-$1"
    cat >"$work/bin-$1/$2-pkg-config" <<EOF
#!/bin/sh
PKG_CONFIG_LIBDIR=$(printf %q "$3/pkgconfig:$debian_root/usr/share/pkgconfig") \\
    exec pkg-config $(printf %q "--define-variable=prefix=${debian_root// /\\ }/usr") "\$@"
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
            DEB_CXXFLAGS_APPEND="'-ffile-prefix-map=$roots/root-$arch=' '-ffile-prefix-map=$physical='" \
            SPAN_MAP_CONFIGURE="'-DPKG_CONFIG_EXECUTABLE=$(cross_pkg_config "$arch" "$2" "$libdir")'" \
            SPAN_MAP_SHLIBDEPS="'-S$work/libraries-$arch'" \
            DEB_LDFLAGS_APPEND="'-Wl,-rpath-link,$libdir'" \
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
    cp "$root/README.md" "$root/LICENSE" "$tree/span_map.lv2/"
    cp -r "$root/docs" "$tree/span_map.lv2/"
    pack "$tree" "$dist/span_map-$version-linux-$2.tar.gz"
}

# release ARCH TRIPLET NAME LABEL: the release files of Debian architecture ARCH.
release() {
    echo "==> $4"
    packages "$1" "$2"
    archive "$1" "$3"
}

release amd64 x86_64-linux-gnu x86_64 x86-64
release arm64 aarch64-linux-gnu aarch64 AArch64
release armhf arm-linux-gnueabihf armhf "32-bit ARM (armhf)"

echo "==> lintian"
# lintian leaves its caches behind in TMPDIR.
mkdir -p "$work/tmp"
TMPDIR=$work/tmp lintian --pedantic --tag-display-limit 0 "$dist"/*.deb | tee "$work/lintian.txt"
if grep -q '^[EW]: ' "$work/lintian.txt"; then
    echo "release: lintian reports errors or warnings" >&2
    exit 1
fi

. "$root/cmake/build_record.sh"
build_record >"$dist/span_map-$version.build-record"
(cd "$dist" && sha256sum -- *.tar.gz *.deb *.build-record >SHA256SUMS)
echo "==> $dist"
(cd "$dist" && ls -l --time-style=+ -- * | awk '{print $5, $NF}' && cat SHA256SUMS)
