#!/bin/bash
# A test user's desktop session (systemd-run --uid=USER -p PAMName=login, XDG_SEAT=seat0: a local
# x11 session for logind, active while it is the seat's): a screen (Xvfb; -fbdir leaves it in a
# file for screenshots), a panel (xfce4-panel, dark, with its status tray as its one plugin: the
# StatusNotifierItem host that shows roduvera's menu itself), and a runner for requests dropped
# in $state/req/:
#   NAME.sh              runs as a shell script in this session (output NAME.out, status NAME.rc)
#   start-app.sh         starts /usr/bin/roduvera
#   start-app-MODE.sh    starts it with a polkit agent for it (agent.py MODE: right or wrong)
# Usage: session.sh [STATE_DIR [DISPLAY]]   (default /tmp/system-session :1)
set -u
state=${1:-/tmp/system-session}
# Qt offers its widgets to the accessibility bus, where the checks read and press them.
export DISPLAY=${2:-:1} QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
mkdir -p "$state/req"
chmod 755 "$state"
chmod 1777 "$state/req"
Xvfb "$DISPLAY" -screen 0 1024x640x24 -nolisten tcp -fbdir "$state" >"$state/xvfb.log" 2>&1 &
for _ in $(seq 200); do [ -S "/tmp/.X11-unix/X${DISPLAY#:}" ] && break; sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus NO_AT_BRIDGE=1
channel=$HOME/.config/xfce4/xfconf/xfce-perchannel-xml
mkdir -p "$channel"
cp /mnt/system/guest/xfce4-panel.xml "$channel/"
xfce4-panel --disable-wm-check >"$state/panel.log" 2>&1 &
# The status tray is up once it owns the watcher's name.
for _ in $(seq 200); do
    busctl --user status org.kde.StatusNotifierWatcher >/dev/null 2>&1 && break
    sleep 0.05
done
start_app() {
    if [ -n "$1" ]; then
        /mnt/system/guest/with-agent.sh "$1" "$state" /usr/bin/roduvera >>"$state/roduvera.stderr" 2>&1 &
    else
        /usr/bin/roduvera >>"$state/roduvera.stderr" 2>&1 &
    fi
    echo $! >"$state/roduvera.pid"
}
: >"$state/roduvera.stderr"
echo "${XDG_SESSION_ID:-}" >"$state/session"
echo ready >"$state/ready"
while :; do
    for req in "$state"/req/*.sh; do
        [ -e "$req" ] || continue
        name=${req%.sh}
        case "$(basename "$name")" in
        start-app) start_app "" && echo 0 >"$name.rc.tmp" ;;
        start-app-*) start_app "${name##*/start-app-}" && echo 0 >"$name.rc.tmp" ;;
        *) bash "$req" >"$name.out" 2>&1; echo $? >"$name.rc.tmp" ;;
        esac
        rm -f "$req"
        mv "$name.rc.tmp" "$name.rc"
    done
    sleep 0.05
done
