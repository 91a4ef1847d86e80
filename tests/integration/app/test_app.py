"""The real roduvera: single instance, the tray menu and icon over StatusNotifierItem, the
XEmbed tray under trayer with screenshots, the window standing in for a missing tray, the
must-install mode, and arming against the real helper."""

import os
import pathlib
import signal
import subprocess
import time

import dbus
import pytest

from app_fixtures import (APP_BUS_NAME, ON_COLOUR, App, approved_before, copy_app_outside, helper,  # noqa: F401
                          helper_round_trip, launch, machine, owner_of, power_layout, screen, screenshots_dir,
                          start_tray_watcher, tray_item, tray_watcher)
from conftest import PrivateBus, mocks_on
from waiting import wait_until

ANOTHER = "[roduvera] another instance is already running \u2014 exiting this one"
NO_TRAY = "[roduvera] no system tray is available \u2014 showing roduvera\u2019s menu in a small window instead"

OFF = "Off \u2014 your laptop will sleep normally"
ON = "On \u2014 you can close the lid"
SETUP = "Finish the one-time setup to begin"


# Single instance


def test_a_second_copy_exits_with_0_and_leaves_the_first_alone(launch, session_bus, machine):
    first = launch(platform="offscreen")
    assert wait_until(lambda: owner_of(session_bus, APP_BUS_NAME)), first.lines
    owner = owner_of(session_bus, APP_BUS_NAME)

    second = launch(platform="offscreen", name="second")
    assert second.wait_exit(20) == 0
    second.terminate()
    assert ANOTHER in second.log()
    assert owner_of(session_bus, APP_BUS_NAME) == owner
    assert first.proc.poll() is None

    # The first copy leaves on SIGTERM (logout) through the orderly quit: exit status 0.
    assert first.terminate() == 0


def holds_flock(pid, path):
    """Whether process pid holds a flock on the file at path (as /proc/locks lists them:
    "1: FLOCK  ADVISORY  WRITE PID MAJOR:MINOR:INODE 0 EOF")."""
    try:
        inode = os.stat(path).st_ino
    except FileNotFoundError:
        return False
    with open("/proc/locks") as locks:
        for line in locks:
            fields = line.split()
            if len(fields) > 5 and fields[1] == "FLOCK" and fields[4] == str(pid) and \
                    fields[5].rsplit(":", 1)[-1] == str(inode):
                return True
    return False


def test_without_a_session_bus_a_lock_file_keeps_it_to_one_copy(launch, workdir, machine):
    first = launch(platform="offscreen", session=None)
    lock = workdir / "runtime" / "it.ruvev.roduvera.lock"
    assert wait_until(lambda: holds_flock(first.proc.pid, lock)), first.lines
    second = launch(platform="offscreen", session=None, name="second")
    assert second.wait_exit(20) == 0
    second.terminate()
    assert ANOTHER in second.log()
    assert first.proc.poll() is None


# The tray over StatusNotifierItem


def test_tray_menu_has_its_items_flags_and_shortcuts(screen, machine, tray_watcher, launch, session_bus, workdir):
    approved_before(workdir)
    app = launch(screen=screen)
    item = tray_item(session_bus)

    items = item.open()
    visible = [i for i in items if i["visible"]]
    shape = [("-" if i["separator"] else i["label"]) for i in visible]
    assert shape == ["Keep my laptop awake", OFF, "-", "About roduvera", "Settings\u2026",
                     "Check for Updates\u2026", "-", "Uninstall roduvera\u2026", "Quit roduvera"]
    toggle = item.item("Keep my laptop awake")
    assert toggle["enabled"] and toggle["toggle"] == "checkmark" and not toggle["checked"]
    assert not item.item(OFF)["enabled"]
    assert not item.item("Finish setup\u2026")["visible"]
    assert item.item("Settings\u2026")["shortcut"] == [["Control", ","]]
    assert item.item("Quit roduvera")["shortcut"] == [["Control", "Q"]]
    assert item.item("About roduvera")["shortcut"] == []

    # Off: a light laptop in a dark band, in greys, named after the installed tray icon (in the
    # icon folder the item points the host at) so the host may draw and recolour its own.
    colours = item.icon_colours()
    assert colours and all(r == g == b for r, g, b in colours)
    assert max(colours) >= (240, 240, 240) and min(colours) <= (10, 10, 10), colours
    assert str(item.prop("IconName")) == "it.ruvev.roduvera-tray"
    theme = pathlib.Path(str(item.prop("IconThemePath")))
    assert (theme / "hicolor" / "scalable" / "status" / "it.ruvev.roduvera-tray.svg").is_file(), theme
    # Every click shows the menu; the tooltip is the status line.
    assert bool(item.prop("ItemIsMenu"))
    assert str(item.prop("ToolTip")[2]) == OFF

    # Quit from the menu: the clean-up runs and the program ends with 0.
    item.click("Quit roduvera")
    assert app.wait_exit(15) == 0


