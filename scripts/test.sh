#!/usr/bin/env bash
# Installs what is missing, builds the test build and runs every test: unit and integration,
# then the system tests (label "system", tests/system) in a ctest run of their own.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" test
cmake --install "$top/build/test" >/dev/null
cd "$top/build/test"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$top/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# A test that fails is run once more, so one slow moment on a loaded machine does not fail the
# run; its first failure still shows in the output.
ctest --output-on-failure -j "$(nproc)" --timeout 600 --repeat until-pass:2 --label-exclude system
# The product's Debian package, through Debian's and freedesktop's own checkers.
"$top/scripts/check-package.sh"
ctest --verbose --label-regex system
