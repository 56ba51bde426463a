#!/usr/bin/env bash
# The release's source package on a fresh root of the newest Debian release
# in cmake/debian/debian_releases, as Debian's own machines take it:
#   - autopkgtest runs debian/tests on the release's packages for this
#     machine, in a root that holds nothing but autopkgtest and what each
#     test names;
#   - in a second copy of the fresh root, apt-get build-dep and, as a user
#     who is not root, dpkg-buildpackage -us -uc -b build from the unpacked
#     .dsc the packages the release has, file for file: the same paths and
#     modes, the same bytes but in the compiled objects, which that
#     release's compiler makes;
#   - that release's lintian reports on the source package and the rebuilt
#     packages no tag but those cmake/debian/lintian_refused.sh allows.
# Needs root, for debootstrap and chroot, and the archive; skips without.
# Usage: fresh_debian_test.sh DIST WORK
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
project=$here/..
dist=$1 work=$2
skip() {
    echo "fresh_debian_test: Skipped"
    echo "$*"
    exit 77
}
fail() {
    echo "fresh_debian_test: $*" >&2
    exit 1
}
[ "$(id -u)" -eq 0 ] || skip "not root: a fresh Debian root needs debootstrap and chroot"
command -v debootstrap >/dev/null || skip "debootstrap is not installed"
# Each root's /proc is mounted in a mount namespace of its own, which a
# chroot, whose / cannot be made private, does not allow.
why=$(unshare --mount --fork true 2>&1) || skip "no mount namespace of its own can be made here: $why"
read -r codename version _ <<<"$(grep -v '^#' "$project/cmake/debian/debian_releases" | tail -n 1)"
. "$project/cmake/debian/private_apt.sh"
uri=$(own_archive 2>&1) || skip "$uri"
arch=$(dpkg --print-architecture)
debian_version=$(dpkg-parsechangelog -l "$project/debian/changelog" -SVersion)
upstream=${debian_version%-*}

roots=()
# Each root's /proc is mounted in a namespace of its own, gone with it.
cleanup() {
    local r
    for r in "${roots[@]}"; do
        rm -rf --one-file-system "$r"
    done
}
trap cleanup EXIT
# WORK goes first, whole: only a directory of the suite's own.
[ "$(basename "$work")" = fresh-debian ] || fail "WORK must be a directory named fresh-debian, not '$work'"
rm -rf --one-file-system "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

# inside ROOT COMMAND...: COMMAND in ROOT, as root, with its /proc and
# pseudo-terminals.
inside() {
    local r=$1
    shift
    unshare --mount --fork sh -c 'mount -t proc proc "$1/proc" &&
        mount -t devpts -o newinstance,ptmxmode=0666 devpts "$1/dev/pts" && shift && exec chroot "$@"' sh "$r" \
        "$r" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@"
}

echo "==> a fresh Debian $version ($codename) root"
roots+=("$work/base")
# debootstrap cannot chroot into a path with a blank: it is given one of
# its own, a link in /tmp, which goes as the test ends.
mkdir "$work/base"
link=$(mktemp -d /tmp/span_map_fresh_debian.XXXXXX)
roots+=("$link")
ln -s "$work/base" "$link/root"
debootstrap --variant=minbase "$codename" "$link/root" "$uri" >"$work/debootstrap.log" 2>&1 ||
    skip "the archive could not serve a Debian $version root: $(tail -n 1 "$work/debootstrap.log" | sed -E 's#[a-z]+://[^ ]*##g')"
cp /etc/resolv.conf "$work/base/etc/resolv.conf"
inside "$work/base" apt-get -q update >"$work/update.log" 2>&1 || fail "apt-get update: $(tail -n 1 "$work/update.log")"
for copy in tests build; do
    roots+=("$work/$copy")
    cp -a "$work/base" "$work/$copy"