def test_opening_the_menu_shows_a_registration_change_made_elsewhere(screen, machine, tray_watcher, launch,
                                                                     session_bus, workdir):
    approved_before(workdir)
    machine.set_unit_state("masked")
    launch(screen=screen)
    item = tray_item(session_bus)
    item.open()
    assert item.item(SETUP)
    assert item.item("Finish setup\u2026")["visible"]
    assert not item.item("Keep my laptop awake")["enabled"]

    machine.set_unit_state("static")  # switched on in the Login Items window or by systemctl
    # Opening the menu asks systemd afresh; the open menu follows its answer.
    assert wait_until(lambda: _has(item, OFF), 5), item.items()
    assert not item.item("Finish setup\u2026")["visible"]
    assert item.item("Keep my laptop awake")["enabled"]


def test_a_registration_change_systemd_announces_shows_in_the_menu_by_itself(
        screen, machine, tray_watcher, helper, launch, session_bus, workdir):
    # The helper runs: an approved application that cannot reach it warms it up in the
    # background, re-registering it with systemd every round, which would show the change too.
    approved_before(workdir)
    launch(screen=screen)
    item = tray_item(session_bus)
    # Read as a panel reads a menu it shows, without opening it again.
    assert not item.item("Finish setup\u2026")["visible"]
    asked = machine.systemd_calls().count("GetUnitFileState")
    machine.set_unit_state("masked")  # masked elsewhere, by systemctl
    assert not item.item("Finish setup\u2026")["visible"], "nothing said so yet"
    # Nor has the application asked systemd since: what changes the menu below is the signal.
    assert machine.systemd_calls().count("GetUnitFileState") == asked
    machine.announce_unit_files_changed()
    assert wait_until(lambda: item.item("Finish setup\u2026")["visible"], 5), item.items()
    assert item.item(SETUP)
    assert not item.item("Keep my laptop awake")["enabled"]


def control_on(session_bus, timeout=1.0):
    """The Control interface's On property, asked with a time-out of its own: (answer, seconds
    it took), or (None, seconds) when no answer came in time."""
    conn = session_bus.connection()
    started = time.monotonic()
    try:
        props = dbus.Interface(conn.get_object(APP_BUS_NAME, "/it/ruvev/roduvera"),
                               "org.freedesktop.DBus.Properties")
        return bool(props.Get("it.ruvev.roduvera.Control", "On", timeout=timeout)), \
            time.monotonic() - started
    except dbus.DBusException:
        return None, time.monotonic() - started
    finally:
        conn.close()


def test_a_slow_registration_at_launch_leaves_the_command_line_answered(machine, launch,
                                                                       session_bus, workdir):
    approved_before(workdir)
    machine.set_unit_state("masked")
    started = workdir / "unmask-started"
    machine.slow_unit_call("UnmaskUnitFiles", "asb", "a(sss)", 4, "ret = []", started)
    app = launch(platform="offscreen")
    assert wait_until(started.exists, 10), app.log()
    # systemd is still busy with the launch's registration: the command line is answered anyway.
    on, took = control_on(session_bus)
    assert on is False and took < 1.0, (on, took)
    assert not any(line.startswith("[roduvera] helper register") for line in app.log())
    # The launch goes on once systemd has answered (the mock's unit stays masked).
    assert app.wait_for_line("[roduvera] helper registered, status=0", 15), app.log()


