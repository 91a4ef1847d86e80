"""The whole system as its users run it: the sandbox, the installed tree, the real binaries."""

import json
import os
import pathlib
import signal
import subprocess
import time

import dbus
import pytest

import buildconfig
from openwatch import OpenWatch
from waiting import wait_until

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

    def ctl(self, *args, check=True):
        result = subprocess.run(["/usr/bin/python3", str(SANDBOX), *args], env=self.env, capture_output=True,
                                text=True, timeout=60)
        if check and result.returncode != 0:
            raise AssertionError(f"sandbox.py {' '.join(args)} ended with {result.returncode}:\n{result.stderr}"
                                 f"app log:\n{self.app_log()}")
        return result

    @property
    def state(self):
        return json.loads((self.dir / "state.json").read_text())

    def system_call(self, name, path, interface, method, *args):
        """Calls a method on this sandbox's system bus over a connection of its own."""
        conn = dbus.bus.BusConnection(self.state["system_bus"])
        try:
            return getattr(dbus.Interface(conn.get_object(name, path), interface), method)(*args)
        finally:
            conn.close()

    def inhibitors(self):
        held = self.system_call("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                "ListInhibitors")
        return [(str(w), str(who), str(why), str(mode)) for w, who, why, mode, _u, _p in held]

    def helper_pid(self):
        """The process that owns the helper's name on this sandbox's system bus."""
        return int(self.system_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "GetConnectionUnixProcessID", "it.ruvev.roduvera.helper"))

    def app_log(self):
        p = self.dir / "roduvera.log"
        return p.read_text(errors="replace") if p.exists() else ""

    def helper_log(self):
        p = self.dir / "system-bus.log"
        return p.read_text(errors="replace") if p.exists() else ""

    def wait(self, predicate, timeout=20.0, what="condition"):
        if wait_until(predicate, timeout, 0.05):
            return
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

    def window_titles(self):
        return [self.xdotool("getwindowname", w).stdout.strip() for w in self.popups()]

    def wait_popups(self, count, what):
        self.wait(lambda: len(self.popups()) == count, timeout=15, what=what)

    def menu(self, title):
        """The newcomer's sandbox.py menu "TITLE"."""
        return self.ctl("menu", title)

    def press(self, title):
        """The newcomer's sandbox.py press "BUTTON"."""
        return self.ctl("press", title)

    def sysfs(self):
        """The fake sysfs tree, where this build reads it."""
        return buildconfig.constant(BUILD, "kSysfsRoot")

    def lid_backlight(self):
        return (self.sysfs() / "class/backlight/intel_backlight/bl_power").read_text().strip()


LID_INHIBITOR = ("sleep:handle-lid-switch", "it.ruvev.roduvera")


def lid_inhibited(sb):
    return any((w, who) == LID_INHIBITOR for w, who, _why, _m in sb.inhibitors())


@pytest.fixture
def sandbox(tmp_path):
    sb = Sandbox(tmp_path / "sandbox")
    try:
        # It returns once roduvera's icon is in the tray.
        sb.ctl("start", "--xvfb")
        yield sb
    finally:
        sb.ctl("stop", check=False)


@pytest.fixture
def sandbox_sampling(tmp_path):
    """Starts the sandbox with the heat sampled every given number of milliseconds: a test that
    waits for samples does not wait for the 5-second ones."""
    started = []

    def start(ms):
        sb = Sandbox(tmp_path / "sandbox")
        started.append(sb)
        sb.ctl("start", "--xvfb", "--thermal-interval-ms", str(ms))
        return sb

    yield start
    for sb in started:
        sb.ctl("stop", check=False)


def arm(sb):
    sb.menu("Keep my laptop awake")
    sb.wait(lambda: lid_inhibited(sb), timeout=15, what="the lid inhibitor")


def test_typical_request_arms_and_icon_turns_coloured(sandbox):
    off = sandbox.screenshot("01-off").read_bytes()
    arm(sandbox)
    sandbox.wait(lambda: "[roduvera-helper] disablesleep -> 1" in sandbox.helper_log(), what="the arm line")
    # The helper logs before it answers; the icon changes once the answer is in and the panel
    # has drawn it again.
    sandbox.wait(lambda: sandbox.screenshot("02-on").read_bytes() != off, timeout=10,
                 what="the icon to change on screen")
    sandbox.ctl("click-tray")
    sandbox.wait_popups(1, "the tray menu")
    sandbox.screenshot("03-menu-on")
    # The same item again turns it off.
    sandbox.menu("Keep my laptop awake")
    sandbox.wait(lambda: not lid_inhibited(sandbox), timeout=15, what="the inhibitor to go")
    assert "[roduvera-helper] disablesleep -> 0" in sandbox.helper_log()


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
    sandbox.press("OK")
    sandbox.wait_popups(0, "the alert to go")


