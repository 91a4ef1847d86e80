"""Driving a running sandbox: the laptop's lid, mains, battery, heat and external display, and
roduvera's user interface as a desktop and a screen reader reach it (its tray menu over
com.canonical.dbusmenu, its buttons over AT-SPI, its windows over X), and the screen itself."""

import os
import re
import subprocess
import time

from sandboxing.base import (RUN_COMMAND, STATE, fail, lid_tree, mock_iface, session_bus, sysfs_tree,
                             system_bus, wait_until)
from sandboxing.laptop import THERMAL_NAMES, THERMAL_TEMPS


# The laptop


def lid(state, position):
    """Closes or opens the lid: logind's LidClosed changes without a word, as the kernel's switch
    reaches it, and the ACPI lid reads the same."""
    import dbus
    closed = position == "close"
    logind = mock_iface(system_bus(state), "org.freedesktop.login1", "/org/freedesktop/login1")
    logind.SetLidClosed(dbus.Boolean(closed))
    lid_tree().set(closed)
    print(f"sandbox: the lid is {'closed' if closed else 'open'}")


def power(state, change):
    """Unplugs or plugs in the mains, in UPower and in the sysfs tree."""
    import dbus
    plugged = change == "plug"
    sysbus = system_bus(state)
    upower = mock_iface(sysbus, "org.freedesktop.UPower", "/org/freedesktop/UPower")
    upower.SetDeviceProperties(state["ac_path"], {"Online": dbus.Boolean(plugged)})
    upower.SetDeviceProperties(state["battery_path"], {"State": dbus.UInt32(1 if plugged else 2)})
    upower.UpdateProperties("org.freedesktop.UPower", {"OnBattery": dbus.Boolean(not plugged)})
    tree = sysfs_tree()
    tree.set_online("AC", plugged)
    tree.set_status("BAT0", "Charging" if plugged else "Discharging")
    print(f"sandbox: the mains are {'plugged in' if plugged else 'unplugged'}")


def charge(state, percent):
    """Sets the battery's charge, in UPower and in the sysfs tree."""
    import dbus
    percent = int(percent)
    upower = mock_iface(system_bus(state), "org.freedesktop.UPower", "/org/freedesktop/UPower")
    upower.SetDeviceProperties(state["battery_path"], {"Percentage": dbus.Double(percent)})
    sysfs_tree().set_capacity("BAT0", percent)
    print(f"sandbox: the battery is at {percent} %")


def thermal(_state, level):
    """Heats the ACPI zone to the level's reading."""
    level = int(level)
    sysfs_tree().set_temp(0, THERMAL_TEMPS[level])
    print(f"sandbox: the machine is at thermal level {level} ({THERMAL_NAMES[level]}, "
          f"its ACPI zone at {THERMAL_TEMPS[level] // 1000} °C)")


def display(_state, change):
    """Attaches or detaches the external display (its HDMI connector)."""
    sysfs_tree().connector("card0-HDMI-A-1", connected=change == "plug")
    print(f"sandbox: the external display is {'plugged in' if change == 'plug' else 'unplugged'}")


# The screen


def screenshot(state, path):
    if "display" not in state:
        fail("the sandbox was started with --no-app: it has no screen")
    if subprocess.run(["import", "-display", state["display"], "-window", "root", path]).returncode != 0:
        fail(f"the screenshot could not be written to {path}")
    print(f"sandbox: saved the screen to {path}")


def window_geometry(env, win):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", win], env=env, capture_output=True,
                         text=True).stdout
    vals = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return int(vals["X"]), int(vals["Y"]), int(vals["WIDTH"]), int(vals["HEIGHT"])


