#!/bin/bash
# Clicks roduvera's tray icon (the right end of trayer's panel) and picks the menu item N
# places from the top with the keyboard; N 0 leaves the menu open. Usage: tray.sh N, on the
# screen $DISPLAY (default :1)
set -eu
export DISPLAY=${DISPLAY:-:1}
panel="" area=0
for w in $(xdotool search --class trayer); do # the panel is trayer's largest window
    eval "$(xdotool getwindowgeometry --shell "$w")"
    ((WIDTH * HEIGHT > area)) && area=$((WIDTH * HEIGHT)) panel="$X $Y $WIDTH $HEIGHT"
done
[ -n "$panel" ] || { echo "tray.sh: no tray host" >&2; exit 1; }
read -r X Y WIDTH HEIGHT <<<"$panel"
click_x=$((X + WIDTH - 12)) click_y=$((Y + HEIGHT / 2))
# The menu is roduvera's large popup (override-redirect, like its tray icon, which is small),
# not its welcome or another of its windows.
menu_open() {
    for w in $(xdotool search --onlyvisible --class roduvera); do
        eval "$(xdotool getwindowgeometry --shell "$w")"
        ((WIDTH > 60 && HEIGHT > 60)) && xwininfo -id "$w" | grep -q 'Override Redirect State: yes' &&
            return 0
    done
    return 1
}
# A click soon after the last one is a double click to the tray icon, which opens no menu: then
# it clicks again.
for _ in 1 2 3; do
    xdotool mousemove "$click_x" "$click_y" click 1
    for _ in $(seq 20); do menu_open && break 2; sleep 0.1; done
done
menu_open || { echo "tray.sh: the menu did not open" >&2; exit 1; }
sleep 0.2
(($1 > 0)) || exit 0
keys=()
for _ in $(seq "$1"); do keys+=(Down); done
xdotool key "${keys[@]}" Return