def test_app_killed_while_on_helper_restores_sleep(sandbox):
    arm(sandbox)
    os.kill(sandbox.state["app_pid"], signal.SIGKILL)
    sandbox.wait(lambda: not lid_inhibited(sandbox), timeout=5, what="the inhibitor to go")
    assert ("[roduvera-helper] client gone while armed — restoring sleep (dead man's switch)"
            in sandbox.helper_log())


def uninstall(sb):
    """"Uninstall roduvera…" as a user chooses it, until roduvera has quit."""
    sb.menu("Uninstall roduvera...")  # typed with three dots for the ellipsis
    sb.wait_popups(1, "the confirmation")
    sb.screenshot("05-uninstall-confirm")
    sb.press("Remove")
    sb.wait(lambda: "masked" in unit_file_state(sb), what="the unit to be masked")
    sb.wait_popups(1, "the outcome alert")
    sb.screenshot("06-uninstall-done")
    sb.press("OK")
    pid = sb.state["app_pid"]
    sb.wait(lambda: subprocess.run(["kill", "-0", str(pid)], capture_output=True).returncode != 0,
            timeout=20, what="roduvera to quit")


def test_uninstall_masks_unit_clears_settings_and_quits(sandbox):
    settings_dir = sandbox.dir / "config" / "it.ruvev.roduvera"
    arm(sandbox)  # writes helperApprovedOnce, so the settings file exists
    sandbox.wait(lambda: settings_dir.exists() and any(settings_dir.iterdir()), what="the settings file")
    uninstall(sandbox)
    assert not lid_inhibited(sandbox)
    assert not (settings_dir / "roduvera.conf").exists()
    assert unit_file_state(sandbox) == "masked"


def terminal(sb, command, home):
    """command in a shell of the user's own desktop session (its own buses, config, runtime folder
    and accessibility bus) after eval "$(scripts/sandbox.py env)", as the README says."""
    env = {
        "PATH": "/usr/bin:/bin", "HOME": str(home), "LANG": "C.UTF-8",
        "XDG_CONFIG_HOME": str(home / ".config"), "XDG_RUNTIME_DIR": str(home / "run"),
        "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/user-session-bus",
        "AT_SPI_BUS_ADDRESS": "unix:path=/nonexistent/user-at-spi", "WAYLAND_DISPLAY": "wayland-7",
        "RODUVERA_SANDBOX_DIR": str(sb.dir),
    }
    script = f'eval "$(/usr/bin/python3 {SANDBOX} env)" && {command}'
    return subprocess.run(["sh", "-c", script], env=env, capture_output=True, text=True, timeout=60)


