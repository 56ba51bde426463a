#!/usr/bin/env bash
# The release files as a user gets them.
#   release_test.sh archive TARBALL LILV_TEST [RUNNER...]
#     unpacked into an empty LV2 directory, the bundle is found by lilv and
#     maps correctly: the lilv test passes against it (under RUNNER).
#   release_test.sh packages DIST VERSION LILV_TEST ROOTS
#     each architecture's four packages (the plugin, the renderer and their
#     debug symbols) hold exactly the expected files and control fields,
#     every object in them and in each archive is for the architecture its
#     name says, stripped, with its debug information in its dbgsym; the
#     packaged handbook's links resolve; an upgrade from 0.4.0's one package
#     moves the renderer's files; the machine's own packages, unpacked into a
#     scratch root, are found by lilv and render; the other renderers, under
#     qemu in ROOTS/root-ARCH, render the same bytes through their packages'
#     plugins and through their archives'. Each object needs no symbol
#     version newer than the oldest release in cmake/debian/debian_releases
#     provides, and each architecture's packages' Depends can be met from
#     each release's package index in ROOTS/index-CODENAME-ARCH
#     (cmake/debian/debian_index.sh).
#   release_test.sh reproducible DIST DIST2
#     two releases, built on file systems of two kinds (each named in the
#     file filesystem beside it), are byte for byte the same, and SHA256SUMS
#     holds.
#   release_test.sh unpack DIST DIR
#     the machine's own plugin package and its debug symbols, unpacked for
#     the shipped object's checks.
#   release_test.sh refuses_newer_glibc CXX
#     a renderer that needs strlcpy@GLIBC_2.38 fails the symbol check, named.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../cmake/debian/private_apt.sh"
releases=$(grep -v '^#' "$here/../cmake/debian/debian_releases")
# The oldest release, and the newest symbol versions it provides.
read -r oldest oldest_version _ _ _ _ limits <<<"$(head -n 1 <<<"$releases")"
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
        (cd "$(dirname "$0")/.." && find docs examples -type f | sed 's#^#./span_map.lv2/#'); } |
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

