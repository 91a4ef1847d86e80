#!/bin/bash
# Clicks roduvera's tray icon (the right end of trayer's panel) and picks the menu item N
# places from the top with the keyboard. Usage: tray.sh N
set -eu
export DISPLAY=:1
panel="" area=0
for w in $(xdotool search --class trayer); do # the panel is trayer's largest window
    eval "$(xdotool getwindowgeometry --shell "$w")"
    ((WIDTH * HEIGHT > area)) && area=$((WIDTH * HEIGHT)) panel="$X $Y $WIDTH $HEIGHT"
done
[ -n "$panel" ] || { echo "tray.sh: no tray host" >&2; exit 1; }
read -r X Y WIDTH HEIGHT <<<"$panel"
click_x=$((X + WIDTH - 12)) click_y=$((Y + HEIGHT / 2))
# The menu is a window of roduvera's that was not there before the click (a window it shows
# already, such as its welcome, is not the menu).
windows() {
    for w in $(xdotool search --onlyvisible --class roduvera); do
        eval "$(xdotool getwindowgeometry --shell "$w")"
        ((WIDTH > 60 && HEIGHT > 60)) && echo "$w"
    done
}
before=" $(windows | xargs) "
xdotool mousemove "$click_x" "$click_y" click 1
menu_open() {
    for w in $(windows); do
        [[ $before == *" $w "* ]] || return 0
    done
    return 1
}
for _ in $(seq 100); do menu_open && break; sleep 0.1; done
menu_open || { echo "tray.sh: the menu did not open" >&2; exit 1; }
sleep 0.2
keys=()
for _ in $(seq "$1"); do keys+=(Down); done
xdotool key "${keys[@]}" Return
