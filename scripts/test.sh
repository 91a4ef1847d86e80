#!/usr/bin/env bash
# Installs what is missing, builds the test build and runs every test: unit and integration,
# then the helper's alone in a helper-only build, then the system tests (label "system",
# tests/system) in a ctest run of their own.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
# No include from a layer above or beside its own (see the script).
"$top/scripts/check-layers.py" --quiet
"$top/scripts/build.sh" test
cmake --install "$top/build/test" >/dev/null
cd "$top/build/test"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$top/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --output-on-failure -j "$(nproc)" --timeout 600 --label-exclude system
# The helper as a build without the application makes it (no Qt), in a folder of its own: its
# unit and integration tests.
"$top/scripts/build.sh" test "$top/build/helper-only" -DRODUVERA_BUILD_APP=OFF
(cd "$top/build/helper-only" && ctest --output-on-failure -j "$(nproc)" --timeout 600)
# The product's Debian package, through Debian's and freedesktop's own checkers.
"$top/scripts/check-package.sh"
ctest --verbose --label-regex system
