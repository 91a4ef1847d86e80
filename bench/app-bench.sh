#!/usr/bin/env bash
# Figures of the tray application, not a timed test:
#   - resident memory while Off and while On (goal: at most 40 MiB), beside a minimal Qt 6 tray
#     program built here;
#   - wakeups and CPU time per minute while Off and while On, each beside the minimal tray
#     program (goals: Off at most 13 wakeups a minute, the thermal guard's sampling and little
#     else; On at most 144, the lid's one-second poll at two wakeups a poll plus sampling; CPU
#     while On at most twice that while Off);
#   - time from start to the tray icon in the tray (its item listed by the tray's watcher).
# Runs in the sandbox (private buses, mock laptop services, fake sysfs, Xvfb with the sandbox's
# status-notifier tray) from a build without sanitizers that trusts its own tree (build/bench),
# in RODUVERA_SANDBOX_DIR when set. Takes about six minutes.
# Usage: bench/app-bench.sh [seconds per wakeup sample, default 60]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bench="$top/build/bench"
sample=${1:-60}

"$top/scripts/setup.sh"
cmake -S "$top" -B "$bench" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRODUVERA_TEST_BUILD=ON \
    -DRODUVERA_SANITIZE=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build "$bench" -j "$(nproc)" >/dev/null
cmake --install "$bench" >/dev/null
cmake -S "$top/bench/mini-tray" -B "$bench/mini-tray" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$bench/mini-tray" >/dev/null

export RODUVERA_BUILD_DIR="$bench"
export RODUVERA_SANDBOX_DIR="${RODUVERA_SANDBOX_DIR:-/tmp/roduvera-bench-$(id -u)}"
exec /usr/bin/python3 "$top/bench/app_bench.py" "$top" "$bench" "$sample"
