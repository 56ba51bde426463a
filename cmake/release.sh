#!/usr/bin/env bash
# Makes the release files in DIST: for x86-64, AArch64 and 32-bit ARM
# (armhf) an archive of the bundle and a Debian package of the bundle and
# the renderer, then SHA256SUMS. Every byte follows from the sources and the
# last commit's time: fixed timestamps, owners and file order, no build
# paths, stripped objects. lintian must report no error and no warning.
# ROOTS holds root-ARCH for each but the machine's own, filled by
# cmake/debian_root.sh with Debian's own lilv and libsndfile for ARCH.
# Usage: release.sh DIST WORK ROOTS
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dist=$1 work=$2 roots=$3
version=$(sed -n 's/^project(span_map VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
package=span-map-lv2
copyright=$(sed -n 's/^Copyright (c) //p' "$root/LICENSE")
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct)}
export TZ=UTC LC_ALL=C.UTF-8
umask 022
rm -rf "$dist" "$work"
mkdir -p "$dist" "$work"
dist=$(cd "$dist" && pwd)
work=$(cd "$work" && pwd)
roots=$(cd "$roots" && pwd)

# build ARCH [cmake args...]: the plugin and the renderer with Debian's
# build flags for ARCH (less -g), installed under /usr into WORK/stage-ARCH.
# The flags go in through the environment, so that a toolchain file's own
# flags stay. No build RPATH: removing it at install would leave bytes
# behind that depend on the build's paths.
build() {
    local arch=$1 dir=$work/build-$1 stage=$work/stage-$1
    shift
    local flags
    flags="$(DEB_HOST_ARCH=$arch dpkg-buildflags --get CPPFLAGS)"
    flags+=" $(DEB_HOST_ARCH=$arch dpkg-buildflags --get CXXFLAGS | sed 's/\(^\| \)-g\( \|$\)/ /')"
    # Quoted for the shell that runs each compile: the path may hold blanks.
    (cd "$root" && CXXFLAGS="$flags '-ffile-prefix-map=$work=.'" \
        LDFLAGS="$(DEB_HOST_ARCH=$arch dpkg-buildflags --get LDFLAGS) -Wl,-z,now" \
        cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DSPAN_MAP_RENDERER=ON -DCMAKE_INSTALL_PREFIX=/usr -DSPAN_MAP_LV2DIR=lib/lv2 \
        -DCMAKE_SKIP_RPATH=ON "$@" >"$dir.configure.log" 2>&1) ||
        { cat "$dir.configure.log"; return 1; }
    cmake --build "$dir" -j "$(nproc)" >"$dir.build.log" 2>&1 || { cat "$dir.build.log"; return 1; }
    DESTDIR=$stage cmake --install "$dir" >/dev/null
}

# strip_objects STAGE STRIP: as Debian's packaging does.
strip_objects() {
    "$2" --remove-section=.comment --remove-section=.note --strip-unneeded \
        "$1/usr/lib/lv2/span_map.lv2/span_map.so"
    "$2" --remove-section=.comment --remove-section=.note "$1/usr/bin/span_map_render"
}

# pack DIR OUT.tar.gz: DIR's contents, byte for byte the same every time.
pack() {
    find "$1" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
    tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
        --format=gnu -C "$1" -cf - . | gzip -9n >"$2"
}

# archive ARCH NAME: the bundle with the README, the handbook it links to
# and the licence inside it, ready to unpack into an LV2 directory.
archive() {
    local tree=$work/archive-$1
    mkdir -p "$tree"
    cp -r "$work/stage-$1/usr/lib/lv2/span_map.lv2" "$tree/"
    cp "$root/README.md" "$root/LICENSE" "$tree/span_map.lv2/"
    cp -r "$root/docs" "$tree/span_map.lv2/"
    pack "$tree" "$dist/span_map-$version-linux-$2.tar.gz"
}