def test_while_uninstall_waits_for_systemd_the_menu_and_the_command_line_are_served(
        screen, machine, tray_watcher, launch, session_bus, workdir):
    approved_before(workdir)
    app = launch(screen=screen)
    item = tray_item(session_bus)
    item.open()
    # Stopping the unit waits as if systemd's polkit prompt were open.
    started = workdir / "stop-started"
    machine.slow_unit_call("StopUnit", "ss", "o", 5,
                           "ret = dbus.ObjectPath('/org/freedesktop/systemd1/job/1')", started)
    item.click("Uninstall roduvera\u2026")
    alert = wait_until(lambda: screen.windows("--onlyvisible", "--name", "^roduvera$"), 30)
    assert alert
    screen.key(alert[0], "Return")  # "Remove"
    assert wait_until(started.exists, 10), app.log()

    started = time.monotonic()
    items = item.open()
    assert time.monotonic() - started < 1.0
    # The commands are inert while the process winds down, and say so.
    assert not item.item("Keep my laptop awake")["enabled"]
    assert [i["label"] for i in items if not i["separator"] and i["visible"]][0] == \
        "Keep my laptop awake"
    on, took = control_on(session_bus)
    assert on is False and took < 1.0, (on, took)
    assert len(screen.windows("--onlyvisible", "--name", "^roduvera$")) == 0, "no outcome yet"

    # Once systemd has answered, the uninstall goes on to its outcome.
    assert wait_until(lambda: "MaskUnitFiles" in machine.systemd_calls(), 15)
    outcome = wait_until(lambda: screen.windows("--onlyvisible", "--name", "^roduvera$"), 30)
    assert outcome
    screen.key(outcome[0], "Return")
    assert app.wait_exit(15) == 0


def test_arming_turns_the_icon_blue_and_quitting_lets_the_machine_sleep(screen, machine, tray_watcher, helper,
                                                                        launch, session_bus, workdir):
    approved_before(workdir)
    app = launch(screen=screen)
    item = tray_item(session_bus)

    item.open()
    item.click("Keep my laptop awake")
    assert wait_until(lambda: _has(item, ON), 10), app.log()
    assert item.item("Keep my laptop awake")["checked"]
    colours = item.icon_colours()
    assert ON_COLOUR in colours and max(colours, key=colours.get) in (ON_COLOUR, (0, 0, 0)), colours
    assert str(item.prop("IconName")) == "it.ruvev.roduvera-tray-on"
    assert str(item.prop("ToolTip")[2]) == ON
    # The helper's sleep lock and the application's idle lock, both with logind.
    assert wait_until(lambda: {"sleep:handle-lid-switch", "idle"} <= {w for w, _, _ in machine.inhibitors()},
                      5), machine.inhibitors()

    # Off again from the menu.
    item.click("Keep my laptop awake")
    assert wait_until(lambda: _has(item, OFF), 10), app.log()
    assert all(r == g == b for r, g, b in item.icon_colours())

    # On, then quit: the clean-up tells the helper, and nothing keeps the machine awake.
    item.click("Keep my laptop awake")
    assert wait_until(lambda: _has(item, ON), 30)
    item.click("Quit roduvera")
    assert app.wait_exit(15) == 0
    assert wait_until(lambda: not machine.inhibitors(), 5), machine.inhibitors()


def lid_holds(machine):
    return sum(1 for what, who, _ in machine.inhibitors()
               if what == "sleep:handle-lid-switch" and who == "it.ruvev.roduvera")


