#!/usr/bin/python3
"""roduvera's windows as a screen reader finds them, over the session's accessibility bus (run
in the session: guest/insession.sh).

  a11y.py texts TITLE            the texts of roduvera's window TITLE once it shows: its
                                 labels, then "[BUTTON]" for each button, one a line
  a11y.py press TITLE BUTTON     presses BUTTON of that window, as assistive technology does

Exits 1 with one line saying what is there instead when the window or button does not show
within ten seconds.
"""

import sys
import time

import pyatspi

WAIT = 10.0


def windows(title):
    desktop = pyatspi.Registry.getDesktop(0)
    found = []
    for app in desktop:
        if app is None or app.name != "roduvera":
            continue
        found += [w for w in app if w is not None and w.name == title and
                  w.getState().contains(pyatspi.STATE_SHOWING)]
    return found


def showing(accessible):
    return accessible.getState().contains(pyatspi.STATE_SHOWING)


def labels(window):
    return [a.name for a in pyatspi.findAllDescendants(
        window, lambda a: a.getRole() == pyatspi.ROLE_LABEL and showing(a) and a.name)]


def buttons(window):
    return pyatspi.findAllDescendants(
        window, lambda a: a.getRole() == pyatspi.ROLE_PUSH_BUTTON and showing(a))


def window(title):
    deadline = time.monotonic() + WAIT
    while True:
        found = windows(title)
        if found:
            return found[0]
        if time.monotonic() > deadline:
            names = sorted({w.name for app in pyatspi.Registry.getDesktop(0)
                            if app is not None and app.name == "roduvera" for w in app if w is not None})
            sys.exit(f"a11y.py: roduvera shows no window \u201c{title}\u201d (its windows: {names})")
        time.sleep(0.2)


def main():
    what, title = sys.argv[1], sys.argv[2]
    w = window(title)
    if what == "texts":
        for text in labels(w):
            print(text)
        for button in buttons(w):
            print(f"[{button.name}]")
        return
    wanted = sys.argv[3]
    deadline = time.monotonic() + WAIT
    while True:
        for button in buttons(w):
            if button.name == wanted:
                action = button.queryAction()
                names = [action.getName(i) for i in range(action.nActions)]
                action.doAction(names.index("Press"))
                # Qt animates the press before it clicks: done once the button has gone with
                # its window (or the window has changed).
                gone = time.monotonic() + WAIT
                while time.monotonic() < gone:
                    try:
                        if not showing(button):
                            break
                    except Exception:  # the button itself is gone
                        break
                    time.sleep(0.05)
                print(f"pressed \u201c{wanted}\u201d")
                return
        if time.monotonic() > deadline:
            sys.exit(f"a11y.py: no \u201c{wanted}\u201d in \u201c{title}\u201d "
                     f"(its buttons: {[b.name for b in buttons(w)]})")
        time.sleep(0.2)


main()
