#!/usr/bin/env bash
# Builds the Debian 12 tree the system tests boot, with mmdebstrap from the archive the host's
# apt uses: systemd as PID 1, the system bus, logind, polkit, udev, Xvfb with a desktop panel
# (xfce4-panel and its status tray; librsvg's loader draws the SVG icons), the tools the checks
# drive, PackageKit with what a local apt repository takes (apt-ftparchive, and iproute2 for the
# default route PackageKit wants before it refreshes), the accessibility bus and pyatspi to read
# and press roduvera's windows, Debian's kernel for the lid guest, and the packages given (the
# product package's dependencies, so that apt installs it inside with no network).
# Usage: rootfs.sh DIR [PACKAGE…]   (DIR is made anew; built in DIR.tmp, then moved)
set -euo pipefail
dir=${1:?usage: rootfs.sh DIR [PACKAGE…]}
shift
packages=(
    systemd systemd-sysv dbus dbus-user-session libpam-systemd polkitd udev procps kmod
    python3 python3-dbus python3-evdev
    xvfb xauth x11-utils xdotool fonts-dejavu-core xfce4-panel xfconf librsvg2-common
    packagekit packagekit-tools apt-utils iproute2
    at-spi2-core python3-pyatspi gir1.2-atspi-2.0 python3-gi
    linux-image-amd64 initramfs-tools
    "$@"
)
sources=()
for f in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list; do
    [ -s "$f" ] && sources+=("$f")
done
rm -rf "$dir.tmp"
mmdebstrap --variant=apt --include="$(IFS=,; echo "${packages[*]}")" \
    --customize-hook='chroot "$1" useradd --create-home --uid 1000 --groups sudo --shell /bin/bash tester' \
    --customize-hook='echo roduvera-system >"$1/etc/hostname"' \
    --customize-hook='rm -f "$1/etc/machine-id"; : >"$1/etc/machine-id"' \
    bookworm "$dir.tmp" "${sources[@]}"
rm -rf "$dir"
mv "$dir.tmp" "$dir"
