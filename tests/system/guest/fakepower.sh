#!/bin/bash
# A stand-in for /sys/power in the container: a small tmpfs whose "state" offers "mem". logind
# answers CanSuspend "na" before it weighs inhibitors and polkit when the kernel offers no sleep
# state; with this it decides as on a laptop, and systemd-sleep's write lands in this file.
set -eu
if grep -q ' /sys/power tmpfs ' /proc/self/mounts; then
    echo "freeze mem" >/sys/power/state
    exit 0
fi
[ ! -e /sys/power/state ] || { echo "fakepower.sh: /sys/power is the kernel's here" >&2; exit 1; }
mount -o remount,rw /sys
mkdir -p /sys/power
mount -t tmpfs -o mode=755,size=64k system-power /sys/power
mount -o remount,ro /sys
echo "freeze mem" >/sys/power/state
echo "s2idle [deep]" >/sys/power/mem_sleep
