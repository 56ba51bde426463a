# Sourced by the scripts beside it. private_apt DIR ARCH sets the array apt
# to an apt-get for Debian architecture ARCH with state and cache of its own
# under DIR, and DIR's sources list if it has one, which leaves the machine's
# dpkg architectures, package lists and installed packages as they were.
# apt_failed LOG prints apt's first complaint in LOG to stderr, without the
# archive's address, and exits. own_archive prints the address of the
# archive this machine's own release's main comes from, or fails saying
# why.
private_apt() {
    mkdir -p "$1/lists/partial" "$1/cache/archives/partial"
    [ -f "$1/status" ] || : >"$1/status"
    apt=(apt-get -q -o Dir::State="$1" -o Dir::State::Lists="$1/lists"
        -o Dir::State::status="$1/status" -o Dir::Cache="$1/cache"
        -o APT::Architecture="$2" -o APT::Architectures="$2" -o Debug::NoLocking=1
        -o APT::Sandbox::User="$(id -un)")
    # A package index of another release (debian_index.sh) brings its own
    # sources list, and apt reads that one alone.
    [ ! -f "$1/sources.list" ] ||
        apt+=(-o Dir::Etc::SourceList="$1/sources.list" -o Dir::Etc::SourceParts=/nonexistent)
}

own_archive() {
    local own uri
    own=$(. /etc/os-release && echo "$VERSION_CODENAME")
    uri=$(apt-get indextargets --format '$(RELEASE) $(COMPONENT) $(REPO_URI)' 'Identifier: Packages' |
        awk -v r="$own" '$1 == r && $2 == "main" {print $3; exit}')
    [ -n "$uri" ] || { echo "no apt source of this machine serves Debian $own's main" >&2; return 1; }
    echo "$uri"
}

apt_failed() {
    { grep -m 1 '^E: ' "$1" || grep -m 1 '^Err:' "$1" || tail -n 1 "$1"; } |
        sed -E 's#[a-z]+://[^ ]*/##g; s/%2b/+/g; s/ *\[IP: [^]]*\]//; s/^(E|Err:[0-9]*):? *//; s/  +/ /g' >&2
    exit 1
}