copyright_file() {
    cat <<EOF
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: span_map
Upstream-Contact: ${copyright#* }
Source: http://velmor.org/span_map

Files: *
Copyright: $copyright
License: ISC
EOF
    sed -n '/^Permission/,$p' "$root/LICENSE" | sed 's/^$/./; s/^/ /'
}

changelog_file() {
    cat <<EOF
$package ($version) unstable; urgency=medium

  * Release $version.

 -- ${copyright#* }  $(date -u -d "@$SOURCE_DATE_EPOCH" -R)
EOF
}

# deb ARCH [dpkg-shlibdeps args...]: the Debian package of WORK/stage-ARCH.
deb() {
    local arch=$1 top=$work/deb-$1
    shift
    local tree=$top/debian/$package
    mkdir -p "$tree/DEBIAN" "$tree/usr/share/doc/$package"
    cp -r "$work/stage-$arch/usr" "$tree/"
    gzip -9n "$tree/usr/share/man/man1/span_map_render.1"
    copyright_file >"$tree/usr/share/doc/$package/copyright"
    changelog_file | gzip -9n >"$tree/usr/share/doc/$package/changelog.gz"
    find "$tree" -type d -exec chmod 0755 {} +
    find "$tree" -type f -exec chmod 0644 {} +
    chmod 0755 "$tree/usr/bin/span_map_render"
    printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$package" "$package" >"$top/debian/control"
    local depends
    depends=$(cd "$top" && DEB_HOST_ARCH=$arch dpkg-shlibdeps -O "$@" \
        -e"debian/$package/usr/bin/span_map_render" \
        -e"debian/$package/usr/lib/lv2/span_map.lv2/span_map.so" | sed -n 's/^shlibs:Depends=//p')
    cat >"$tree/DEBIAN/control" <<EOF
Package: $package
Version: $version
Architecture: $arch
Maintainer: ${copyright#* }
Installed-Size: $(du -sk --exclude=DEBIAN "$tree" | cut -f1)
Depends: $depends
Section: sound
Priority: optional
Homepage: http://velmor.org/span_map
Description: LV2 plugin that maps a signal from one range onto another
 span_map maps a signal linearly from one value range onto another, sample
 by sample. All four range bounds are CV signals of their own, read at every
 sample, so a host can modulate the ranges at audio rate. Nothing is
 clamped, and the arithmetic is the same on every CPU, bit for bit.
 .
 The package holds the LV2 bundle, for hosts with CV ports such as jalv,
 Carla and Ingen, and span_map_render, which renders sound files through the
 plugin.
EOF
    (cd "$tree" && find usr -type f | sort | xargs md5sum) >"$tree/DEBIAN/md5sums"
    chmod 0644 "$tree/DEBIAN/md5sums"
    find "$tree" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
    dpkg-deb --root-owner-group -Zxz --build "$tree" "$dist/${package}_${version}_$arch.deb" >/dev/null
}

# libraries ARCH DIR: DIR as dpkg-shlibdeps takes a package build tree
# (-S), for the root of Debian's own ARCH libraries, which are not installed
# here: the root's usr and lib, and the symbols and shlibs files of every package in
# it. The symbols files give each library the oldest version that has the
# symbols used, as for the machine's own installed libraries; shlibs alone
# would ask for the root's own versions, which an older release lacks.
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

# release ARCH TRIPLET NAME LABEL: the release files of Debian architecture
# ARCH. Built with the machine's own compiler where that is its processor;
# elsewhere with TRIPLET's cross compiler against the root of Debian's own
# ARCH libraries.
release() {
    local arch=$1 triplet=$2 debian_root=$roots/root-$1
    echo "==> $4"
    if [ "$arch" = "$(dpkg --print-architecture)" ]; then
        build "$arch"
        strip_objects "$work/stage-$arch" strip
        archive "$arch" "$3"
        deb "$arch"
        return
    fi
    build "$arch" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$triplet.cmake" \
        -DSPAN_MAP_DEBIAN_ROOT="$debian_root"
    strip_objects "$work/stage-$arch" "$triplet-strip"
    archive "$arch" "$3"
    libraries "$arch" "$work/libraries-$arch"
    deb "$arch" -S"$work/libraries-$arch"
}

release amd64 x86_64-linux-gnu x86_64 x86-64
release arm64 aarch64-linux-gnu aarch64 AArch64
release armhf arm-linux-gnueabihf armhf "32-bit ARM (armhf)"

echo "==> lintian"
# lintian leaves its caches behind in TMPDIR.
mkdir -p "$work/tmp"
TMPDIR=$work/tmp lintian --tag-display-limit 0 "$dist"/*.deb | tee "$work/lintian.txt"
if grep -q '^[EW]: ' "$work/lintian.txt"; then
    echo "release: lintian reports errors or warnings" >&2
    exit 1
fi

# owners COMPILER: the packages, with their exact versions, of the compiler,
# the tools it runs and the C and C++ runtimes it links against.
owners() {
    local files=("$(readlink -f "$(command -v "$1")")") f
    for f in cc1plus as ld collect2; do
        f=$("$1" -print-prog-name=$f)
        case $f in /*) ;; *) f=$(command -v "$f") ;; esac
        files+=("$(readlink -f "$f")")
    done
    for f in libstdc++.so libgcc.a libc.so crt1.o; do
        files+=("$(realpath -s "$("$1" -print-file-name=$f)")")
    done
    { dpkg -S "${files[@]}" 2>/dev/null || true; } | sed 's/: .*//; s/, /\n/g'
}

# build_record: the machine and the exact versions that made these bytes,
# after Debian's .buildinfo: the compilers and tools here, and the Debian
# packages of each root the cross builds linked against.
build_record() {
    local machine=$(dpkg --print-architecture) arch triplet deb
    printf 'Format: 1.0\nSource: %s\nBinary: %s\nArchitecture: amd64 arm64 armhf\nVersion: %s\n' \
        "$package" "$package" "$version"
    echo "Checksums-Sha256:"
    (cd "$dist" && for f in *.tar.gz *.deb; do echo " $(sha256sum "$f" | cut -d' ' -f1) $(stat -c %s "$f") $f"; done)
    echo "Build-Origin: $(. /etc/os-release && echo "$PRETTY_NAME")"
    echo "Build-Architecture: $machine"
    echo "Build-Date: $(date -u -d "@$SOURCE_DATE_EPOCH" -R)"
    echo "Installed-Build-Depends:"
    { owners g++
      for triplet in aarch64-linux-gnu arm-linux-gnueabihf x86_64-linux-gnu; do
          ! command -v "$triplet-g++" >/dev/null || owners "$triplet-g++"
      done
      dpkg -S "$(readlink -f "$(command -v cmake)")" "$(readlink -f "$(command -v make)")" \
          "$(readlink -f "$(command -v pkg-config)")" /usr/include/lv2/core/lv2.h \
          /usr/bin/dpkg-deb /usr/bin/dpkg-shlibdeps 2>/dev/null | sed 's/: .*//' || true
      echo liblilv-dev libsndfile1-dev; } | tr ' ' '\n' | sort -u |
        xargs dpkg-query -W -f='${binary:Package} (= ${Version})\n' | sed 's/^/ /; $!s/$/,/'
    for arch in arm64 armhf amd64; do
        [ "$arch" != "$machine" ] || continue
        echo "Root-$arch:"
        for deb in "$roots/root-$arch.apt"/cache/archives/*.deb; do
            dpkg-deb -f "$deb" Package Version | paste -sd' ' | awk -v a="$arch" '{print " " $2 ":" a " (= " $4 ")"}'
        done | sort | sed '$!s/$/,/'
    done
}

build_record >"$dist/${package}_$version.buildinfo"
(cd "$dist" && sha256sum -- *.tar.gz *.deb *.buildinfo >SHA256SUMS)
echo "==> $dist"
(cd "$dist" && ls -l --time-style=+ -- * | awk '{print $5, $NF}' && cat SHA256SUMS)
