#!/usr/bin/env bash
# Installs the Debian packages roduvera needs to build, run and test, when any is missing.
set -euo pipefail

packages=(
    build-essential cmake pkg-config git
    qt6-base-dev qt6-base-dev-tools qt6-svg-dev libqt6svg6
    libsystemd-dev libgtest-dev libgmock-dev
    dbus dbus-daemon python3 python3-dbus python3-gi python3-dbusmock python3-pytest python3-xlib
    at-spi2-core python3-pyatspi gir1.2-atspi-2.0
    xvfb xauth x11-utils x11-apps x11-xserver-utils xdotool trayer imagemagick clang-format fonts-dejavu-core
    strace libglib2.0-bin
    upower umockdev gir1.2-umockdev-1.0
    systemd libdbus-1-dev lintian appstream desktop-file-utils
    systemd-container mmdebstrap qemu-system-x86
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    sudo=""
    if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
fi
