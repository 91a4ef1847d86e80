"""The real roduvera at home on a Linux desktop: dark or light as the settings portal says, the
screen kept on by whichever service the session has, About as GNOME and KDE show it, and a
clear word instead of a crash where there is no display."""

import fcntl
import os
import subprocess

import dbus
import pytest

from app_fixtures import (APP_BUS_NAME, MOCK_IFACE, approved_before, helper, launch, machine,  # noqa: F401
                          owner_of, power_layout, screen, screenshots_dir, tray_item, tray_watcher)
from waiting import wait_until

ANOTHER = "[roduvera] another instance is already running \u2014 exiting this one"
NO_DISPLAY = ("[roduvera] no display could be opened: the tray application needs a graphical session "
              "(from a terminal, use roduvera on, off, status or run)")
NO_SCREEN_SERVICE = ("[roduvera] this desktop session offers no way to keep the screen on; it may still "
                     "turn off while keep-awake is on")
DISPLAY_NAME = "it.ruvev.roduvera: keep the screen on while armed"
ON = "On \u2014 you can close the lid"
OFF = "Off \u2014 your laptop will sleep normally"
ABOUT = "^About roduvera$"


# The settings portal


PORTAL = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
SETTINGS = "org.freedesktop.portal.Settings"
TEST_IFACE = "it.ruvev.test.Portal"

SET_SCHEME = """
self.scheme = int(args[0])
self.EmitSignal('org.freedesktop.portal.Settings', 'SettingChanged', 'ssv',
                ['org.freedesktop.appearance', 'color-scheme', dbus.UInt32(self.scheme, variant_level=1)])
"""
# ReadOne answers the value in a variant; version 1's Read, all Debian 12 has, in two.
READ_ONE = "ret = dbus.UInt32(getattr(self, 'scheme', 0), variant_level=1)"
READ = "ret = dbus.UInt32(getattr(self, 'scheme', 0), variant_level=2)"


class Portal:
    def __init__(self, session_mocks, session_bus, version, scheme):
        session_mocks.spawn_object(PORTAL, PORTAL_PATH, SETTINGS, system=False)
        self.conn = session_bus.connection()
        self.mock = dbus.Interface(self.conn.get_object(PORTAL, PORTAL_PATH), MOCK_IFACE)
        methods = [("Read", "ss", "v", READ)]
        if version >= 2:
            methods.append(("ReadOne", "ss", "v", READ_ONE))
        self.mock.AddMethods(SETTINGS, methods)
        self.mock.AddMethods(TEST_IFACE, [
            ("SetScheme", "u", "", SET_SCHEME),
            ("StartWith", "u", "", "self.scheme = int(args[0])"),
        ])
        self.mock.AddProperty(SETTINGS, "version", dbus.UInt32(version))
        self.test = dbus.Interface(self.conn.get_object(PORTAL, PORTAL_PATH), TEST_IFACE)
        self.test.StartWith(dbus.UInt32(scheme))

    def set(self, scheme):
        """The user's choice changes: the portal says so with SettingChanged."""
        self.test.SetScheme(dbus.UInt32(scheme))

    def reads(self):
        return [(str(c[1]), [str(a) for a in c[2]]) for c in self.mock.GetCalls() if str(c[1]).startswith("Read")]


def window_box(screen, name):
    found = wait_until(lambda: screen.windows("--onlyvisible", "--name", name), 30)
    assert found, f"no window {name}"
    return screen.geometry(found[0])


def background(screen, shot, box):
    """The colour most of a window's pixels have: its background."""
    colours = screen.crop_colours(shot, *box)
    return max(colours, key=colours.get)


def lightness(c):
    return (max(c) + min(c)) / 2


def open_from_menu(session_bus, label):
    item = tray_item(session_bus)
    item.open()
    item.click(label)
    return item


@pytest.mark.parametrize("version", [2, 1])
def test_windows_follow_the_portals_dark_preference_and_come_back(version, screen, machine, tray_watcher,
                                                                   session_mocks, session_bus, launch, workdir,
                                                                   build_dir):
    portal = Portal(session_mocks, session_bus, version, scheme=0)
    approved_before(workdir)
    app = launch(screen=screen)
    open_from_menu(session_bus, "About roduvera")
    box = window_box(screen, ABOUT)
    shots = screenshots_dir(build_dir)

    # Version 1 has no ReadOne: asked with Read after ReadOne is refused.
    # (dbusmock records only the methods it has.)
    expected = [("ReadOne" if version == 2 else "Read", ["org.freedesktop.appearance", "color-scheme"])]
    assert wait_until(lambda: portal.reads() == expected, 10), portal.reads()

    def looks(name, dark):
        def seen():
            shot = screen.screenshot(shots / name)
            colour = background(screen, shot, box)
            return colour if (lightness(colour) < 100) == dark else None
        return wait_until(seen, 10, step=0.2)

    light = looks(f"app-about-light-portal-v{version}.png", dark=False)
    assert light and lightness(light) > 200, light
    portal.set(1)  # the user switched the desktop to dark
    dark = looks(f"app-about-dark-portal-v{version}.png", dark=True)
    assert dark and lightness(dark) < 70, (dark, app.lines)
    portal.set(2)  # and to light again
    again = looks(f"app-about-light-again-portal-v{version}.png", dark=False)
    assert again == light
    portal.set(1)
    assert looks(f"app-about-dark-again-portal-v{version}.png", dark=True) == dark
    portal.set(0)  # no preference: Qt's own light look
    assert looks(f"app-about-no-preference-portal-v{version}.png", dark=False) == light
    assert app.proc.poll() is None