def systemd_calls(sb):
    return [str(c) for c in sb.system_call("org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                           "org.freedesktop.DBus.Mock", "GetUnitCalls")]


def session_bus_driver(sb, method, *args):
    conn = dbus.bus.BusConnection(sb.state["session_bus"])
    try:
        return getattr(dbus.Interface(conn.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                                      "org.freedesktop.DBus"), method)(*args)
    finally:
        conn.close()


def session_has_owner(sb, name):
    return bool(session_bus_driver(sb, "NameHasOwner", name))


def test_after_uninstall_run_and_on_do_not_set_it_up_again(sandbox, tmp_path):
    settings = sandbox.dir / "config" / "it.ruvev.roduvera" / "roduvera.conf"
    arm(sandbox)
    uninstall(sandbox)
    calls_before = len(systemd_calls(sandbox))
    home = tmp_path / "home"
    marker = tmp_path / "ran"
    removed = ("roduvera: roduvera was removed (its helper unregistered and its settings cleared); "
               "to set it up again, start roduvera from the desktop\u2019s menu\n")

    run = terminal(sandbox, f"roduvera run -- touch {marker}", home)
    assert (run.returncode, run.stdout, run.stderr) == (125, "", removed)
    on = terminal(sandbox, "roduvera on", home)
    assert (on.returncode, on.stdout, on.stderr) == (2, "", removed)

    assert not marker.exists(), "the command did not run"
    assert not session_has_owner(sandbox, "it.ruvev.roduvera"), "the application was not started"
    later = systemd_calls(sandbox)[calls_before:]
    assert not [c for c in later if not c.startswith("GetUnitFileState ")], later
    assert unit_file_state(sandbox) == "masked"
    assert not settings.exists()
    assert not lid_inhibited(sandbox)


def test_a_terminal_command_stays_in_the_sandbox(sandbox, tmp_path):
    quit = sandbox.ctl("menu", "Quit roduvera")
    assert quit.stdout == "sandbox: chose \u201cQuit roduvera\u201d in the tray menu; roduvera has quit\n"
    home = tmp_path / "home"
    on = terminal(sandbox, "roduvera on", home)
    assert (on.returncode, on.stderr) == (0, "")
    sandbox.wait(lambda: lid_inhibited(sandbox), what="the lid inhibitor")
    pid = int(session_bus_driver(sandbox, "GetConnectionUnixProcessID", "it.ruvev.roduvera"))
    try:
        environ = dict(item.split("=", 1) for item in
                       pathlib.Path(f"/proc/{pid}/environ").read_text().split("\0") if "=" in item)
        assert environ["XDG_CONFIG_HOME"] == str(sandbox.dir / "config")
        assert environ["XDG_RUNTIME_DIR"] == str(sandbox.dir / "runtime")
        assert environ["DISPLAY"] == sandbox.state["display"]
        assert environ["DBUS_SESSION_BUS_ADDRESS"] == sandbox.state["session_bus"]
        assert environ["DBUS_SYSTEM_BUS_ADDRESS"] == sandbox.state["system_bus"]
        assert "AT_SPI_BUS_ADDRESS" not in environ and "WAYLAND_DISPLAY" not in environ
        assert (sandbox.dir / "config" / "it.ruvev.roduvera" / "roduvera.conf").exists()
        assert not (home / ".config").exists(), "nothing written to the user's own folders"
        # It is the sandbox's: in its tray, and its windows on its accessibility bus.
        sandbox.menu("Keep my laptop awake")
        sandbox.wait(lambda: not lid_inhibited(sandbox), what="the inhibitor to go")
        sandbox.menu("Uninstall roduvera...")
        sandbox.wait_popups(1, "the confirmation")
        sandbox.press("Cancel")
        sandbox.wait_popups(0, "the confirmation to go")
    finally:
        os.kill(pid, signal.SIGTERM)


def test_every_driving_command_says_what_it_did(sandbox, tmp_path):
    shot = tmp_path / "shot.png"
    for args, line in (
            (("lid", "close"), "sandbox: the lid is closed"),
            (("lid", "open"), "sandbox: the lid is open"),
            (("power", "unplug"), "sandbox: the mains are unplugged"),
            (("power", "plug"), "sandbox: the mains are plugged in"),
            (("charge", "55"), "sandbox: the battery is at 55 %"),
            (("thermal", "1"), "sandbox: the machine is at thermal level 1 (fair, its ACPI zone at 72 °C)"),
            (("thermal", "0"), "sandbox: the machine is at thermal level 0 (nominal, its ACPI zone at 45 °C)"),
            (("display", "plug"), "sandbox: the external display is plugged in"),
            (("display", "unplug"), "sandbox: the external display is unplugged"),
            (("screenshot", str(shot)), f"sandbox: saved the screen to {shot}"),
            (("menu", "Quit roduvera"), "sandbox: chose \u201cQuit roduvera\u201d in the tray menu; "
                                        "roduvera has quit"),
    ):
        result = sandbox.ctl(*args, check=False)
        assert (result.returncode, result.stdout, result.stderr) == (0, line + "\n", ""), args
    assert shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert not session_has_owner(sandbox, "it.ruvev.roduvera")
    assert sandbox.ctl("stop").stdout == "sandbox: stopped\n"
    again = sandbox.ctl("stop")
    assert again.stdout == f"sandbox: not running (nothing recorded in {sandbox.dir}); nothing to stop\n"


def unit_file_state(sb):
    return str(sb.system_call("org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                              "org.freedesktop.systemd1.Manager", "GetUnitFileState",
                              "it.ruvev.roduvera.helper.service"))


def test_arming_while_already_hot_turns_off_within_one_sample(sandbox_sampling):
    sandbox = sandbox_sampling(200)
    sandbox.ctl("thermal", "2")
    sandbox.wait(lambda: "[roduvera] thermal 2 -> auto-disarm" in sandbox.app_log(), timeout=15,
                 what="the guard to see the heat while Off")
    line = "[roduvera] roduvera turned off: Stopped because your laptop was getting too warm."
    assert line not in sandbox.app_log()
    sandbox.menu("Keep my laptop awake")
    sandbox.wait(lambda: "[roduvera-helper] disablesleep -> 1" in sandbox.helper_log(), what="the arming")
    armed_at = time.monotonic()
    sandbox.wait(lambda: line in sandbox.app_log(), timeout=10, what="the too-warm line")
    # The level stays serious, so no sample reports it again: arming itself must look.
    assert time.monotonic() - armed_at < 5.0, "keep-awake must end at once"
    sandbox.wait(lambda: not lid_inhibited(sandbox), timeout=3, what="the inhibitor to go")
    assert "[roduvera-helper] disablesleep -> 0" in sandbox.helper_log()
    assert sandbox.app_log().count("[roduvera] thermal 2 -> auto-disarm") == 2
    sandbox.wait_popups(1, "the alert")
    sandbox.screenshot("08-too-warm-when-arming")


# Ten minutes of the product's 5-second samples, Off and then On.
SAMPLING_ROUNDS = 120


def other_opens_during_rounds(watch, zone, rounds, timeout=60.0):
    """Waits for rounds sampling rounds, each of which reads the ACPI zone's temp once, and
    returns every other open seen meanwhile."""
    done, others = 0, []
    deadline = time.monotonic() + timeout
    while done < rounds and time.monotonic() < deadline:
        for folder, name in watch.opened(0.1):
            if (folder, name) == (zone, "temp"):
                done += 1
            else:
                others.append((folder, name))
    assert done >= rounds, f"{done} sampling rounds within {timeout:.0f} s"
    return others


def test_a_sleeping_discrete_gpu_is_never_read_off_or_on(sandbox_sampling):
    sb = sandbox_sampling(10)  # ten minutes of samples in a few seconds
    sysfs = sb.sysfs()
    chip = (sysfs / "class/hwmon/hwmon0").resolve()  # the GPU's hwmon folder, under its device
    zone = str(sysfs / "class/thermal/thermal_zone0")
    with OpenWatch() as watch:
        watch.watch(chip)
        watch.watch(zone)
        assert other_opens_during_rounds(watch, zone, SAMPLING_ROUNDS) == [], "Off"
        arm(sb)
        assert other_opens_during_rounds(watch, zone, SAMPLING_ROUNDS) == [], "On"
        # Awake, it is read: the watch sees what a read would show.
        (chip / "device/power/runtime_status").write_text("active\n")
        assert wait_until(lambda: any(name.endswith("_input") and folder == str(chip)
                                      for folder, name in watch.opened(0.1)), 10), "never read once awake"
    assert lid_inhibited(sb), "a cool GPU awake leaves keep-awake on"


def test_heat_while_on_turns_off_with_alert(sandbox_sampling):
    sandbox = sandbox_sampling(200)
    arm(sandbox)
    sandbox.ctl("thermal", "2")
    line = "[roduvera] roduvera turned off: Stopped because your laptop was getting too warm."
    sandbox.wait(lambda: line in sandbox.app_log(), timeout=30, what="the too-warm line")
    assert "[roduvera] thermal 2 -> auto-disarm" in sandbox.app_log()
    assert not lid_inhibited(sandbox)
    sandbox.wait_popups(1, "the alert")
    sandbox.screenshot("07-too-warm-alert")
    sandbox.ctl("close")
    sandbox.wait_popups(0, "the alert to close")


def test_first_run_shows_onboarding_and_setup_waits_in_the_menu(tmp_path):
    sb = Sandbox(tmp_path / "sandbox")
    try:
        sb.ctl("start", "--xvfb", "--unapproved")
        sb.wait_popups(1, "the onboarding window")
        assert sb.window_titles() == ["Welcome to roduvera"]
        sb.screenshot("09-onboarding")
        assert "Skip for now" in sb.press("Skip for now").stdout
        sb.wait_popups(0, "the onboarding window to go")
        # Not set up yet: the toggle is greyed out, and the menu offers to finish the setup.
        refused = sb.ctl("menu", "Keep my laptop awake", check=False)
        assert refused.returncode == 1
        assert refused.stderr == "sandbox: \u201cKeep my laptop awake\u201d is greyed out in the tray menu now\n"
        sb.menu("Finish setup\u2026")
        sb.wait_popups(1, "the onboarding window again")
        # Approving it as the onboarding asks: the Login Items window's switch, then back.
        sb.press("Open Login Items\u2026")
        sb.wait_popups(2, "the Login Items window")
        sb.press("roduvera")
        sb.wait(lambda: unit_file_state(sb) != "masked", what="the helper's registration")
        sb.ctl("close")
        sb.wait_popups(1, "the Login Items window to close")
        sb.press("I\u2019ve turned it on")
        sb.screenshot("10-onboarding-done")
        sb.press("Get Started")
        sb.wait_popups(0, "the onboarding window to go")
        assert not lid_inhibited(sb)
        arm(sb)
    finally:
        sb.ctl("stop", check=False)


def test_driving_commands_say_what_is_missing(sandbox):
    # Each failure is one line naming what was asked for and what there is instead.
    for args, expected in (
        (("menu", "Keep awake"),
         "the tray menu has no item \u201cKeep awake\u201d; it has \u201cKeep my laptop awake\u201d"),
        (("press", "OK"), "roduvera shows no window with a \u201cOK\u201d button"),
        (("close",), "roduvera shows no window to close"),
    ):
        result = sandbox.ctl(*args, check=False)
        assert result.returncode == 1, args
        assert result.stderr.startswith("sandbox: " + expected), result.stderr
        assert result.stderr.count("\n") == 1, result.stderr
    # Output cut short: the command ends quietly.
    read, write = os.pipe()
    os.close(read)
    status = subprocess.run(["/usr/bin/python3", str(SANDBOX), "status"], env=sandbox.env, stdout=write,
                            stderr=subprocess.PIPE, text=True, timeout=60)
    os.close(write)
    assert status.stderr == ""


def run_sandbox(*args, env=None, stdout=subprocess.PIPE):
    return subprocess.run(["/usr/bin/python3", str(SANDBOX), *args], env=env, stdout=stdout,
                          stderr=subprocess.PIPE, text=True, timeout=60)


def test_command_line_is_checked_before_anything_runs(tmp_path):
    # Nothing runs here: every refusal comes before the sandbox is looked for.
    env = dict(os.environ, RODUVERA_SANDBOX_DIR=str(tmp_path / "none"), RODUVERA_BUILD_DIR=str(BUILD))
    for args, message in (
        (("lid", "sideways"), "lid: \u201csideways\u201d is not close or open"),
        (("charge", "150"), "charge: \u201c150\u201d is not a percentage from 0 to 100"),
        (("charge", "-5"), "charge: \u201c-5\u201d is not a percentage from 0 to 100"),
        (("thermal", "9"), "thermal: \u201c9\u201d is not 0, 1, 2 or 3"),
        (("power",), "power needs unplug or plug"),
        (("display", "plug", "twice"), "display: unexpected \u201ctwice\u201d"),
        (("screenshot", "/nonexistent/x.png"), "screenshot: the folder /nonexistent does not exist"),
        (("screenshot", "x.txt"), "screenshot: \u201cx.txt\u201d does not end in .png (the screen is saved as PNG)"),
        (("screenshot", "shot"), "screenshot: \u201cshot\u201d does not end in .png (the screen is saved as PNG)"),
        (("menu", " "), "menu: the title is empty"),
        (("start", "--panel", "blue"), "start --panel: \u201cblue\u201d is not light or dark"),
        (("reboot",), "unknown command \u201creboot\u201d"),
    ):
        result = run_sandbox(*args, env=env)
        assert result.returncode == 2, (args, result.stderr)
        assert result.stderr == f"sandbox: {message} (scripts/sandbox.py --help lists the commands)\n"
        assert result.stdout == ""

    # A good command line without a sandbox names the run command.
    result = run_sandbox("lid", "close", env=env)
    assert (result.returncode, result.stderr) == (1, "sandbox: the sandbox is not running; start it with "
                                                     "scripts/run.sh\n")

    helped = run_sandbox("--help", env=env)
    assert helped.returncode == 0 and "scripts/run.sh" in helped.stdout and 'menu "TITLE"' in helped.stdout
    # Help read by a pipe that is already closed (… | head): no traceback.
    read, write = os.pipe()
    os.close(read)
    cut = run_sandbox("--help", env=env, stdout=write)
    os.close(write)
    assert cut.stderr == ""