def click_tray(state):
    """Clicks the tray icon: the right end of the tray panel, where the icon is."""
    if "display" not in state:
        fail("the sandbox was started with --no-app: it has no tray")
    env = dict(os.environ, DISPLAY=state["display"])
    host = "SandboxTray" if state.get("tray") == "sni" else "trayer"
    wins = subprocess.run(["xdotool", "search", "--class", host], env=env, capture_output=True,
                          text=True).stdout.split()
    panels = sorted((window_geometry(env, w) for w in wins), key=lambda g: g[2] * g[3])
    if not panels and state.get("tray") == "xembed" and not state.get("xvfb"):
        fail("roduvera's icon is in this desktop's own tray (started with --xembed): click it there")
    if not panels:
        fail(f"the sandbox's tray panel is gone (see {STATE}/tray.log)")
    x, y, w, h = panels[-1]
    subprocess.run(["xdotool", "mousemove", str(x + w - 14), str(y + h // 2), "click", "1"], env=env,
                   check=True)
    print("sandbox: clicked the tray icon")


# Driving the user interface by text


def same_title(shown, typed):
    """Whether a title typed on a terminal names the one shown: three dots stand for the
    ellipsis, a straight apostrophe for the typographic one, and case does not matter."""
    def plain(text):
        return text.replace("\u2026", "...").replace("\u2019", "'").replace("&", "").strip().casefold()
    return plain(shown) == plain(typed)


def quoted(titles):
    return ", ".join(f"\u201c{t}\u201d" for t in titles) or "none"


def dbusmenu_label(label):
    """A com.canonical.dbusmenu label as shown: "_" marks the access key, "__" is an underscore."""
    return re.sub(r"_(_?)", lambda m: m.group(1), str(label))


def tray_menu(state, timeout=10.0):
    """The tray item's exported menu, once the application has registered its item."""
    import dbus
    if state.get("tray") != "sni":
        fail("this sandbox's tray is XEmbed (started with --xembed), which exports no menu: "
             "use click-tray, or start it again without --xembed")
    conn = session_bus(state)
    watcher = dbus.Interface(conn.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher"),
                             dbus.PROPERTIES_IFACE)
    deadline = time.monotonic() + timeout
    while True:
        items = watcher.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")
        if items:
            break
        if time.monotonic() > deadline:
            fail(f"roduvera has no icon in the tray (see {STATE}/roduvera.log)")
        time.sleep(0.1)
    service, _, path = str(items[0]).partition("/")
    item = dbus.Interface(conn.get_object(service, "/" + path), dbus.PROPERTIES_IFACE)
    menu_path = item.Get("org.kde.StatusNotifierItem", "Menu")
    return dbus.Interface(conn.get_object(service, menu_path), "com.canonical.dbusmenu")


def menu_entries(menu):
    """The menu's visible items: (id, title, enabled), submenus' items after their parent."""
    import dbus
    _revision, layout = menu.GetLayout(dbus.Int32(0), dbus.Int32(-1), dbus.Array([], signature="s"))
    entries = []

    def walk(node):
        for cid, props, children in node[2]:
            if props.get("type") == "separator" or not props.get("visible", True):
                continue
            entries.append((int(cid), dbusmenu_label(props.get("label", "")), bool(props.get("enabled", True))))
            walk((cid, props, children))

    walk(layout)
    return entries


def choose_menu_item(state, title):
    """Opens the tray menu and chooses the item, as the desktop's tray does over DBusMenu."""
    import dbus
    menu = tray_menu(state)
    no_data = dbus.Int32(0, variant_level=1)
    menu.AboutToShow(dbus.Int32(0))
    menu.Event(dbus.Int32(0), "opened", no_data, dbus.UInt32(0))
    chose = False
    try:
        entries = menu_entries(menu)
        chosen = [e for e in entries if same_title(e[1], title)]
        if not chosen:
            fail(f"the tray menu has no item \u201c{title}\u201d; it has {quoted(e[1] for e in entries)}")
        cid, shown, enabled = chosen[0]
        if not enabled:
            fail(f"\u201c{shown}\u201d is greyed out in the tray menu now")
        try:
            menu.Event(dbus.Int32(cid), "clicked", no_data, dbus.UInt32(0))
        except dbus.DBusException:
            # "Quit roduvera" may end it before it answers: then the click is what it did.
            if not left_the_bus(state):
                raise
        chose = True
    finally:
        try:
            menu.Event(dbus.Int32(0), "closed", no_data, dbus.UInt32(0))
        except dbus.DBusException:
            if not (chose and left_the_bus(state)):
                raise
    if same_title(shown, QUIT_ITEM):
        # Quitting turns keep-awake off first, which may take the helper's two seconds.
        if not left_the_bus(state, timeout=10):
            fail(f"chose \u201c{shown}\u201d in the tray menu, but roduvera is still running")
        print(f"sandbox: chose \u201c{shown}\u201d in the tray menu; roduvera has quit")
        return
    print(f"sandbox: chose \u201c{shown}\u201d in the tray menu")


QUIT_ITEM = "Quit roduvera"


def left_the_bus(state, timeout=5.0):
    """Whether roduvera has left the sandbox's session bus (or does within timeout seconds)."""
    import dbus
    conn = session_bus(state)
    try:
        bus = dbus.Interface(conn.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                             "org.freedesktop.DBus")
        return wait_until(lambda: not bus.NameHasOwner("it.ruvev.roduvera"), timeout)
    finally:
        conn.close()


def accessibility(state):
    """pyatspi, reaching the sandbox's accessibility bus (never a desktop's own)."""
    if "a11y_bus" not in state:
        fail("the sandbox was started with --no-app: it has no windows")
    os.environ["AT_SPI_BUS_ADDRESS"] = state["a11y_bus"]
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = state["session_bus"]
    try:
        import pyatspi
    except ImportError:
        fail(f"python3-pyatspi is missing (scripts/setup.sh, which {RUN_COMMAND} runs, installs it)")
    return pyatspi


BUTTON_ROLES = ("ROLE_PUSH_BUTTON", "ROLE_TOGGLE_BUTTON", "ROLE_CHECK_BOX", "ROLE_RADIO_BUTTON")


def app_windows(pyatspi):
    """roduvera's windows that show, the active one first."""
    desktop = pyatspi.Registry.getDesktop(0)
    windows = []
    for app in desktop:
        if app is not None and app.name == "roduvera":
            windows += [w for w in app if w is not None and w.getState().contains(pyatspi.STATE_SHOWING)]
    return sorted(windows, key=lambda w: not w.getState().contains(pyatspi.STATE_ACTIVE))


def buttons_of(pyatspi, window):
    roles = {getattr(pyatspi, r) for r in BUTTON_ROLES}
    return pyatspi.findAllDescendants(
        window, lambda a: a.getRole() in roles and a.getState().contains(pyatspi.STATE_SHOWING))


def await_press(pyatspi, button, timeout=1.0):
    """Waits a moment for a pressed button to go away with its window: Qt animates the press
    before it clicks, and the next command must find what the click opened or closed."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if not button.getState().contains(pyatspi.STATE_SHOWING):
                return
        except Exception:  # the button is gone
            return
        time.sleep(0.02)


def press_button(state, title, timeout=5.0):
    """Presses the button of roduvera's front window (else of another of its windows) through
    the accessibility tree, as assistive technology does."""
    pyatspi = accessibility(state)
    deadline = time.monotonic() + timeout
    while True:
        windows = app_windows(pyatspi)
        for window in windows:
            for button in buttons_of(pyatspi, window):
                if same_title(button.name, title):
                    if not button.getState().contains(pyatspi.STATE_ENABLED):
                        fail(f"\u201c{button.name}\u201d is greyed out now")
                    # Named before the press: the press may close the window or end roduvera.
                    done = f"sandbox: pressed \u201c{button.name}\u201d in \u201c{window.name or 'roduvera'}\u201d"
                    action = button.queryAction()
                    names = [action.getName(i) for i in range(action.nActions)]
                    # A switch offers Toggle instead of Press, as a screen reader finds it.
                    action.doAction(names.index("Press" if "Press" in names else "Toggle"))
                    await_press(pyatspi, button)
                    print(done)
                    return
        if time.monotonic() > deadline:
            break
        time.sleep(0.2)
    if not windows:
        fail(f"roduvera shows no window with a \u201c{title}\u201d button (it shows no window now)")
    front = windows[0]
    fail(f"roduvera shows no \u201c{title}\u201d button; its front window \u201c{front.name}\u201d has "
         f"{quoted(b.name for b in buttons_of(pyatspi, front))}")


def close_front_window(state):
    """Asks roduvera's front window to close (WM_DELETE_WINDOW), as its title bar's close button
    does."""
    if "display" not in state:
        fail("the sandbox was started with --no-app: it has no windows")
    try:
        from Xlib import X, display as xdisplay, error as xerror, protocol
    except ImportError:
        fail(f"python3-xlib is missing (scripts/setup.sh, which {RUN_COMMAND} runs, installs it)")
    dpy = xdisplay.Display(state["display"])
    try:
        for top in reversed(dpy.screen().root.query_tree().children):
            # A window listed a moment ago (a menu, an alert) may be gone by the time it is asked.
            try:
                attrs = top.get_attributes()
                if attrs.map_state != X.IsViewable or attrs.override_redirect:
                    continue
                # Under a window manager the application's window sits inside the manager's frame.
                candidates = []
                for win in [top] + list(top.query_tree().children):
                    cls = win.get_wm_class()
                    geo = win.get_geometry()
                    if cls and "roduvera" in cls and geo.width > 60 and geo.height > 60:
                        candidates.append((win, win.get_wm_name()))
            except xerror.BadWindow:
                continue
            for win, name in candidates:
                protocols = dpy.intern_atom("WM_PROTOCOLS")
                event = protocol.event.ClientMessage(
                    window=win, client_type=protocols,
                    data=(32, [dpy.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
                win.send_event(event)
                # A round trip, not just a flush: the request must have reached the server
                # before this connection closes, or the window may never get it.
                dpy.sync()
                print(f"sandbox: closed \u201c{name or 'roduvera'}\u201d")
                return
        fail("roduvera shows no window to close")
    finally:
        dpy.close()
