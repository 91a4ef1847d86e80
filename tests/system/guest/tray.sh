#!/bin/bash
# Clicks roduvera's icon in the panel's status tray (the panel's one plugin, at its left end) and
# picks the item N places from the top of the menu the panel shows, with the keyboard; N 0
# leaves the menu open. Usage: tray.sh N, on the screen $DISPLAY (default :1)
set -eu
export DISPLAY=${DISPLAY:-:1}
click_x=12 click_y=14
# The menu is a large popup (override-redirect) window on the screen.
menu_open() {
    for w in $(xwininfo -root -children | awk '/^ +0x/{print $1}'); do
        info=$(xwininfo -id "$w")
        grep -q 'Map State: IsViewable' <<<"$info" || continue
        grep -q 'Override Redirect State: yes' <<<"$info" || continue
        width=$(awk '/Width:/{print $2}' <<<"$info")
        height=$(awk '/Height:/{print $2}' <<<"$info")
        ((width > 60 && height > 60)) && return 0
    done
    return 1
}
! menu_open || { echo "tray.sh: a menu is open already" >&2; exit 1; }
xdotool mousemove "$click_x" "$click_y" click 1
for _ in $(seq 50); do menu_open && break; sleep 0.1; done
menu_open || { echo "tray.sh: the menu did not open" >&2; exit 1; }
sleep 0.2
(($1 > 0)) || exit 0
keys=()
for _ in $(seq "$1"); do keys+=(Down); done
xdotool key "${keys[@]}" Return
