#!/usr/bin/env bash
# Builds the product (prefix /usr) and its Debian package; prints the package's path last.
# Usage: scripts/package.sh [BUILD_DIR]   (default build/product)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build/product}
"$top/scripts/build.sh" product "$dir" >&2
(cd "$dir" && cpack -G DEB >&2)
ls -t "$dir"/roduvera_*.deb | head -n 1
