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
#     Each object needs no symbol version newer than the oldest release in
#     cmake/debian_releases provides, and each package's Depends can be met
#     from each release's package index in ROOTS/index-CODENAME-ARCH
#     (cmake/debian_index.sh).
#   release_test.sh reproducible DIST DIST2
#     two releases are byte for byte the same, and SHA256SUMS holds.
#   release_test.sh refuses_newer_glibc CXX
#     a renderer that needs strlcpy@GLIBC_2.38 fails the symbol check, named.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../cmake/private_apt.sh"
releases=$(grep -v '^#' "$here/../cmake/debian_releases")
# The oldest release, and the newest symbol versions it provides.
read -r oldest oldest_version _ _ _ limits <<<"$(head -n 1 <<<"$releases")"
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
    local files expected
    files=$(cd "$work/lv2" && find . -type f | sort | tr '\n' ' ')
    expected=$({ printf './span_map.lv2/%s\n' LICENSE README.md manifest.ttl span_map.so span_map.ttl
        (cd "$(dirname "$0")/.." && find docs -type f | sed 's#^#./span_map.lv2/#'); } |
        sort | tr '\n' ' ')
    [ "$files" = "$expected" ] || fail "$tarball holds: $files"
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
        elf "$f" || continue
        got=$(readelf -h "$f" | sed -n 's/^ *Machine: *//p')
        [ "$got" = "$want" ] || fail "${f#"$work"/} is for $got, not $1"
        found=$((found + 1))
    done < <(find "$2" -type f)
    [ "$found" -gt 0 ] || fail "no object in ${2#"$work"/}"
}

# elf FILE: FILE is an ELF object.
elf() {
    [ "$(head -c 4 "$1" | od -An -c | tr -d ' ')" = 177ELF ]
}

# symbols_within DIR: no object under DIR needs a symbol version newer than
# the oldest release provides, as auditwheel checks a manylinux wheel; each
# that does is named, with the symbol.
symbols_within() {
    local f bad=0
    while IFS= read -r f; do
        elf "$f" || continue
        readelf -W --dyn-syms "$f" | awk -v limits="$limits" -v object="${f#"$1"/}" \
            -v release="Debian $oldest_version ($oldest)" '
            # newer(A, B): version A, as 2.38 or 3.4.30, comes after B.
            function newer(a, b,   x, y, i, n) {
                n = split(a, x, "."); if (split(b, y, ".") > n) n = length(y)
                for (i = 1; i <= n; i++) if (x[i] + 0 != y[i] + 0) return x[i] + 0 > y[i] + 0
                return 0
            }
            BEGIN { n = split(limits, l, " "); for (i = 1; i <= n; i++) { split(l[i], p, "_"); most[p[1]] = p[2] } }
            $7 == "UND" && $8 ~ /@/ {
                version = $8; sub(/.*@/, "", version); split(version, p, "_")
                if ((p[1] in most) && newer(p[2], most[p[1]])) {
                    printf "%s needs %s, newer than %s has: %s_%s\n", object, $8, release, p[1], most[p[1]]
                    bad = 1
                }
            }
            END { exit bad }' >&2 || bad=1
    done < <(find "$1" -type f)
    [ "$bad" -eq 0 ] || fail "objects under ${1#"$work"/} need symbols that Debian $oldest_version lacks"
}

# installable DEB ARCH ROOTS: DEB's Depends can be met from each release's
# own package index, as apt would install it there.
installable() {
    local deb=$1 arch=$2 codename version index met=()
    while read -r codename version _; do
        index=$3/index-$codename-$arch
        if [ ! -f "$index/sources.list" ] || [ -f "$index/failed" ]; then
            echo "release_test: Skipped"
            echo "$(basename "$deb") not tried against Debian $version: its $arch index could not be had: $(cat "$index/failed" 2>/dev/null || echo "not fetched")"
            continue
        fi
        private_apt "$index" "$arch"
        "${apt[@]}" -s install "$deb" >"$work/apt.log" 2>&1 ||
            fail "$(basename "$deb") cannot be installed on Debian $version: $(grep -A 3 -i 'unmet\|^E:' "$work/apt.log")"
        met+=("$version")
    done <<<"$releases"
    [ ${#met[@]} -eq 0 ] || echo "$(basename "$deb"): Depends met from the $arch index of Debian ${met[*]}"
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
        symbols_within "$work/deb-$arch"
        symbols_within "$work/tar-$arch"
        echo "span_map-$version-linux-$name.tar.gz and $(basename "$deb"): every object is for $arch, within $limits"
        installable "$deb" "$arch" "$roots"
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

# refuses_newer_glibc CXX: a stand-in renderer, linked against a stub
# library that gives strlcpy the version it has in glibc 2.38, which added it.
refuses_newer_glibc() {
    local cxx=$1 stub=$work/stub tree=$work/planted
    mkdir -p "$stub" "$tree/usr/bin"
    echo 'GLIBC_2.38 { global: strlcpy; };' >"$stub/versions"
    local declaration='extern "C" unsigned long strlcpy(char *d, const char *s, unsigned long n)'
    echo "$declaration { return *d = *s, n; }" >"$stub/planted.cpp"
    echo "$declaration; int main(int, char **argv) { char b[8]; return (int)strlcpy(b, argv[0], 8); }" \
        >"$stub/render.cpp"
    "$cxx" -shared -fPIC -Wl,--version-script="$stub/versions" -Wl,-soname,libplanted.so \
        "$stub/planted.cpp" -o "$stub/libplanted.so"
    "$cxx" "$stub/render.cpp" "$stub/libplanted.so" -o "$tree/usr/bin/span_map_render"
    local said
    said=$( (symbols_within "$tree") 2>&1) && fail "the planted renderer passed: $said"
    grep -qx "usr/bin/span_map_render needs strlcpy@GLIBC_2.38, newer than Debian 12 (bookworm) has: GLIBC_2.36" <<<"$said" ||
        fail "the planted renderer failed, but not by name: $said"
    echo "a renderer that needs strlcpy@GLIBC_2.38 is refused: $(head -n 1 <<<"$said")"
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
