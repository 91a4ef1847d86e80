#!/usr/bin/env bash
# Figures of the tray application, not a timed test:
#   - resident memory while Off and while On (goal: at most 40 MiB), beside a minimal Qt 6 tray
#     program built here;
#   - wakeups and CPU time per minute while Off and while On, each beside the minimal tray
#     program (goals: Off at most 13 wakeups a minute, the thermal guard's sampling and little
#     else; On at most 144, the lid's one-second poll at two wakeups a poll plus sampling; CPU
#     while On at most twice that while Off);
#   - time from start to the tray icon in the tray (its item listed by the tray's watcher);
#   - turning keep-awake on: TurnOn on the session bus against a client calling logind's Inhibit
#     itself, and `roduvera run -- true` against `systemd-inhibit --what=handle-lid-switch true`
#     (goal: at most twice as long), with their medians and 90th percentiles.
# Runs in the sandbox (private buses, mock laptop services, fake sysfs, Xvfb with the sandbox's
# status-notifier tray) from a build without sanitizers that trusts its own tree (build/bench,
# made by bench/build.sh), in RODUVERA_SANDBOX_DIR when set. Takes about five minutes.
# Usage: bench/app-bench.sh [--sample SECONDS] [--launches N] [--rounds N] [--smoke]
#   (see bench/app_bench.py --help; the defaults: 60 s samples, 5 launches, 100 rounds)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bench=$("$top/bench/build.sh")
export RODUVERA_SANDBOX_DIR="${RODUVERA_SANDBOX_DIR:-/tmp/roduvera-bench-$(id -u)}"
exec /usr/bin/python3 "$top/bench/app_bench.py" --build "$bench" "$@"