done
mkdir -p "$work/tests/srv/debs" "$work/build/srv"
cp "$dist"/*_"$debian_version"_"$arch".deb "$work/tests/srv/debs/"
for f in "span-map_$upstream.orig.tar.xz" "span-map_$debian_version.dsc" "span-map_$debian_version.debian.tar.xz"; do
    cp "$dist/$f" "$work/tests/srv/"
    cp "$dist/$f" "$work/build/srv/"
done

# autopkgtest_run: debian/tests as autopkgtest runs them, in its copy of the
# source and its AUTOPKGTEST_TMP, installing what each test names.
autopkgtest_run() {
    inside "$work/tests" apt-get -q -y --no-install-recommends install autopkgtest ||
        fail "autopkgtest could not be installed"
    inside "$work/tests" sh -c 'autopkgtest -B --output-dir /srv/out /srv/*.dsc /srv/debs/*.deb -- null'
}

# rebuild: the packages built from the unpacked .dsc as Debian's build
# machines do, by a user who is not root.
rebuild() {
    inside "$work/build" sh -c 'apt-get -q -y --no-install-recommends install dpkg-dev &&
        useradd -m builder && cd /srv && chown builder . &&
        runuser -u builder -- dpkg-source -x "$1" tree &&
        apt-get -q -y --no-install-recommends build-dep ./tree &&
        cd tree && runuser -u builder -- dpkg-buildpackage -us -uc -b' sh "span-map_$debian_version.dsc"
}

echo "==> autopkgtest on the release's $arch packages, and the rebuild from the .dsc, side by side"
autopkgtest_run >"$work/autopkgtest.log" 2>&1 &
tests_pid=$!
status=0
rebuild >"$work/rebuild.log" 2>&1 || status=$?
wait "$tests_pid" || { cat "$work/autopkgtest.log"; fail "autopkgtest failed in Debian $version"; }
[ "$status" -eq 0 ] || { tail -n 40 "$work/rebuild.log"; fail "the rebuild from the .dsc failed in Debian $version"; }
sed -n '/@@@@@@@@@@@@@@@@@@@@ summary/,$p' "$work/autopkgtest.log"
grep -q '^lilv-finds-plugin *PASS' "$work/autopkgtest.log" || fail "autopkgtest ran no lilv-finds-plugin"

# listing DEB DIR: each file's path and mode, and for all but the compiled
# objects, named by their build IDs, its content's checksum; unpacked in DIR.
listing() {
    local dir=$2
    mkdir -p "$dir"
    dpkg-deb -x "$1" "$dir"
    dpkg-deb -c "$1" | awk '{print $1, $6}' | sed 's#/\.build-id/.*#/.build-id/…#'
    (cd "$dir" && find . -type f ! -path '*/.build-id/*' | LC_ALL=C sort | while read -r f; do
        if [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = 177ELF ]; then
            echo "$f an object"
        elif [ "${f%.gz}" != "$f" ]; then
            echo "$f $(zcat "$f" | sha256sum | cut -d' ' -f1)"
        else
            echo "$f $(sha256sum <"$f" | cut -d' ' -f1)"
        fi
    done)
}
for deb in "$dist"/*_"$debian_version"_"$arch".deb; do
    rebuilt=$work/build/srv/$(basename "$deb")
    [ -f "$rebuilt" ] || fail "the rebuild made no $(basename "$deb")"
    diff <(listing "$deb" "$work/unpacked/release") <(listing "$rebuilt" "$work/unpacked/rebuilt") >"$work/diff.txt" ||
        { cat "$work/diff.txt"; fail "$(basename "$deb") rebuilt in Debian $version differs from the release's"; }
done
echo "rebuilt from the .dsc in Debian $version by a user: the release's $arch packages, file for file"

inside "$work/build" apt-get -q -y --no-install-recommends install lintian >"$work/lintian-install.log" 2>&1 ||
    fail "lintian could not be installed in Debian $version"
inside "$work/build" sh -c 'cd /srv && lintian -EIL +pedantic --tag-display-limit 0 *.dsc *.changes' |
    tee "$work/lintian.txt"
refused=$("$project/cmake/debian/lintian_refused.sh" "$codename" <"$work/lintian.txt")
[ -z "$refused" ] || fail "Debian $version's lintian reports tags that must not stay: $refused"
echo "Debian $version's lintian: no tag on the source package and the rebuilt packages but those allowed"
