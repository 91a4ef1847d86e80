#!/usr/bin/env bash
# Builds the product (prefix /usr) and its Debian packages: roduvera with stripped programs and
# roduvera-dbgsym with their debug information. Prints the main package's path last.
# Usage: scripts/package.sh [BUILD_DIR] [VERSION]   (default build/product, this tree's version)
# VERSION builds the same tree as that version (the system tests' later release to update to).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build/product}
"$top/scripts/build.sh" product "$dir" "-DRODUVERA_VERSION_OVERRIDE=${2:-}" >&2
rm -f "$dir"/roduvera_*.deb "$dir"/roduvera-dbgsym_*.ddeb
(cd "$dir" && cpack -G DEB >&2)

# CPack (3.25) writes the dbgsym package's md5sums with its staging folder's absolute paths, and
# gives the package no documentation. Repacked with md5sums of its real paths and, as debhelper
# does, its documentation folder a link to the main package's.
ddeb=$(ls "$dir"/roduvera-dbgsym_*.ddeb)
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb --raw-extract "$ddeb" "$tree"
(cd "$tree" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
mkdir -p "$tree/usr/share/doc"
ln -s roduvera "$tree/usr/share/doc/roduvera-dbgsym"
dpkg-deb --root-owner-group --build "$tree" "$ddeb" >/dev/null

ls "$dir"/roduvera_*.deb
