#!/usr/bin/env bash
# The benchmarks' build: optimized with debug information, without sanitizers, and a test build
# (it trusts its own tree, so the helper serves its test client and its installed roduvera), in
# build/bench. Builds only what the benchmarks run: roduvera, roduvera-helper, the protocol test
# client and the minimal Qt tray program they compare roduvera with; then installs into its stage.
# Usage: bench/build.sh [BUILD_DIR]   (default build/bench). Prints the build folder.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build/bench}

"$top/scripts/setup.sh" >&2
cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRODUVERA_TEST_BUILD=ON \
    -DRODUVERA_SANITIZE=OFF -DRODUVERA_WERROR=OFF -DBUILD_TESTING=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" --target roduvera roduvera-helper roduvera-test-client mini-tray \
    >/dev/null
cmake --install "$dir" >/dev/null
echo "$dir"