@pytest.mark.parametrize("ends", ["killed", "turned-off", "quit"])
def test_two_instances_each_hold_their_own_and_one_ending_leaves_the_others(
        ends, screen, machine, tray_watcher, helper, launch, session_bus, workdir, build_dir,
        system_bus):
    """Two sessions (fast user switching, or a second instance on a session bus of its own) both
    On: each has a sleep hold of its own with the helper, so one ending its keep-awake, however
    it ends, leaves the other's held and both menus tell the truth."""
    approved_before(workdir)
    first = launch(screen=screen)
    first_item = tray_item(session_bus)
    first_item.open()
    first_item.click("Keep my laptop awake")
    assert wait_until(lambda: _has(first_item, ON) and lid_holds(machine) == 1, 10), first.log()

    other = workdir / "other-session"
    other.mkdir()
    (other / "services").mkdir()
    bus = PrivateBus(other, "session", other / "services")
    mocks = mocks_on("session", bus, other)
    second = None
    try:
        start_tray_watcher(mocks, bus)
        approved_before(other)
        second = App(build_dir, other, system_bus, bus, screen=screen, name="second")
        second_item = tray_item(bus)
        second_item.open()
        second_item.click("Keep my laptop awake")
        assert wait_until(lambda: _has(second_item, ON) and lid_holds(machine) == 2, 10), \
            (second.log(), machine.inhibitors())

        if ends == "killed":
            second.proc.send_signal(signal.SIGKILL)
            second.wait_exit(5)
        elif ends == "turned-off":
            second_item.click("Keep my laptop awake")
            assert wait_until(lambda: _has(second_item, OFF), 10), second.log()
            assert not second_item.item("Keep my laptop awake")["checked"]
        else:
            second_item.click("Quit roduvera")
            assert second.wait_exit(15) == 0
        assert wait_until(lambda: lid_holds(machine) == 1, 5), machine.inhibitors()
        # Held, and not for a moment only: the helper has dealt with all that came before a call
        # it answers now, and the first application answers its menu.
        helper_round_trip(system_bus)
        assert lid_holds(machine) == 1, machine.inhibitors()
        assert _has(first_item, ON) and first_item.item("Keep my laptop awake")["checked"]
    finally:
        if second:
            second.terminate()
        mocks.stop()
        bus.stop()

    # The first one's own off lifts the last hold.
    first_item.click("Keep my laptop awake")
    assert wait_until(lambda: _has(first_item, OFF) and lid_holds(machine) == 0, 10), \
        machine.inhibitors()


def test_a_stuck_screen_saver_holds_up_neither_arming_nor_the_menu(screen, machine, tray_watcher, helper,
                                                                    launch, session_bus, session_mocks,
                                                                    workdir):
    approved_before(workdir)
    conf = workdir / "config" / "it.ruvev.roduvera" / "roduvera.conf"
    conf.write_text(conf.read_text() + "keepScreenOnLidOpen=true\n")
    app = launch(screen=screen)
    item = tray_item(session_bus)
    saver = machine.screen_saver
    saver.send_signal(signal.SIGSTOP)  # owns its name, answers nothing
    try:
        item.open()
        started = time.monotonic()
        item.click("Keep my laptop awake")
        assert wait_until(lambda: _has(item, ON), 10), app.log()
        # Turned on without waiting for the screen saver, whose calls time out after seconds.
        assert time.monotonic() - started < 2.5
        assert wait_until(lambda: "idle" in {w for w, _, _ in machine.inhibitors()}, 5)
        item.click("Keep my laptop awake")
        assert wait_until(lambda: _has(item, OFF), 10), app.log()
    finally:
        saver.send_signal(signal.SIGCONT)
    assert wait_until(lambda: "idle" not in {w for w, _, _ in machine.inhibitors()}, 5)


def test_arming_on_battery_is_refused_with_the_policy_alert(screen, machine, tray_watcher, launch, session_bus,
                                                             workdir, build_dir):
    approved_before(workdir)
    machine.unplug()
    app = launch(screen=screen)
    item = tray_item(session_bus)
    item.open()
    item.click("Keep my laptop awake")

    reason = ("Your laptop is on battery. Plug it in, or turn on \u201cKeep going on battery power\u201d in "
              "Settings.")
    assert app.wait_for_line("[roduvera] Can\u2019t turn on yet: " + reason), app.log()
    alert = wait_until(lambda: screen.windows("--onlyvisible", "--name", "^roduvera$"), 30)
    assert alert
    assert screen.painted(alert[0], screenshots_dir(build_dir) / "app-alert-cant-turn-on.png"), "the alert is blank"

    # No "Cancel" here: Escape ends the alert without choosing "Open Settings…".
    screen.key(alert[0], "Escape")
    assert wait_until(lambda: not screen.windows("--onlyvisible", "--name", "^roduvera$"), 30)
    assert not screen.windows("--onlyvisible", "--name", "^roduvera Settings$")
    assert _has(item, OFF)
    assert "idle" not in {w for w, _, _ in machine.inhibitors()}


