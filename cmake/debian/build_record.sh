# The build record of a release, sourced by cmake/debian/release.sh: the machine
# and the exact versions that made its bytes, with their checksums. Not a
# Debian .buildinfo: one record covers the three architectures, the cross
# builds' roots included, and holds nothing that differs between two builds.
# It reads the release script's dist, roots, debian_version and files.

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

# tools: the packages of the build's other tools and headers.
tools() {
    local f files=(/usr/include/lv2/core/lv2.h /usr/bin/dpkg-deb /usr/bin/dpkg-shlibdeps)
    for f in git xz cmake make pkg-config dh dh_strip_nondeterminism dwz objcopy; do
        files+=("$(readlink -f "$(type -P "$f")")")
    done
    dpkg -S "${files[@]}" 2>/dev/null | sed 's/: .*//; s/, /\n/g' || true
    echo liblilv-dev libsndfile1-dev
}

# build_record: in the fields of Debian's .buildinfo where they fit.
build_record() {
    local machine arch triplet deb
    machine=$(dpkg --print-architecture)
    printf 'Source: span-map\nBinary: %s\nArchitecture: source amd64 arm64 armhf\nVersion: %s\n' \
        "$(committed debian/control | sed -n 's/^Package: //p' | paste -sd' ')" "$debian_version"
    echo "Checksums-Sha256:"
    (cd "$dist" && for f in "${files[@]}"; do echo " $(sha256sum "$f" | cut -d' ' -f1) $(stat -c %s "$f") $f"; done)
    echo "Build-Origin: $(. /etc/os-release && echo "$PRETTY_NAME")"
    echo "Build-Architecture: $machine"
    echo "Build-Date: $(date -u -d "@$SOURCE_DATE_EPOCH" -R)"
    echo "Installed-Build-Depends:"
    { owners g++
      for triplet in aarch64-linux-gnu arm-linux-gnueabihf x86_64-linux-gnu; do
          ! command -v "$triplet-g++" >/dev/null || owners "$triplet-g++"
      done
      tools; } | tr ' ' '\n' | sort -u |
        xargs dpkg-query -W -f='${binary:Package} (= ${Version})\n' | sed 's/^/ /; $!s/$/,/'
    for arch in arm64 armhf amd64; do
        [ "$arch" != "$machine" ] || continue
        echo "Root-$arch:"
        for deb in "$roots/root-$arch.apt"/cache/archives/*.deb; do
            dpkg-deb -f "$deb" Package Version | paste -sd' ' | awk -v a="$arch" '{print " " $2 ":" a " (= " $4 ")"}'
        done | sort | sed '$!s/$/,/'
    done
}
