"""The whole system as its users run it: the sandbox, the installed tree, the real binaries."""

import json
import os
import pathlib
import signal
import subprocess
import time

import dbus
import pytest

TOP = pathlib.Path(os.environ.get("RODUVERA_SOURCE_DIR", pathlib.Path(__file__).parents[3]))
BUILD = pathlib.Path(os.environ.get("RODUVERA_BUILD_DIR", TOP / "build" / "test"))
SANDBOX = TOP / "scripts" / "sandbox.py"
SHOTS = BUILD / "screenshots" / "e2e"


class Sandbox:
    def __init__(self, state_dir):
        self.dir = pathlib.Path(state_dir)
        self.env = dict(os.environ, RODUVERA_SANDBOX_DIR=str(self.dir), RODUVERA_BUILD_DIR=str(BUILD))
        self.env.pop("DBUS_SYSTEM_BUS_ADDRESS", None)
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.last_click = -1.0

    def ctl(self, *args, check=True):
        return subprocess.run(["/usr/bin/python3", str(SANDBOX), *args], env=self.env, check=check,
                              capture_output=True, text=True, timeout=60)

    @property
    def state(self):
        return json.loads((self.dir / "state.json").read_text())

    def system(self):
        return dbus.bus.BusConnection(self.state["system_bus"])

    def inhibitors(self):
        conn = self.system()
        try:
            logind = dbus.Interface(conn.get_object("org.freedesktop.login1", "/org/freedesktop/login1"),
                                    "org.freedesktop.login1.Manager")
            return [(str(w), str(who), str(why), str(mode)) for w, who, why, mode, _u, _p in logind.ListInhibitors()]
        finally:
            conn.close()

    def helper_pid(self):
        """The process that owns the helper's name on this sandbox's system bus."""
        conn = self.system()
        try:
            bus = dbus.Interface(conn.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                                 "org.freedesktop.DBus")
            return int(bus.GetConnectionUnixProcessID("it.ruvev.roduvera.helper"))
        finally:
            conn.close()

    def app_log(self):
        p = self.dir / "roduvera.log"
        return p.read_text(errors="replace") if p.exists() else ""

    def helper_log(self):
        p = self.dir / "system-bus.log"
        return p.read_text(errors="replace") if p.exists() else ""

    def wait(self, predicate, timeout=20.0, what="condition"):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if predicate():
                return
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {what}\napp log:\n{self.app_log()}\nhelper log:\n{self.helper_log()}")

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=dict(self.env, DISPLAY=self.state["display"]),
                              capture_output=True, text=True, timeout=20)

    def screenshot(self, name):
        SHOTS.mkdir(parents=True, exist_ok=True)
        path = SHOTS / f"{name}.png"
        self.ctl("screenshot", str(path))
        return path

    def popups(self):
        """roduvera's visible windows other than its tray icon: the menu, alerts, windows."""
        found = []
        for win in self.xdotool("search", "--onlyvisible", "--class", "roduvera").stdout.split():
            geo = self.xdotool("getwindowgeometry", "--shell", win).stdout
            vals = dict(line.split("=", 1) for line in geo.split() if "=" in line)
            if int(vals.get("WIDTH", 0)) > 60 and int(vals.get("HEIGHT", 0)) > 60:
                found.append(win)
        return found

    def wait_popups(self, count, what):
        self.wait(lambda: len(self.popups()) == count, timeout=15, what=what)
        time.sleep(0.2)  # let it take the keyboard

    def open_menu(self):
        # Qt takes a press on the icon within its double-click interval (400 ms) of the one
        # before for a double click, which opens no menu. A person's separate clicks are apart.
        time.sleep(max(0.0, self.last_click + 0.5 - time.monotonic()))
        self.ctl("click-tray")
        self.last_click = time.monotonic()
        self.wait_popups(1, "the tray menu")

    def choose_menu_item(self, steps_down):
        """Opens the tray menu and chooses the item steps_down places from the top."""
        self.open_menu()
        self.xdotool("key", *(["Down"] * steps_down), "Return")

    def lid_backlight(self):
        from_build = pathlib.Path(subprocess.run(
            ["/usr/bin/python3", "-c",
             "import sys; sys.path.insert(0, sys.argv[1]); import sandbox; print(sandbox.sysfs())",
             str(TOP / "scripts")], env=self.env, capture_output=True, text=True).stdout.strip())
        return (from_build / "class/backlight/intel_backlight/bl_power").read_text().strip()


