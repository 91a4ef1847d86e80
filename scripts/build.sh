#!/usr/bin/env bash
# Builds roduvera. Usage: scripts/build.sh [test|run|product] [BUILD_DIR] [CMAKE_OPTION…]
# (default test; options such as -DRODUVERA_VERSION_OVERRIDE=X.Y.Z go to cmake as they are).
# The test build trusts the build tree and runs with sanitizers; it lives in build/test.
# The run build trusts its build tree too, for the sandbox, but is optimized, without
# sanitizers and without the tests; it lives in build/run.
# The product build trusts the install prefix (/usr), lives in build/product and does not fail
# on a warning (a newer compiler's new warning must not break a user's build).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-test}
jobs=$(nproc)

case "$kind" in
test)
    dir=${2:-$top/build/test}
    cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DRODUVERA_TEST_BUILD=ON \
        -DRODUVERA_SANITIZE=ON -DRODUVERA_WERROR=ON "${@:3}" >/dev/null
    ;;
run)
    dir=${2:-$top/build/run}
    cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DRODUVERA_TEST_BUILD=ON \
        -DRODUVERA_SANITIZE=OFF -DRODUVERA_WERROR=OFF -DBUILD_TESTING=OFF "${@:3}" >/dev/null
    ;;
product)
    dir=${2:-$top/build/product}
    cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
        -DRODUVERA_WERROR=OFF -DBUILD_TESTING=OFF "${@:3}" >/dev/null
    ;;
*)
    echo "usage: $0 [test|run|product] [BUILD_DIR]" >&2
    exit 2
    ;;
esac
cmake --build "$dir" -j "$jobs"
