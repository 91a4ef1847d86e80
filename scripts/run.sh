#!/usr/bin/env bash
# Installs what is missing, builds roduvera and starts it in the sandbox: private buses, mock
# laptop services, a fake sysfs tree, the helper activated from the installed tree, a tray, and
# the tray application on this desktop (or on Xvfb where there is none). Options go to
# `scripts/sandbox.py start` (--unapproved, --xvfb, --panel light, --xembed).
#
# The build is build/run: optimized, without sanitizers or tests, and trusting its own build
# tree and fake root as the sandbox needs (the test build's trust, not its checks).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" run
cmake --install "$top/build/run" >/dev/null
RODUVERA_BUILD_DIR="$top/build/run" exec /usr/bin/python3 "$top/scripts/sandbox.py" start "$@"