LID_INHIBITOR = ("sleep:handle-lid-switch", "it.ruvev.roduvera")


def lid_inhibited(sb):
    return any((w, who) == LID_INHIBITOR for w, who, _why, _m in sb.inhibitors())


@pytest.fixture
def sandbox(tmp_path):
    sb = Sandbox(tmp_path / "sandbox")
    sb.ctl("start", "--xvfb")
    try:
        # The tray icon is in place once the tray host has embedded (and so shown) it.
        sb.wait(lambda: sb.xdotool("search", "--onlyvisible", "--class", "roduvera").stdout.strip(),
                timeout=30, what="roduvera's tray icon")
        time.sleep(0.3)
        yield sb
    finally:
        sb.ctl("stop", check=False)


def arm(sb):
    sb.choose_menu_item(1)  # "Keep my Mac awake"
    sb.wait(lambda: lid_inhibited(sb), timeout=15, what="the lid inhibitor")


def test_typical_request_arms_and_icon_turns_coloured(sandbox):
    off = sandbox.screenshot("01-off")
    arm(sandbox)
    sandbox.wait(lambda: "[roduvera-helper] disablesleep -> 1" in sandbox.helper_log(), what="the arm line")
    on = sandbox.screenshot("02-on")
    assert off.read_bytes() != on.read_bytes()
    sandbox.open_menu()
    sandbox.screenshot("03-menu-on")
    sandbox.xdotool("key", "Escape")


def test_lid_close_blanks_and_open_restores_backlight(sandbox):
    arm(sandbox)
    sandbox.ctl("lid", "close")
    sandbox.wait(lambda: sandbox.lid_backlight() == "4", timeout=20, what="backlight off")
    sandbox.wait(lambda: "[roduvera-helper] displaysleepnow" in sandbox.helper_log(), what="the line")
    sandbox.ctl("lid", "open")
    sandbox.wait(lambda: sandbox.lid_backlight() == "0", timeout=20, what="backlight restored")


def test_lid_close_with_external_display_only_logs_clamshell(sandbox):
    arm(sandbox)
    sandbox.ctl("display", "plug")
    sandbox.ctl("lid", "close")
    line = "[roduvera] lid closed with an external display — leaving screens on (clamshell)"
    sandbox.wait(lambda: line in sandbox.app_log(), timeout=20, what="the clamshell line")
    assert sandbox.lid_backlight() == "0"
    assert "displaysleepnow" not in sandbox.helper_log()


def test_unplug_while_on_turns_off_with_alert(sandbox):
    arm(sandbox)
    sandbox.ctl("power", "unplug")
    sandbox.wait(lambda: not lid_inhibited(sandbox), timeout=20, what="the inhibitor to go")
    sandbox.wait(lambda: "[roduvera] roduvera turned off: Stopped because it was unplugged from power."
                 in sandbox.app_log(), timeout=20, what="the turned-off line")
    sandbox.wait_popups(1, "the alert")
    sandbox.screenshot("04-turned-off-alert")


def test_app_killed_while_on_helper_restores_sleep(sandbox):
    arm(sandbox)
    os.kill(sandbox.state["app_pid"], signal.SIGKILL)
    sandbox.wait(lambda: not lid_inhibited(sandbox), timeout=5, what="the inhibitor to go")
    assert ("[roduvera-helper] client gone while armed — restoring sleep (dead man's switch)"
            in sandbox.helper_log())


