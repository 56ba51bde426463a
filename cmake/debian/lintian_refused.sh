#!/usr/bin/env bash
# Reads lintian's report on standard input and prints, one a line, each tag
# in it that may not stay: all but those of lintian_allowed beside this and
# the one that Debian CODENAME's lintian gives for its age (debian_releases).
# Usage: lintian_refused.sh CODENAME <REPORT
set -euo pipefail
here=$(dirname "$0")
allowed() {
    grep -v '^#' "$here/lintian_allowed"
    grep -v '^#' "$here/debian_releases" | awk -v c="$1" '$1 == c && $6 != "-" {print $6}'
}
sed -n 's/^[EWIPXO]: [^:]*: \([^ ]*\).*/\1/p' | sort -u | { grep -vxF -f <(allowed "$1") || true; }
