#!/usr/bin/env bash
# The release files as a user gets them.
#   release_test.sh archive TARBALL LILV_TEST [RUNNER...]
#     unpacked into an empty LV2 directory, the bundle is found by lilv and
#     maps correctly: the lilv test passes against it (under RUNNER).
#   release_test.sh packages DIST VERSION LILV_TEST ROOTS
#     each package holds exactly the expected files and control fields, and
#     every object in it and in each archive is for the architecture its
#     name says; the machine's own package, unpacked into a scratch root, is
#     found by lilv, and its renderer renders through its plugin; the other
#     renderers, under qemu in ROOTS/root-ARCH, render the same bytes
#     through their packages' plugins and through their archives'.
#   release_test.sh reproducible DIST DIST2
#     two releases are byte for byte the same, and SHA256SUMS holds.
set -euo pipefail
work=$(mktemp -d)
scratch=()
trap 'rm -rf "$work" "${scratch[@]}"' EXIT
fail() {
    echo "release_test: $*" >&2
    exit 1
}

archive() {
    local tarball=$1 lilv_test=$2
    shift 2
    mkdir "$work/lv2"
    tar -xzf "$tarball" -C "$work/lv2"
    local files
    files=$(cd "$work/lv2" && find . -type f | sort | tr '\n' ' ')
    [ "$files" = "./span_map.lv2/LICENSE ./span_map.lv2/README.md ./span_map.lv2/manifest.ttl ./span_map.lv2/span_map.so ./span_map.lv2/span_map.ttl " ] ||
        fail "$tarball holds: $files"
    LV2_PATH=$work/lv2 "$@" "$lilv_test" --gtest_brief=1 || fail "lilv test failed on $tarball"
    echo "$(basename "$tarball"): found by lilv in an empty LV2 directory, maps correctly"
}

# field DEB NAME: one control field.
field() {
    dpkg-deb -f "$1" "$2"
}

# machine ARCH: the ELF machine of Debian architecture ARCH, as readelf says.
machine() {
    case $1 in
    amd64) echo "Advanced Micro Devices X86-64" ;;
    arm64) echo AArch64 ;;
    armhf) echo ARM ;;
    esac
}

# objects_are ARCH DIR: every ELF object under DIR, and there is one, is for ARCH.
objects_are() {
    local want found=0 f got
    want=$(machine "$1")
    while IFS= read -r f; do
        [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = 177ELF ] || continue
        got=$(readelf -h "$f" | sed -n 's/^ *Machine: *//p')
        [ "$got" = "$want" ] || fail "${f#"$work"/} is for $got, not $1"
        found=$((found + 1))
    done < <(find "$2" -type f)
    [ "$found" -gt 0 ] || fail "no object in ${2#"$work"/}"
}

# deb_as_expected DEB ARCH VERSION: its files and control fields.
deb_as_expected() {
    local deb=$1 arch=$2 version=$3 files depends
    [ -f "$deb" ] || fail "no $deb"
    files=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | tr '\n' ' ')
    [ "$files" = "./usr/bin/span_map_render ./usr/lib/lv2/span_map.lv2/manifest.ttl ./usr/lib/lv2/span_map.lv2/span_map.so ./usr/lib/lv2/span_map.lv2/span_map.ttl ./usr/share/doc/span-map-lv2/changelog.gz ./usr/share/doc/span-map-lv2/copyright ./usr/share/man/man1/span_map_render.1.gz " ] ||
        fail "$deb holds: $files"
    dpkg-deb -c "$deb" | awk '$2 != "root/root" {exit 1}' || fail "$deb: files not owned by root"
    [ "$(field "$deb" Package)" = span-map-lv2 ] || fail "$deb: Package"
    [ "$(field "$deb" Version)" = "$version" ] || fail "$deb: Version"
    [ "$(field "$deb" Architecture)" = "$arch" ] || fail "$deb: Architecture"
    [ -n "$(field "$deb" Maintainer)" ] || fail "$deb: no Maintainer"
    depends=$(field "$deb" Depends)
    for lib in libc6 liblilv-0-0 libsndfile1 libstdc++6; do
        echo "$depends" | grep -q "\(^\|, \)$lib\( \|,\|$\)" || fail "$deb: Depends lacks $lib: $depends"
    done
    echo "$(basename "$deb"): files and control fields as expected; Depends: $depends"
}

# render LV2_PATH OUT [RUNNER...] RENDERER: a short render of constants.
render() {
    local lv2_path=$1 out=$2
    shift 2
    LV2_PATH=$lv2_path "$@" -q -s 0.01 --in-min=-1 --in-max=3 --out-min=200 --out-max=0.7 \
        -i 0.3 -o "$out"
}