def test_helper_killed_while_on_releases_and_next_arming_reactivates(sandbox):
    arm(sandbox)
    os.kill(sandbox.helper_pid(), signal.SIGKILL)
    sandbox.wait(lambda: not lid_inhibited(sandbox), timeout=5, what="the inhibitor to go")
    # The application still shows On. Turning it off reaches a helper the bus starts anew, and
    # turning it on again holds the inhibitor again.
    sandbox.choose_menu_item(1)
    sandbox.wait(lambda: "[roduvera-helper] disablesleep -> 0" in sandbox.helper_log(), what="the disarm")
    arm(sandbox)
    assert sandbox.helper_log().count("[roduvera-helper] launch uid=") == 2


def test_uninstall_masks_unit_clears_settings_and_quits(sandbox):
    settings_dir = sandbox.dir / "config" / "it.ruvev.roduvera"
    arm(sandbox)  # writes helperApprovedOnce, so the settings file exists
    sandbox.wait(lambda: settings_dir.exists() and any(settings_dir.iterdir()), what="the settings file")
    sandbox.choose_menu_item(5)  # "Uninstall roduvera…"
    sandbox.wait_popups(1, "the confirmation")
    sandbox.screenshot("05-uninstall-confirm")
    sandbox.xdotool("key", "Return")  # "Remove"
    sandbox.wait(lambda: "masked" in unit_file_state(sandbox), what="the unit to be masked")
    sandbox.wait_popups(1, "the outcome alert")
    sandbox.screenshot("06-uninstall-done")
    sandbox.xdotool("key", "Return")  # "OK"
    pid = sandbox.state["app_pid"]
    sandbox.wait(lambda: subprocess.run(["kill", "-0", str(pid)], capture_output=True).returncode != 0,
                 timeout=20, what="roduvera to quit")
    assert not lid_inhibited(sandbox)
    assert not (settings_dir / "roduvera.conf").exists()
    assert unit_file_state(sandbox) == "masked"


def unit_file_state(sb):
    conn = sb.system()
    try:
        mgr = dbus.Interface(conn.get_object("org.freedesktop.systemd1", "/org/freedesktop/systemd1"),
                             "org.freedesktop.systemd1.Manager")
        return str(mgr.GetUnitFileState("it.ruvev.roduvera.helper.service"))
    finally:
        conn.close()


def test_arming_while_already_hot_turns_off_within_one_sample(sandbox):
    sandbox.ctl("thermal", "2")
    sandbox.wait(lambda: "[roduvera] thermal 2 -> auto-disarm" in sandbox.app_log(), timeout=15,
                 what="the guard to see the heat while Off")
    line = "[roduvera] roduvera turned off: Stopped because your Mac was getting too warm."
    assert line not in sandbox.app_log()
    sandbox.choose_menu_item(1)  # "Keep my Mac awake"
    sandbox.wait(lambda: "[roduvera-helper] disablesleep -> 1" in sandbox.helper_log(), what="the arming")
    armed_at = time.monotonic()
    sandbox.wait(lambda: line in sandbox.app_log(), timeout=10, what="the too-warm line")
    assert time.monotonic() - armed_at < 5.0, "keep-awake must end within one 5-second sample"
    sandbox.wait(lambda: not lid_inhibited(sandbox), timeout=3, what="the inhibitor to go")
    assert "[roduvera-helper] disablesleep -> 0" in sandbox.helper_log()
    assert sandbox.app_log().count("[roduvera] thermal 2 -> auto-disarm") == 2
    sandbox.wait_popups(1, "the alert")
    sandbox.screenshot("08-too-warm-when-arming")


def test_heat_while_on_turns_off_with_alert(sandbox):
    arm(sandbox)
    sandbox.ctl("thermal", "2")
    line = "[roduvera] roduvera turned off: Stopped because your Mac was getting too warm."
    # The thermal zones are sampled every few seconds.
    sandbox.wait(lambda: line in sandbox.app_log(), timeout=30, what="the too-warm line")
    assert "[roduvera] thermal 2 -> auto-disarm" in sandbox.app_log()
    assert not lid_inhibited(sandbox)
    sandbox.wait_popups(1, "the alert")
    sandbox.screenshot("07-too-warm-alert")