def _has(item, label):
    item.open()
    try:
        item.item(label)
        return True
    except KeyError:
        return False


# The XEmbed tray under trayer, as a user sees it


def tray_icon_box(screen):
    """The tray icon's rectangle on the screen: the small window the tray host embedded."""
    boxes = [screen.geometry(w) for w in screen.windows("--onlyvisible", "--class", "roduvera")]
    icons = [b for b in boxes if b[2] <= 64 and b[3] <= 64]
    assert icons, boxes
    return icons[0]


def open_menu(screen, box):
    """Clicks the icon and returns the rectangle of the menu that opens."""
    x, y, w, h = box
    screen.click(x + w // 2, y + h // 2)

    def menu():
        boxes = [screen.geometry(w) for w in screen.windows("--onlyvisible", "--class", "roduvera")]
        big = [b for b in boxes if b[2] > 100 and b[3] > 100]
        return big[0] if big else None

    found = wait_until(menu, 30)
    assert found, "no menu opened"
    return found


def is_on_colour(c):
    r, g, b = c
    return abs(r - 90) < 10 and abs(g - 170) < 10 and b > 240


def icon_shot(screen, path, drawn, timeout=10):
    """(a screenshot, the tray icon's rectangle) once drawn(the icon's colours) holds, or
    (None, None): the tray embeds the icon's window before the application has drawn into it."""
    def look():
        try:
            box = tray_icon_box(screen)
        except AssertionError:  # not embedded at its size yet
            return None
        shot = screen.screenshot(path)
        return (shot, box) if drawn(screen.crop_colours(shot, *box)) else None

    assert wait_until(lambda: screen.windows("--onlyvisible", "--class", "roduvera"), 30)
    return wait_until(look, timeout) or (None, None)


def test_xembed_tray_icon_and_open_menu_on_screen(screen, machine, launch, workdir, build_dir):
    screen.start_tray_host(workdir)
    approved_before(workdir)
    launch(screen=screen)
    shots = screenshots_dir(build_dir)
    # A drawing, not an empty square.
    off, box = icon_shot(screen, shots / "app-tray-off.png", lambda colours: len(colours) > 1)
    assert off, "the icon's square stayed empty"
    colours = screen.crop_colours(off, *box)
    assert all(max(c) - min(c) < 12 for c in colours), colours  # monochrome
    assert not any(is_on_colour(c) for c in colours)

    mx, my, mw, mh = open_menu(screen, box)
    # The menu has text on it once drawn.
    assert wait_until(lambda: len(screen.crop_colours(screen.screenshot(shots / "app-tray-menu-open.png"),
                                                      mx, my, mw, mh)) > 10, 10), "the menu has no text"


def test_a_quick_second_click_after_the_menu_closed_opens_it_again(screen, machine, launch, workdir):
    screen.start_tray_host(workdir)
    approved_before(workdir)
    launch(screen=screen)
    shot, box = icon_shot(screen, pathlib.Path(workdir) / "icon.png", lambda colours: len(colours) > 1)
    assert shot, "the icon's square stayed empty"
    x, y, w, h = box
    # Open, close from the keyboard, click again: the two presses are close enough for the
    # toolkit to call the second a double click.
    subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1", "sleep", "0.15",
                    "key", "Escape", "sleep", "0.05", "click", "1"], env=screen.env, check=True)

    def menu_open():
        boxes = [screen.geometry(w) for w in screen.windows("--onlyvisible", "--class", "roduvera")]
        return any(b[2] > 100 and b[3] > 100 for b in boxes)

    assert wait_until(menu_open, 10), "the second click opened no menu"


def test_xembed_tray_icon_turns_blue_when_armed(screen, machine, helper, launch, workdir, build_dir):
    screen.start_tray_host(workdir)
    approved_before(workdir)
    app = launch(screen=screen)
    shot, box = icon_shot(screen, pathlib.Path(workdir) / "icon.png", lambda colours: len(colours) > 1)
    assert shot, "the icon's square stayed empty"
    mx, my, mw, mh = open_menu(screen, box)
    # The first item of the menu is "Keep my laptop awake".
    screen.click(mx + 40, my + 12)
    assert wait_until(lambda: "idle" in {w for w, _, _ in machine.inhibitors()}, 10), app.log()
    on, _ = icon_shot(screen, screenshots_dir(build_dir) / "app-tray-on.png",
                      lambda colours: any(is_on_colour(c) for c in colours))
    assert on, "the icon did not turn blue"


