#!/usr/bin/env bash
# The release files as a user gets them.
#   release_test.sh archive TARBALL LILV_TEST [RUNNER...]
#     unpacked into an empty LV2 directory, the bundle is found by lilv and
#     maps correctly: the lilv test passes against it (under RUNNER).
#   release_test.sh packages DIST VERSION LILV_TEST
#     each package holds exactly the expected files and control fields; the
#     amd64 one, unpacked into a scratch root, is found by lilv, and its
#     renderer renders through its plugin.
#   release_test.sh reproducible DIST DIST2
#     two releases are byte for byte the same, and SHA256SUMS holds.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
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

packages() {
    local dist=$1 version=$2 lilv_test=$3 arch deb
    for arch in amd64 arm64; do
        deb=$dist/span-map-lv2_${version}_$arch.deb
        [ -f "$deb" ] || fail "no $deb"
        local files
        files=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | tr '\n' ' ')
        [ "$files" = "./usr/bin/span_map_render ./usr/lib/lv2/span_map.lv2/manifest.ttl ./usr/lib/lv2/span_map.lv2/span_map.so ./usr/lib/lv2/span_map.lv2/span_map.ttl ./usr/share/doc/span-map-lv2/changelog.gz ./usr/share/doc/span-map-lv2/copyright ./usr/share/man/man1/span_map_render.1.gz " ] ||
            fail "$deb holds: $files"
        dpkg-deb -c "$deb" | awk '$2 != "root/root" {exit 1}' || fail "$deb: files not owned by root"
        [ "$(field "$deb" Package)" = span-map-lv2 ] || fail "$deb: Package"
        [ "$(field "$deb" Version)" = "$version" ] || fail "$deb: Version"
        [ "$(field "$deb" Architecture)" = "$arch" ] || fail "$deb: Architecture"
        [ -n "$(field "$deb" Maintainer)" ] || fail "$deb: no Maintainer"
        local depends
        depends=$(field "$deb" Depends)
        for lib in libc6 liblilv-0-0 libsndfile1 libstdc++6; do
            echo "$depends" | grep -q "\(^\|, \)$lib\( \|,\|$\)" || fail "$deb: Depends lacks $lib: $depends"
        done
        echo "$(basename "$deb"): files and control fields as expected; Depends: $depends"
    done
    deb=$dist/span-map-lv2_${version}_amd64.deb
    dpkg-deb -x "$deb" "$work/root"
    LV2_PATH=$work/root/usr/lib/lv2 "$lilv_test" --gtest_brief=1 || fail "lilv test failed in the package"
    LV2_PATH=$work/root/usr/lib/lv2 "$work/root/usr/bin/span_map_render" -q -s 0.01 \
        --in-max=4 -i 1 --out-max=2 -o "$work/out.wav" || fail "the packaged renderer failed"
    echo "$(basename "$deb"): unpacked into a scratch root, found by lilv; its renderer renders"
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