packages() {
    local dist=$1 version=$2 lilv_test=$3 roots=$4 arch name deb
    for arch in amd64 arm64 armhf; do
        deb=$dist/span-map-lv2_${version}_$arch.deb
        deb_as_expected "$deb" "$arch" "$version"
        dpkg-deb -x "$deb" "$work/deb-$arch"
        objects_are "$arch" "$work/deb-$arch"
        case $arch in amd64) name=x86_64 ;; arm64) name=aarch64 ;; *) name=$arch ;; esac
        mkdir -p "$work/tar-$arch"
        tar -xzf "$dist/span_map-$version-linux-$name.tar.gz" -C "$work/tar-$arch"
        objects_are "$arch" "$work/tar-$arch"
        echo "span_map-$version-linux-$name.tar.gz and $(basename "$deb"): every object is for $arch"
    done
    # The machine's own package natively, as the reference; the others'
    # renderers under qemu must give the same bytes.
    local host qemu lv2
    host=$(dpkg --print-architecture)
    local root=$work/deb-$host
    LV2_PATH=$root/usr/lib/lv2 "$lilv_test" --gtest_brief=1 || fail "lilv test failed in the package"
    render "$root/usr/lib/lv2" "$work/out.wav" "$root/usr/bin/span_map_render" ||
        fail "the packaged renderer failed"
    echo "span-map-lv2_${version}_$host.deb: unpacked into a scratch root, found by lilv; its renderer renders"
    for arch in amd64 arm64 armhf; do
        [ "$arch" != "$host" ] || continue
        case $arch in amd64) qemu=qemu-x86_64 ;; arm64) qemu=qemu-aarch64 ;; *) qemu=qemu-arm ;; esac
        root=$work/deb-$arch
        # Within another emulator, as in an emulated arm64 system, qemu may
        # not run a 32-bit guest at all: then lilv's own tool fails too.
        if ! "$qemu" -L "$roots/root-$arch" "$roots/root-$arch/usr/bin/lv2ls" >/dev/null 2>"$work/qemu.log"; then
            # The suite's summary lists the line after one ending so.
            echo "release_test: Skipped"
            echo "span-map-lv2_${version}_$arch.deb not rendered: $qemu runs nothing here: $(head -n 1 "$work/qemu.log")"
            continue
        fi
        if ! readable_lv2_dirs "$arch"; then
            echo "release_test: Skipped"
            echo "span-map-lv2_${version}_$arch.deb not rendered: its lilv under $qemu reads directories only on tmpfs, and none is writable here"
            continue
        fi
        render "$lv2/deb" "$work/out-$arch.wav" "$qemu" -L "$roots/root-$arch" \
            "$root/usr/bin/span_map_render" || fail "the $arch renderer failed"
        cmp "$work/out.wav" "$work/out-$arch.wav" || fail "the $arch render differs from $host's"
        render "$lv2/tar" "$work/tar-$arch.wav" "$qemu" -L "$roots/root-$arch" \
            "$root/usr/bin/span_map_render" || fail "the $arch renderer failed on the archive"
        cmp "$work/out.wav" "$work/tar-$arch.wav" || fail "the $arch archive's render differs"
        echo "span-map-lv2_${version}_$arch.deb: its renderer under $qemu renders $host's bytes, through its package's plugin and its archive's"
    done
}

# readable_lv2_dirs ARCH: sets lv2 to a directory with deb/ and tar/, LV2
# directories holding ARCH's bundle from the package and from the archive. A 32-bit
# guest of qemu-user reads no directory on ext4, whose 64-bit positions its
# readdir cannot hold, though it does on a 32-bit or 64-bit kernel of its
# own; so for armhf they are copied to a tmpfs, if one is writable.
readable_lv2_dirs() {
    local dir=$work/lv2-$1 shm
    if [ "$1" = armhf ]; then
        for shm in /dev/shm "${XDG_RUNTIME_DIR:-/nonexistent}"; do
            [ -d "$shm" ] && [ -w "$shm" ] && [ "$(stat -f -c %T "$shm")" = tmpfs ] || continue
            dir=$(mktemp -d -p "$shm" span_map_release_test.XXXXXX) || continue
            scratch+=("$dir")
            break
        done
        [ "$dir" != "$work/lv2-$1" ] || return 1
    fi
    mkdir -p "$dir/deb" "$dir/tar"
    cp -r "$work/deb-$1/usr/lib/lv2/span_map.lv2" "$dir/deb/"
    cp -r "$work/tar-$1/span_map.lv2" "$dir/tar/"
    lv2=$dir
}

reproducible() {
    local f
    for f in "$1"/*; do
        cmp "$f" "$2/$(basename "$f")" || fail "$(basename "$f") differs between two releases"
    done
    (cd "$1" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not hold"
    echo "two releases are byte for byte the same: $(cd "$1" && ls | tr '\n' ' ')"
}

"$@"
