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
    libxcb1-dev qt6-wayland python3-pil librsvg2-common
    strace libglib2.0-bin
    upower umockdev gir1.2-umockdev-1.0
    systemd libdbus-1-dev lintian appstream desktop-file-utils
    systemd-container mmdebstrap qemu-system-x86
)

# The desktop panels the tray tests draw the icon in, without what a whole desktop would bring
# along (sound, disks, printing).
panels=(xfce4-panel xfconf lxqt-panel lxqt-themes sway waybar grim)

missing_of() {
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            echo "$p"
        fi
    done
}
mapfile -t missing < <(missing_of "${packages[@]}")
mapfile -t missing_panels < <(missing_of "${panels[@]}")

if ((${#missing[@]} + ${#missing_panels[@]})); then
    echo "setup: installing ${missing[*]} ${missing_panels[*]}"
    sudo=""
    if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
    $sudo apt-get update
    if ((${#missing[@]})); then
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
    fi
    if ((${#missing_panels[@]})); then
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing_panels[@]}"
    fi
fi
