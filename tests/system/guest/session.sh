#!/bin/bash
# The test user's desktop session (systemd-run --uid=tester -p PAMName=login, XDG_SEAT=seat0: an
# active local x11 session for logind): a screen (Xvfb; -fbdir leaves it in a file for
# screenshots), a tray host (trayer), and a runner for requests dropped in $state/req/:
#   NAME.sh              runs as a shell script in this session (output NAME.out, status NAME.rc)
#   start-app.sh         starts /usr/bin/roduvera
#   start-app-MODE.sh    starts it with a polkit agent for it (agent.py MODE: right or wrong)
set -u
# Qt offers its widgets to the accessibility bus, where the checks read and press them.
export DISPLAY=:1 QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
state=/tmp/system-session
mkdir -p "$state/req"
chmod 755 "$state"
chmod 1777 "$state/req"
Xvfb :1 -screen 0 1024x640x24 -nolisten tcp -fbdir "$state" >"$state/xvfb.log" 2>&1 &
for _ in $(seq 200); do [ -S /tmp/.X11-unix/X1 ] && break; sleep 0.05; done
trayer --edge top --align right --widthtype request --height 28 --transparent false \
    --tint 0x303030 --SetDockType true >"$state/trayer.log" 2>&1 &
sleep 0.5
start_app() {
    if [ -n "$1" ]; then
        /mnt/system/guest/with-agent.sh "$1" /usr/bin/roduvera >>"$state/roduvera.stderr" 2>&1 &
    else
        /usr/bin/roduvera >>"$state/roduvera.stderr" 2>&1 &
    fi
    echo $! >"$state/roduvera.pid"
}
: >"$state/roduvera.stderr"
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