# A dark desktop theme as Qt reads it from GTK; the panel tinted to match.
DARK_DESKTOP = {"QT_QPA_PLATFORMTHEME": "gtk3", "GTK_THEME": "Adwaita:dark"}


def brightness(c):
    return sum(c) / 3


@pytest.mark.parametrize("panel", ["light", "dark"])
def test_xembed_tray_icon_follows_the_panel_off_and_keeps_its_colour_on(panel, screen, machine, helper, launch,
                                                                        workdir, build_dir):
    dark = panel == "dark"
    screen.start_tray_host(workdir, tint="0x202020" if dark else None)
    approved_before(workdir)
    app = launch(screen=screen, extra_env=DARK_DESKTOP if dark else None)
    shots = screenshots_dir(build_dir)

    def stands_out(colours):
        panel_colour = max(colours, key=colours.get)
        return any(abs(brightness(c) - brightness(panel_colour)) > 120 for c in colours)

    # Once the laptop is drawn on the panel (the tray embeds the icon before it is drawn).
    off, box = icon_shot(screen, shots / f"app-tray-{panel}-panel-off.png", stands_out)
    assert off, "no laptop stands out from the panel"
    colours = screen.crop_colours(off, *box)
    panel_colour = max(colours, key=colours.get)  # the icon's square is mostly panel
    assert (brightness(panel_colour) < 80) == dark, panel_colour
    # The laptop stands out from the panel: drawn in the palette's text colour, light on the
    # dark panel and dark on the light one, and in no colour of its own.
    strongest = max(colours, key=lambda c: abs(brightness(c) - brightness(panel_colour)))
    assert abs(brightness(strongest) - brightness(panel_colour)) > 120, (strongest, panel_colour)
    assert (brightness(strongest) > 200) == dark, strongest
    assert all(max(c) - min(c) < 12 for c in colours), colours

    mx, my, mw, mh = open_menu(screen, box)
    screen.click(mx + 40, my + 12)  # "Keep my laptop awake", the first item
    assert wait_until(lambda: "idle" in {w for w, _, _ in machine.inhibitors()}, 10), app.log()
    on, _ = icon_shot(screen, shots / f"app-tray-{panel}-panel-on.png",
                      lambda colours: any(is_on_colour(c) for c in colours))
    assert on, "the icon did not turn blue"


# No tray host


def test_without_a_tray_host_the_commands_are_in_a_window(screen, machine, launch, workdir, build_dir):
    approved_before(workdir)
    app = launch(screen=screen)
    assert app.wait_for_line(NO_TRAY), app.log()
    shown = wait_until(lambda: screen.windows("--onlyvisible", "--name", "^roduvera$"), 30)
    assert shown
    window = shown[0]
    assert screen.painted(window, screenshots_dir(build_dir) / "app-no-tray-window.png"), "the window is blank"

    # Its shortcuts work there: Ctrl+Q quits, with exit status 0.
    screen.key(window, "ctrl+q")
    assert app.wait_exit(15) == 0, app.log()


# Must-install mode


def test_outside_the_applications_folders_only_the_move_window_shows(screen, machine, launch, workdir, build_dir):
    approved_before(workdir)
    outside = copy_app_outside(build_dir, workdir)
    app = launch(screen=screen, binary=outside)

    shown = wait_until(lambda: screen.windows("--onlyvisible", "--name", "^roduvera$"), 30)
    assert shown, (app.proc.poll(), app.lines, screen.windows("--name", "."))
    assert screen.painted(shown[0], screenshots_dir(build_dir) / "app-must-install.png"), "the window is blank"
    assert machine.systemd_calls() == [], "the helper is neither registered nor asked about"
    assert app.proc.poll() is None

    # Return answers the default button, "Quit": the application ends with 0 although the
    # window itself may not be closed.
    window = screen.windows("--onlyvisible", "--name", "^roduvera$")[0]
    screen.key(window, "Return")
    assert app.wait_exit(15) == 0, app.log()