# installable ARCH ROOTS DEB...: the packages' Depends can be met from each
# release's own package index, as apt would install them there together.
installable() {
    local arch=$1 roots=$2 codename version index met=()
    shift 2
    while read -r codename version _; do
        index=$roots/index-$codename-$arch
        if [ ! -f "$index/sources.list" ] || [ -f "$index/failed" ]; then
            echo "release_test: Skipped"
            echo "the $arch packages not tried against Debian $version: its $arch index could not be had: $(cat "$index/failed" 2>/dev/null || echo "not fetched")"
            continue
        fi
        private_apt "$index" "$arch"
        "${apt[@]}" -s install "$@" >"$work/apt.log" 2>&1 ||
            fail "the $arch packages cannot be installed on Debian $version: $(grep -A 3 -i 'unmet\|^E:' "$work/apt.log")"
        met+=("$version")
    done <<<"$releases"
    [ ${#met[@]} -eq 0 ] || echo "the $arch packages: Depends met from the $arch index of Debian ${met[*]}"
}

# files DEB: its files and links, one path a line.
files() {
    dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}'
}

# handbook: the documentation files the plugin's package holds, as Debian
# installs them: every page compressed, the first patch an example.
handbook() {
    local doc=./usr/share/doc/span-map-lv2
    (cd "$here/.." && printf '%s\n' README.md docs/*.md | sed "s#^#$doc/#; s#\$#.gz#"
        find docs -type f ! -name '*.md' | sed "s#^#$doc/#")
    printf '%s\n' "$doc/changelog.Debian.gz" "$doc/copyright" "$doc/examples/first_patch.sh"
}

# control DEB FIELD VALUE: a control field holds exactly VALUE.
control() {
    [ "$(field "$1" "$2")" = "$3" ] || fail "$(basename "$1"): $2 is '$(field "$1" "$2")', not '$3'"
}

# deb_as_expected DIST ARCH VERSION: each of ARCH's four packages holds
# exactly its files, owned by root, and its control fields.
deb_as_expected() {
    local arch=$2 version=$3 name deb expected bundle=./usr/lib/lv2/span_map.lv2
    for name in span-map-lv2 span-map-render span-map-lv2-dbgsym span-map-render-dbgsym; do
        deb=$1/${name}_${version}_$arch.deb
        [ -f "$deb" ] || fail "no $deb"
        dpkg-deb -c "$deb" | awk '$2 != "root/root" {exit 1}' || fail "$deb: files not owned by root"
        control "$deb" Package "$name"
        control "$deb" Version "$version"
        control "$deb" Architecture "$arch"
        control "$deb" Source span-map
        [ -n "$(field "$deb" Maintainer)" ] || fail "$deb: no Maintainer"
    done
    deb=$1/span-map-lv2_${version}_$arch.deb
    expected=$({ printf '%s\n' "$bundle/manifest.ttl" "$bundle/span_map.so" "$bundle/span_map.ttl"; handbook; } | sort)
    [ "$(files "$deb" | sort)" = "$expected" ] || fail "$deb holds: $(files "$deb" | tr '\n' ' ')"
    field "$deb" Depends | grep -qx 'libc6 (>= [0-9.]*)' || fail "$deb: Depends is not libc6 alone: $(field "$deb" Depends)"
    deb=$1/span-map-render_${version}_$arch.deb
    expected=$(printf '%s\n' ./usr/bin/span_map_render ./usr/share/doc/span-map-render/changelog.Debian.gz \
        ./usr/share/doc/span-map-render/copyright ./usr/share/man/man1/span_map_render.1.gz)
    [ "$(files "$deb" | sort)" = "$expected" ] || fail "$deb holds: $(files "$deb" | tr '\n' ' ')"
    local depends
    depends=$(field "$deb" Depends)
    [ "${depends%%,*}" = "span-map-lv2 (= $version)" ] || fail "$deb: Depends does not start with span-map-lv2 (= $version): $depends"
    for lib in libc6 liblilv-0-0 libsndfile1 libstdc++6; do
        echo "$depends" | grep -q "\(^\|, \)$lib\( \|,\|$\)" || fail "$deb: Depends lacks $lib: $depends"
    done
    control "$deb" Breaks "span-map-lv2 (<< 0.6.0-1~)"
    control "$deb" Replaces "span-map-lv2 (<< 0.6.0-1~)"
    echo "$arch: the four packages hold their files and control fields; span-map-lv2 Depends: $(field "$1/span-map-lv2_${version}_$arch.deb" Depends)"
}

# debug_file OBJECT ROOT: where under ROOT debhelper puts OBJECT's debug
# information, named by its build ID, as a debugger finds it.
debug_file() {
    local id
    id=$(readelf -n "$1" | sed -n 's/^ *Build ID: //p')
    [ -n "$id" ] || fail "${1#"$work"/} has no build ID"
    echo "$2/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
}

# debug_symbols DIST ARCH VERSION OBJECTS DEBUG: each object in ARCH's
# packages, unpacked into OBJECTS, is stripped and has a build ID, and its
# package's dbgsym, unpacked into DEBUG, holds its debug information at the
# path debhelper gives it, with the symbol table and the source lines.
debug_symbols() {
    local object name debug
    for name in span-map-lv2 span-map-render; do
        dpkg-deb -x "$1/$name-dbgsym_${3}_$2.deb" "$5"
        field "$1/$name-dbgsym_${3}_$2.deb" Build-Ids | grep -qx '[0-9a-f]*' ||
            fail "$2: $name-dbgsym has no single Build-Ids"
    done
    for object in usr/lib/lv2/span_map.lv2/span_map.so usr/bin/span_map_render; do
        readelf -S -W "$4/$object" | grep -q ' \.symtab ' && fail "$2: $object is not stripped"
        debug=$(debug_file "$4/$object" "$5")
        [ -f "$debug" ] || fail "$2: no debug file for $object (${debug#"$5"/})"
        for section in .symtab .debug_info .debug_line; do
            readelf -S -W "$debug" 2>/dev/null | grep -q " $section " || fail "$2: $debug has no $section"
        done
    done
    echo "$2: both objects stripped, with build IDs; their dbgsym packages hold their symbols and source lines"
}

# plugin_alone ARCH SO: the packaged plugin, built with Debian's hardening,
# passes the built object's own check (lv2_descriptor alone exported, libc
# alone needed, no indirect function, no fast-math start-up) on every
# architecture: GNU's nm and readelf read any machine's objects.
plugin_alone() {
    cmake -DSO="$2" -DNM=nm -DREADELF=readelf -P "$here/check_binary.cmake" >"$work/check_binary.log" 2>&1 ||
        fail "the $1 plugin: $(grep -v '^--' "$work/check_binary.log" | tr -s ' \n' ' ')"
}

# handbook_links DIR: every relative link in the packaged pages under DIR
# names a file that the package holds.
handbook_links() {
    local page target bad=
    while IFS= read -r page; do
        while IFS= read -r target; do
            target=${target%%#*}
            [ -z "$target" ] || [ -e "$(dirname "$page")/$target" ] || bad+=" ${page#"$1"/}:$target"
        done < <(zcat "$page" | grep -o '\]([^)]*)' | sed 's/^](//; s/)$//' | grep -v '^[a-z]*:')
    done < <(find "$1/usr/share/doc/span-map-lv2" -name '*.md.gz')
    [ -z "$bad" ] || fail "links that name no file in the package:$bad"
}

# upgrade DIST VERSION ARCH: from the one package of 0.4.0, which held the
# renderer beside the plugin, to the two of VERSION, in a scratch dpkg
# database: the renderer's package takes over its files. A stand-in for
# 0.4.0 holds the paths the real one did.
upgrade() {
    local old=$work/old/span-map-lv2 r=$work/upgrade f
    mkdir -p "$old/DEBIAN" "$r/var/lib/dpkg/updates" "$r/var/lib/dpkg/info"
    : >"$r/var/lib/dpkg/status"
    for f in usr/bin/span_map_render usr/lib/lv2/span_map.lv2/span_map.so usr/lib/lv2/span_map.lv2/manifest.ttl \
        usr/lib/lv2/span_map.lv2/span_map.ttl usr/share/man/man1/span_map_render.1.gz \
        usr/share/doc/span-map-lv2/changelog.gz usr/share/doc/span-map-lv2/copyright \
        usr/share/doc/span-map-lv2/examples/first_patch.sh; do
        mkdir -p "$old/$(dirname "$f")"
        echo 0.4.0 >"$old/$f"
    done
    printf 'Package: span-map-lv2\nVersion: 0.4.0\nArchitecture: %s\nMaintainer: x <x@example.org>\nDescription: 0.4.0\n' "$3" >"$old/DEBIAN/control"
    dpkg-deb --root-owner-group --build "$old" "$work/old.deb" >/dev/null
    local dpkg=(dpkg --root="$r" --force-not-root --force-depends --force-script-chrootless --log=/dev/null)
    "${dpkg[@]}" -i "$work/old.deb" >"$work/dpkg.log" 2>&1 || fail "0.4.0 stand-in: $(cat "$work/dpkg.log")"
    # As apt runs it, which lets dpkg deconfigure what the new package breaks.
    "${dpkg[@]}" --auto-deconfigure -i "$1/span-map-render_${2}_$3.deb" "$1/span-map-lv2_${2}_$3.deb" >"$work/dpkg.log" 2>&1 ||
        fail "the upgrade from 0.4.0 failed: $(cat "$work/dpkg.log")"
    [ "$("${dpkg[@]}" -S /usr/bin/span_map_render 2>/dev/null)" = "span-map-render: /usr/bin/span_map_render" ] ||
        fail "after the upgrade, span_map_render is not span-map-render's"
    [ "$(cat "$r/usr/lib/lv2/span_map.lv2/manifest.ttl")" != 0.4.0 ] || fail "the upgrade left 0.4.0's bundle"
    echo "$3: the upgrade from span-map-lv2 0.4.0 to span-map-lv2 and span-map-render $2 moves the renderer's files over"
}

# render LV2_PATH OUT [RUNNER...] RENDERER: a short render of constants.
render() {
    local lv2_path=$1 out=$2
    shift 2
    LV2_PATH=$lv2_path "$@" -q -s 0.01 --in-min=-1 --in-max=3 --out-min=200 --out-max=0.7 \
        -i 0.3 -o "$out"
}

packages() {
    local dist=$1 upstream=$2 lilv_test=$3 roots=$4 arch name deb version debs
    version=$(dpkg-parsechangelog -l "$here/../debian/changelog" -SVersion)
    [ "${version%-*}" = "$upstream" ] || fail "debian/changelog is at $version, the project at $upstream"
    for arch in amd64 arm64 armhf; do
        deb_as_expected "$dist" "$arch" "$version"
        for name in span-map-lv2 span-map-render; do
            dpkg-deb -x "$dist/${name}_${version}_$arch.deb" "$work/deb-$arch"
        done
        objects_are "$arch" "$work/deb-$arch"
        plugin_alone "$arch" "$work/deb-$arch/usr/lib/lv2/span_map.lv2/span_map.so"
        case $arch in amd64) name=x86_64 ;; arm64) name=aarch64 ;; *) name=$arch ;; esac
        mkdir -p "$work/tar-$arch"
        tar -xzf "$dist/span_map-$upstream-linux-$name.tar.gz" -C "$work/tar-$arch"
        cmp "$work/deb-$arch/usr/lib/lv2/span_map.lv2/span_map.so" "$work/tar-$arch/span_map.lv2/span_map.so" ||
            fail "the $arch archive's plugin is not the package's"
        objects_are "$arch" "$work/tar-$arch"
        symbols_within "$work/deb-$arch"
        symbols_within "$work/tar-$arch"
        echo "span_map-$upstream-linux-$name.tar.gz and the $arch packages: every object is for $arch, within $limits"
        debug_symbols "$dist" "$arch" "$version" "$work/deb-$arch" "$work/dbg-$arch"
        debs=("$dist"/*_"${version}_$arch.deb")
        installable "$arch" "$roots" "${debs[@]}"
    done
    handbook_links "$work/deb-amd64"
    echo "every link in the packaged handbook names a file in the package"
    upgrade "$dist" "$version" "$(dpkg --print-architecture)"
    # The machine's own package natively, as the reference; the others'
    # renderers under qemu must give the same bytes.
    local host qemu lv2
    host=$(dpkg --print-architecture)
    local root=$work/deb-$host
    LV2_PATH=$root/usr/lib/lv2 "$lilv_test" --gtest_brief=1 || fail "lilv test failed in the package"
    render "$root/usr/lib/lv2" "$work/out.wav" "$root/usr/bin/span_map_render" ||
        fail "the packaged renderer failed"
    echo "the $host packages: unpacked into a scratch root, the plugin is found by lilv and the renderer renders"
    for arch in amd64 arm64 armhf; do
        [ "$arch" != "$host" ] || continue
        case $arch in amd64) qemu=qemu-x86_64 ;; arm64) qemu=qemu-aarch64 ;; *) qemu=qemu-arm ;; esac
        root=$work/deb-$arch
        # Within another emulator, as in an emulated arm64 system, qemu may
        # not run a 32-bit guest at all: then lilv's own tool fails too.
        if ! "$qemu" -L "$roots/root-$arch" "$roots/root-$arch/usr/bin/lv2ls" >/dev/null 2>"$work/qemu.log"; then
            # The suite's summary lists the line after one ending so.
            echo "release_test: Skipped"
            echo "the $arch renderer not run: $qemu runs nothing here: $(head -n 1 "$work/qemu.log")"
            continue
        fi
        if ! readable_lv2_dirs "$arch"; then
            echo "release_test: Skipped"
            echo "the $arch renderer not run: its lilv under $qemu reads directories only on tmpfs, and none is writable here"
            continue
        fi
        render "$lv2/deb" "$work/out-$arch.wav" "$qemu" -L "$roots/root-$arch" \
            "$root/usr/bin/span_map_render" || fail "the $arch renderer failed"
        cmp "$work/out.wav" "$work/out-$arch.wav" || fail "the $arch render differs from $host's"
        render "$lv2/tar" "$work/tar-$arch.wav" "$qemu" -L "$roots/root-$arch" \
            "$root/usr/bin/span_map_render" || fail "the $arch renderer failed on the archive"
        cmp "$work/out.wav" "$work/tar-$arch.wav" || fail "the $arch archive's render differs"
        echo "the $arch packages: the renderer under $qemu renders $host's bytes, through its package's plugin and its archive's"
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

# unpack DIST DIR: the machine's own plugin package and its debug symbols
# unpacked into DIR, as the shipped object's checks take them, with DIR/symbols
# its debug file.
unpack() {
    local version arch debug
    version=$(dpkg-parsechangelog -l "$here/../debian/changelog" -SVersion)
    arch=$(dpkg --print-architecture)
    rm -rf "$2"
    dpkg-deb -x "$1/span-map-lv2_${version}_$arch.deb" "$2"
    dpkg-deb -x "$1/span-map-lv2-dbgsym_${version}_$arch.deb" "$2"
    debug=$(debug_file "$2/usr/lib/lv2/span_map.lv2/span_map.so" "$2")
    [ -f "$debug" ] || fail "no debug file ${debug#"$2"/}"
    ln -s "${debug#"$2"/}" "$2/symbols"
    echo "span-map-lv2_${version}_$arch.deb and its dbgsym unpacked into $2"
}

# reproducible DIST DIST2: each built on the file system that the file
# filesystem beside it names; two of one kind show less, and skip.
reproducible() {
    local f fs1 fs2
    fs1=$(cat "$(dirname "$1")/filesystem") fs2=$(cat "$(dirname "$2")/filesystem")
    for f in "$1"/*; do
        cmp "$f" "$2/$(basename "$f")" || fail "$(basename "$f") differs between two releases"
    done
    (cd "$1" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not hold"
    echo "two releases, built on $fs1 and on $fs2, are byte for byte the same: $(cd "$1" && ls | tr '\n' ' ')"
    if [ "$fs1" = "$fs2" ]; then
        echo "release_test: Skipped"
        echo "both releases were built on $fs1: not shown that the bytes do not follow the file system"
        exit 77
    fi
}

"$@"