def test_a_dark_desktop_at_start_gives_dark_windows_from_the_first(screen, machine, tray_watcher, session_mocks,
                                                                   session_bus, launch, workdir, build_dir):
    Portal(session_mocks, session_bus, 1, scheme=1)
    approved_before(workdir)
    launch(screen=screen)
    open_from_menu(session_bus, "Settings\u2026")
    box = window_box(screen, "^roduvera Settings$")

    def dark_seen():
        shot = screen.screenshot(screenshots_dir(build_dir) / "app-settings-dark.png")
        colour = background(screen, shot, box)
        return colour if lightness(colour) < 70 else None

    assert wait_until(dark_seen, 10, step=0.2)


def test_the_menu_roduvera_pops_itself_is_dark_too(screen, machine, session_mocks, session_bus, launch, workdir,
                                                  build_dir):
    """Under an XEmbed tray (trayer) the menu is Qt's own, drawn with the application's palette."""
    Portal(session_mocks, session_bus, 2, scheme=1)
    screen.start_tray_host(workdir, tint="0x202020")
    approved_before(workdir)
    launch(screen=screen)

    def boxes():
        return [screen.geometry(w) for w in screen.windows("--onlyvisible", "--class", "roduvera")]

    icons = wait_until(lambda: [b for b in boxes() if b[2] <= 64 and b[3] <= 64], 30)
    assert icons, boxes()
    x, y, w, h = icons[0]
    screen.click(x + w // 2, y + h // 2)
    menu = wait_until(lambda: next((b for b in boxes() if b[2] > 100 and b[3] > 100), None), 30)
    assert menu, "no menu opened"

    def dark_seen():
        shot = screen.screenshot(screenshots_dir(build_dir) / "app-tray-menu-dark.png")
        colour = background(screen, shot, menu)
        return colour if lightness(colour) < 70 else None

    assert wait_until(dark_seen, 10, step=0.2)


# About


def test_about_shows_name_version_summary_website_and_licence(screen, machine, tray_watcher, session_bus,
                                                              launch, workdir, build_dir):
    approved_before(workdir)
    launch(screen=screen)
    open_from_menu(session_bus, "About roduvera")
    box = window_box(screen, ABOUT)
    shot = screen.screenshot(screenshots_dir(build_dir) / "app-about.png")
    # The website and the licence are links: text in the light palette's link blue, which
    # nothing else in the dialog is drawn in (the default button's frame is a lighter blue).
    colours = screen.crop_colours(shot, *box)
    link_blue = sum(n for (r, g, b), n in colours.items() if r < 80 and g < 80 and b > 180)
    assert link_blue > 300, colours


# The screen kept on at arming


def without_screen_saver(machine, session_bus):
    """The session as sway leaves it: nobody owns org.freedesktop.ScreenSaver."""
    machine.screen_saver.terminate()
    machine.screen_saver.wait(5)
    assert wait_until(lambda: owner_of(session_bus, "org.freedesktop.ScreenSaver") is None, 5)


def gnome_session_manager(session_mocks, session_bus):
    """gnome-session's inhibitors: (application, toplevel window, reason, flags)."""
    session_mocks.spawn_template("gnome-session", system=False)
    conn = session_bus.connection()
    mock = dbus.Interface(conn.get_object("org.gnome.SessionManager", "/org/gnome/SessionManager"), MOCK_IFACE)
    return lambda: [(str(a), int(x), str(r), int(f)) for _, a, x, r, f in mock.ListInhibitors()]


def toggle(item, app, label):
    item.open()
    item.click("Keep my laptop awake")

    def shows():
        item.open()
        return any(i["label"] == label for i in item.items() if not i["separator"])

    assert wait_until(shows, 10), app.log()


def test_on_gnome_the_session_manager_keeps_the_screen_on_while_armed(screen, machine, tray_watcher, helper,
                                                                      session_mocks, session_bus, launch,
                                                                      workdir):
    without_screen_saver(machine, session_bus)
    inhibitors = gnome_session_manager(session_mocks, session_bus)
    approved_before(workdir, "keepScreenOnLidOpen=true\n")
    app = launch(screen=screen)
    item = tray_item(session_bus)
    toggle(item, app, ON)
    assert wait_until(lambda: inhibitors() == [("it.ruvev.roduvera", 0, DISPLAY_NAME, 8)], 5), inhibitors()
    toggle(item, app, OFF)
    assert wait_until(lambda: inhibitors() == [], 5), inhibitors()
    assert NO_SCREEN_SERVICE not in app.log()


def test_where_the_session_has_neither_arming_says_so_once_each_time(screen, machine, tray_watcher, helper,
                                                                     session_mocks, session_bus, launch, workdir):
    without_screen_saver(machine, session_bus)
    approved_before(workdir, "keepScreenOnLidOpen=true\n")
    app = launch(screen=screen)
    item = tray_item(session_bus)
    toggle(item, app, ON)
    assert app.wait_for_line(NO_SCREEN_SERVICE), app.log()
    # The laptop is kept awake all the same: logind's idle lock is held.
    assert wait_until(lambda: "idle" in {w for w, _, _ in machine.inhibitors()}, 5)
    toggle(item, app, OFF)
    toggle(item, app, ON)
    assert wait_until(lambda: app.log().count(NO_SCREEN_SERVICE) == 2, 10), app.log()
    toggle(item, app, OFF)
    assert app.log().count(NO_SCREEN_SERVICE) == 2


# Without a display


def headless(build_dir, workdir, system_bus, session_bus, *args, display=None, timeout=30):
    """roduvera as an SSH shell runs it: no display (or one that cannot be opened), the
    platform Qt would choose by itself."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "JOURNAL_STREAM")}
    runtime = workdir / "runtime"
    runtime.mkdir(exist_ok=True)
    os.chmod(runtime, 0o700)
    env.update({
        "DBUS_SYSTEM_BUS_ADDRESS": system_bus.address,
        "DBUS_SESSION_BUS_ADDRESS": session_bus.address if session_bus else "unix:path=/nonexistent",
        "XDG_CONFIG_HOME": str(workdir / "config"),
        "XDG_RUNTIME_DIR": str(runtime),
        "ASAN_OPTIONS": "detect_leaks=0",
    })
    if display:
        env["DISPLAY"] = display
    return subprocess.run([str(build_dir / "app" / "roduvera"), *args], env=env, capture_output=True, text=True,
                          timeout=timeout)


@pytest.mark.parametrize("display", [None, ":999"], ids=["no DISPLAY", "a display that is not there"])
def test_without_a_display_one_line_and_exit_1(display, build_dir, workdir, system_bus, session_bus, machine):
    out = headless(build_dir, workdir, system_bus, session_bus, display=display)
    assert (out.returncode, out.stdout, out.stderr) == (1, "", NO_DISPLAY + "\n")
    # It leaves nothing behind that would turn a later copy away.
    assert owner_of(session_bus, APP_BUS_NAME) is None


@pytest.mark.parametrize("session", ["bus", "lock"])
def test_a_second_copy_without_a_display_leaves_with_0(session, build_dir, workdir, system_bus, session_bus,
                                                       machine, launch):
    bus = session_bus if session == "bus" else None
    first = launch(platform="offscreen", session=bus)
    if bus:
        assert wait_until(lambda: owner_of(session_bus, APP_BUS_NAME), 20), first.lines
    else:
        assert wait_until(lambda: lock_held(workdir / "runtime" / "it.ruvev.roduvera.lock"), 20), first.lines
    out = headless(build_dir, workdir, system_bus, bus)
    assert (out.returncode, out.stdout, out.stderr) == (0, "", ANOTHER + "\n")
    assert first.proc.poll() is None


def lock_held(path):
    try:
        with open(path) as f:
            fcntl.flock(f, fcntl.LOCK_SH | fcntl.LOCK_NB)
            return False
    except BlockingIOError:
        return True
    except FileNotFoundError:
        return False


def test_terminal_commands_need_no_display(build_dir, workdir, system_bus, session_bus, machine, helper,
                                           launch):
    approved_before(workdir)
    app = launch(platform="offscreen")
    assert wait_until(lambda: owner_of(session_bus, APP_BUS_NAME), 20), app.lines
    for args, text in [(["status"], "off\n"), (["on"], ""), (["status"], "on\n"), (["off"], ""),
                       (["status"], "off \u2014 Stopped because you turned it off.\n")]:
        out = headless(build_dir, workdir, system_bus, session_bus, *args)
        assert (args, out.returncode, out.stdout) == (args, 0, text), out.stderr
        assert "qt.qpa" not in out.stderr and NO_DISPLAY not in out.stderr
