#!/usr/bin/python3
"""The roduvera sandbox: the whole system on any Linux machine, without touching it.

scripts/run.sh builds roduvera and starts the sandbox; then drive it with:

  sandbox.py menu "TITLE"                choose an item of roduvera's tray menu
  sandbox.py press "BUTTON"              press a button in roduvera's front window or alert
  sandbox.py close                       close roduvera's front window
  sandbox.py lid close|open              close or open the lid
  sandbox.py power unplug|plug           pull or plug the mains
  sandbox.py charge PERCENT              set the battery's charge (0 to 100)
  sandbox.py thermal 0|1|2|3             heat the machine to a thermal level
  sandbox.py display plug|unplug         attach or detach an external display
  sandbox.py screenshot FILE.png         take a screenshot of the sandbox's screen
  sandbox.py click-tray                  click the tray icon (opens the menu on the screen)
  sandbox.py status                      what the sandbox holds now (inhibitors, backlight, log)
  sandbox.py env                         shell exports that put a terminal in the sandbox, as its
                                         roduvera sees it: buses, screen, config and runtime
                                         folders, accessibility, the installed roduvera on PATH
  sandbox.py stop                        stop everything
  sandbox.py start [OPTIONS]             start everything in the background (scripts/run.sh does)
      --xvfb          on a screen of its own (Xvfb) even where there is a desktop
      --unapproved    the helper not registered, and systemd refusing unit changes that ask
                      no administrator, as for a desktop user: the registration roduvera
                      tries by itself at launch is refused, so it shows its first-run
                      onboarding; the Login Items switch, which may ask, goes through
      --panel light   a light tray panel instead of the dark one
      --xembed        an XEmbed tray (trayer) instead of the StatusNotifierItem tray; the
                      menu is then only reachable with click-tray
      --no-app        the buses and mock services only
      --thermal-interval-ms MS
                      a test build samples the heat every MS milliseconds instead of every
                      5 s, so that minutes of samples take seconds

Its state and logs live in $RODUVERA_SANDBOX_DIR (default /tmp/roduvera-sandbox-$UID), so
sandboxes with different folders run side by side; every command acts on the one it names.

Private system and session buses, dbusmock's logind, UPower and systemd, a ScreenSaver and a
PackageKit stand-in, a temporary sysfs tree (lid, power supply, thermal zones, DRM connectors,
backlight), the helper activated by the private system bus from the installed tree, a tray
(a StatusNotifierWatcher and host of the sandbox's own), the accessibility bus, and roduvera on
the current desktop, or on Xvfb where there is none.
"""

import contextlib
import json
import os
import pathlib
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import time

TOP = pathlib.Path(__file__).resolve().parents[1]
STATE = pathlib.Path(os.environ.get("RODUVERA_SANDBOX_DIR", f"/tmp/roduvera-sandbox-{os.getuid()}"))
STATE_FILE = STATE / "state.json"
RUN_COMMAND = "scripts/run.sh"


def build_dir():
    """The build the sandbox runs: the one it was started from, else RODUVERA_BUILD_DIR, else the
    run command's build (build/run), else the test build (build/test)."""
    if "RODUVERA_BUILD_DIR" in os.environ:
        return pathlib.Path(os.environ["RODUVERA_BUILD_DIR"]).resolve()
    try:
        return pathlib.Path(json.loads(STATE_FILE.read_text())["build"])
    except (OSError, ValueError, KeyError):
        pass
    for name in ("run", "test"):
        if (TOP / "build" / name / "generated").is_dir():
            return TOP / "build" / name
    return TOP / "build" / "run"


BUILD = build_dir()
PYTHON = "/usr/bin/python3"

sys.path.insert(0, str(TOP / "scripts"))
import fakesysfs  # noqa: E402
import privatebus  # noqa: E402
import xtray  # noqa: E402


# The ACPI zone's readings for each level: the case counts as plainly hot from 75 °C (below its
# passive trip at 95 °C) and as critical 5 °C before its critical trip at 105 °C.
THERMAL_TEMPS = {0: 45000, 1: 72000, 2: 80000, 3: 106000}
THERMAL_NAMES = {0: "nominal", 1: "fair", 2: "serious", 3: "critical"}
# The discrete GPU, runtime-suspended: roduvera must never read it, since a read wakes it.
GPU_HWMON = "hwmon0"
GPU_TEMPS = [("edge", 45000, 100000, 105000), ("junction", 48000, 110000, 115000),
             ("mem", 44000, 105000, 110000)]


def build_constant(name):
    try:
        header = (BUILD / "generated" / "roduvera" / "BuildConfig.h").read_text()
    except OSError:
        fail(f"no roduvera build in {BUILD}; build and start it with {RUN_COMMAND}")
    m = re.search(name + r' = "([^"]*)"', header)
    if not m:
        fail(f"{name} not found in the build's constants in {BUILD}")
    return pathlib.Path(m.group(1))


def stage():
    return build_constant("kInstallPrefix")


def sysfs():
    return build_constant("kSysfsRoot")


def acpi_lid():
    return build_constant("kAcpiLidRoot")


def sysfs_tree():
    """The sandbox's fake sysfs tree, where the build reads it."""
    return fakesysfs.FakeSysfs(sysfs())


def lid_tree():
    """The sandbox's ACPI lid, where the build reads it."""
    return fakesysfs.FakeAcpiLid(acpi_lid())


def make_sysfs_tree():
    """A laptop on mains with its battery charging, its panel lit, its lid open and no external
    display. Its zones: the ACPI zone with live passive and critical trips, which the thermal
    command heats, beside the CPU package zone with a notification threshold someone set below
    its reading (not a throttle point) and a Wi-Fi zone whose radio is off (unreadable). Its
    discrete GPU sleeps (runtime-suspended)."""
    tree, lid = sysfs_tree(), lid_tree()
    run_dir = build_constant("kRunDir")
    tree.clear()
    lid.clear()
    shutil.rmtree(run_dir, ignore_errors=True)
    tree.thermal_zone(0, "acpitz", THERMAL_TEMPS[0], [("passive", 95000), ("critical", 105000)],
                      mode="enabled", hysteresis=0)
    tree.thermal_zone(1, "x86_pkg_temp", 52000, [("passive", 50000), ("passive", -274000)],
                      mode="enabled", hysteresis=0)
    tree.thermal_zone(2, "iwlwifi_1", None, [("passive", -274000)], mode="enabled", hysteresis=0)
    tree.discrete_gpu(GPU_HWMON, "suspended", GPU_TEMPS)
    tree.mains("AC", online=True)
    tree.battery("BAT0", 80, "Charging")
    tree.connector("card0-eDP-1", connected=True)
    tree.connector("card0-HDMI-A-1", connected=False)
    tree.backlight("intel_backlight", power=0, kind="raw", brightness=800, max_brightness=1000)
    lid.set(closed=False)
    run_dir.mkdir(parents=True, exist_ok=True)


# The processes of a sandbox: each runs in a process group (a session) of its own, recorded in the
# state file with the start time of its leader, so a stop ends the whole group, and never a
# later process that was given the same number.


def process_stat(pid):
    """(state, process group, start time) of the process, None once it is gone."""
    try:
        text = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return fields[0], int(fields[2]), int(fields[19])


def save_state(state):
    """Writes the state file whole (beside it, then renamed over it): a stop reading it meanwhile
    never finds it half written."""
    temp = STATE_FILE.with_name(STATE_FILE.name + ".new")
    temp.write_text(json.dumps(state))
    os.replace(temp, STATE_FILE)


class Interruptions:
    """Ctrl-C, SIGTERM and SIGHUP during a start, raised once as KeyboardInterrupt; held back
    while a process is spawned and recorded, so that none runs unrecorded."""

    SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

    def __init__(self):
        self._holding = False
        self._pending = False
        for number in self.SIGNALS:
            signal.signal(number, self._arrived)

    def _arrived(self, _number, _frame):
        if self._holding:
            self._pending = True
        else:
            self.ignore()
            raise KeyboardInterrupt

    @contextlib.contextmanager
    def held(self):
        self._holding = True
        try:
            yield
        finally:
            self._holding = False
            if self._pending:
                self.ignore()
                raise KeyboardInterrupt

    def ignore(self):
        """From now on the start only stops what it started: no signal cuts that short."""
        for number in self.SIGNALS:
            signal.signal(number, signal.SIG_IGN)


class Launch:
    """The processes a start spawns, each written to the state file the moment it is spawned:
    wherever the start stops, every process it leaves is on record."""

    def __init__(self, state, interruptions):
        self.state = state
        self.interruptions = interruptions

    def popen(self, name, args, **options):
        """Starts args in a session of its own and records it under name."""
        with self.interruptions.held():
            proc = subprocess.Popen(args, start_new_session=True, **options)
            self.record(name, proc.pid)
        return proc

    def spawn(self, name, args, env, logname):
        with open(STATE / logname, "w") as log:
            return self.popen(name, args, env=env, stdout=log, stderr=subprocess.STDOUT).pid

    def bus(self, name, servicedir=None):
        """Starts the private bus standing in for name; returns its address."""
        with open(STATE / f"{name}-bus.log", "w") as log, self.interruptions.held():
            proc, address = privatebus.start(STATE, name, servicedir, log=log, detach=True)
            self.record(f"the {name} bus", proc.pid)
        return address

    def record(self, name, pid):
        stat = process_stat(pid)
        self.state["processes"].append({"name": name, "pid": pid, "started": stat and stat[2]})
        save_state(self.state)


def wait_until(predicate, timeout):
    """Whether predicate turned true within timeout seconds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def running(processes):
    """The recorded process groups that still have a process running (a zombie has ended, though
    its group lasts until its parent reaps it)."""
    present = []
    for process in processes:
        try:
            os.killpg(process["pid"], 0)
            present.append(process)
        except ProcessLookupError:
            pass
        except PermissionError:
            present.append(process)
    if not present:
        return []
    live = set()
    for entry in os.scandir("/proc"):
        stat = process_stat(entry.name) if entry.name.isdigit() else None
        if stat and stat[0] not in ("Z", "X"):
            live.add(stat[1])
    return [p for p in present if p["pid"] in live]


def still_ours(process):
    """Whether the group is the one the sandbox started: its leader, while it lives, started
    when recorded. (A group's number is given to a new process only once the group is empty.)"""
    stat = process_stat(process["pid"])
    return stat is None or process.get("started") in (None, stat[2])


def signal_groups(processes, number):
    for process in processes:
        try:
            os.killpg(process["pid"], number)
        except (ProcessLookupError, PermissionError):
            pass


def stop_processes(processes, grace=4.0):
    """Ends the recorded process groups, the last started first: SIGTERM, up to grace seconds
    for them to end, then SIGKILL for what is left. Returns those still running after that."""
    groups = [p for p in reversed(processes) if still_ours(p)]
    signal_groups(groups, signal.SIGTERM)
    if not wait_until(lambda: not running(groups), grace):
        signal_groups(running(groups), signal.SIGKILL)
        wait_until(lambda: not running(groups), 1.0)
    left = running(groups)
    return [p for p in processes if p in left]


def named(processes):
    return ", ".join(f"{p['name']} (process group {p['pid']})" for p in processes)


def stop_recorded(state):
    """Stops the processes the state records and returns those it could not stop: the state
    file goes, or keeps only them. (One written by an earlier version of this script lists only
    their numbers.)"""
    processes = state.get("processes") or [{"name": f"process group {pid}", "pid": pid}
                                           for pid in state.get("pids", [])]
    left = stop_processes(processes)
    if left:
        state["processes"] = left
        save_state(state)
    else:
        STATE_FILE.unlink(missing_ok=True)
    return left


def systemd_template():
    t = TOP / "tests/integration/helperlink/systemd_units.py"
    return str(t) if t.exists() else "systemd"


def start_mocks(launch):
    """dbusmock's services, each on its bus under its name: (its log, its bus, its arguments,
    the name it takes)."""
    state = launch.state
    mocks = (
        ("logind", "system", ["--template", str(TOP / "scripts/mock_logind.py")], "org.freedesktop.login1"),
        ("upower", "system", ["--template", str(TOP / "scripts/mock_upower.py")], "org.freedesktop.UPower"),
        ("systemd", "system", ["--template", systemd_template()], "org.freedesktop.systemd1"),
        ("polkitd", "system", ["--template", "polkitd"], "org.freedesktop.PolicyKit1"),
        # PackageKit with roduvera installed as a package and an update on offer, so "Check for
        # Updates…" shows its whole flow.
        ("packagekit", "system", ["--template", str(TOP / "tests/integration/app/packagekit_standin.py"),
                                  "--parameters", json.dumps({"installed": ["roduvera;2.1.0-1;amd64;manual:local"],
                                                              "updates": ["roduvera;2.1.1-1;amd64;local"]})],
         "org.freedesktop.PackageKit"),
        ("screensaver", "session", ["org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                    "org.freedesktop.ScreenSaver"], "org.freedesktop.ScreenSaver"),
    )
    for log, bus, args, _name in mocks:
        env = dict(os.environ, **{privatebus.address_variable(bus): state[f"{bus}_bus"]})
        system = ["--system"] if bus == "system" else []
        launch.spawn(f"the {log} mock", [PYTHON, "-m", "dbusmock", *system, *args], env, f"mock-{log}.log")
    for log, bus, _args, name in mocks:
        if not privatebus.wait_for_name(state[f"{bus}_bus"], name):
            fail(f"{name} did not start (see {STATE}/mock-{log}.log)")
    # The sandbox's user stands for the user of an active local session.
    privatebus.allow_keep_awake(state["system_bus"])
    setup_mocks(state)


def system_bus(state):
    import dbus
    return dbus.bus.BusConnection(state["system_bus"])


def session_bus(state):
    import dbus
    return dbus.bus.BusConnection(state["session_bus"])


def mock_iface(conn, name, path):
    import dbus
    return dbus.Interface(conn.get_object(name, path), "org.freedesktop.DBus.Mock")


def setup_mocks(state):
    import dbus
    sysbus = system_bus(state)
    upower = mock_iface(sysbus, "org.freedesktop.UPower", "/org/freedesktop/UPower")
    state["ac_path"] = str(upower.AddAC("AC", "Mains"))
    state["battery_path"] = str(upower.AddChargingBattery("BAT0", "Internal battery", 80.0, 3600))
    systemd = mock_iface(sysbus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1")
    try:
        systemd.AddMockUnit("it.ruvev.roduvera.helper.service")
    except dbus.DBusException:
        pass
    ss = mock_iface(session_bus(state), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver")
    ss.AddMethod("org.freedesktop.ScreenSaver", "Inhibit", "ss", "u",
                 "self.cookies = getattr(self, 'cookies', {}); self.next = getattr(self, 'next', 0) + 1; "
                 "self.cookies[self.next] = (args[0], args[1]); ret = dbus.UInt32(self.next)")
    ss.AddMethod("org.freedesktop.ScreenSaver", "UnInhibit", "u", "",
                 "getattr(self, 'cookies', {}).pop(int(args[0]), None)")
    ss.AddMethod("org.freedesktop.ScreenSaver", "ListInhibitors", "", "a(uss)",
                 "ret = [(dbus.UInt32(k), v[0], v[1]) for k, v in getattr(self, 'cookies', {}).items()]")


def display_usable(display):
    if not display:
        return False
    return subprocess.run(["xdpyinfo", "-display", display], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


FIRST_SCREEN = """The roduvera sandbox

roduvera runs here as on a laptop: its icon is in the panel, at the top right.
Drive it from a terminal, by text:

  scripts/sandbox.py menu "Keep my laptop awake"    turn keep-awake on (once more: off)
  scripts/sandbox.py lid close                   close the lid (lid open opens it)
  scripts/sandbox.py press "OK"                  press a button in roduvera's window
  scripts/sandbox.py close                       close roduvera's front window
  scripts/sandbox.py screenshot shot.png         see this screen
  scripts/sandbox.py --help                      every command

The README's "Driving the sandbox" walks you through it."""

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"
PANELS = {"dark": "0x303030", "light": "0xe8e8e8"}


def paint_first_screen(env, size):
    """Writes what to do next on the empty screen's background."""
    paint = subprocess.run(["convert", "-size", size, "xc:#3a4a5a", "-font", FONT, "-pointsize", "15",
                            "-fill", "#e8eef4", "-interline-spacing", "4", "-annotate", "+48+90", FIRST_SCREEN,
                            "png:-"], capture_output=True)
    if paint.returncode == 0:
        subprocess.run(["display", "-window", "root", "png:-"], input=paint.stdout, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    else:
        subprocess.run(["xsetroot", "-solid", "#3a4a5a"], env=env, stderr=subprocess.DEVNULL)


def start_screen(launch, opts):
    state = launch.state
    display = os.environ.get("DISPLAY")
    if opts["xvfb"] or not display_usable(display):
        # Xvfb picks a free display itself and tells it once it listens: sandboxes started at
        # the same time never share one.
        read, write = os.pipe()
        with open(STATE / "xvfb.log", "w") as log:
            launch.popen("Xvfb", ["Xvfb", "-displayfd", str(write), "-noreset", "-screen", "0", "1024x640x24",
                                  "-nolisten", "tcp"], stdout=log, stderr=subprocess.STDOUT, pass_fds=(write,))
        os.close(write)
        with os.fdopen(read) as reply:
            # One that hangs before it listens is given up on, as one that exits.
            told = select.select([reply], [], [], 10)[0]
            number = reply.readline().strip() if told else ""
        if not number:
            fail(f"Xvfb did not start (see {STATE}/xvfb.log)")
        display = f":{number}"
        paint_first_screen(dict(os.environ, DISPLAY=display), "1024x640")
        state["xvfb"] = True
    state["display"] = display
    env = dict(os.environ, DISPLAY=display, DBUS_SESSION_BUS_ADDRESS=state["session_bus"])
    if opts["xembed"]:
        # On a desktop its own XEmbed tray (if any) takes the icon.
        if state.get("xvfb"):
            # trayer tints its panel only when it is "transparent"; alpha 0 makes it opaque.
            launch.spawn("trayer", ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                    "--height", "28", "--transparent", "true", "--alpha", "0",
                                    "--tint", PANELS[opts["panel"]], "--SetDockType", "true"], env, "trayer.log")
            # The application, started next, looks for the tray once.
            if not xtray.wait_for_tray(display):
                fail(f"trayer did not take the tray (see {STATE}/trayer.log)")
        state["tray"] = "xembed"
    else:
        geometry = [] if state.get("xvfb") else ["--geometry", "160x28+0+0"]
        launch.spawn("the tray panel", [PYTHON, str(TOP / "scripts/sandboxtray.py"), "--panel", opts["panel"],
                                        *geometry], env, "tray.log")
        if not privatebus.wait_for_name(state["session_bus"], "org.kde.StatusNotifierWatcher"):
            fail(f"the sandbox's tray did not start (see {STATE}/tray.log)")
        state["tray"] = "sni"


def start_accessibility(launch):
    """The accessibility bus on the private session bus, as a desktop session has it. It is not
    told the screen, so it leaves a desktop's own accessibility bus alone."""
    state = launch.state
    # Its socket goes in the runtime folder: the sandbox's own, not the user's.
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=state["session_bus"], XDG_RUNTIME_DIR=str(STATE / "runtime"))
    env.pop("DISPLAY", None)
    launch.spawn("the accessibility bus", ["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env,
                 "at-spi.log")
    if not privatebus.wait_for_name(state["session_bus"], "org.a11y.Bus"):
        fail(f"the accessibility bus did not start (see {STATE}/at-spi.log)")
    import dbus
    conn = session_bus(state)
    try:
        state["a11y_bus"] = str(dbus.Interface(conn.get_object("org.a11y.Bus", "/org/a11y/bus"),
                                               "org.a11y.Bus").GetAddress())
    finally:
        conn.close()


def app_environment(state):
    """What the sandbox's roduvera gets on top of the caller's environment: (the variables it
    sets, the variables it removes)."""
    values = {
        "DBUS_SYSTEM_BUS_ADDRESS": state["system_bus"],
        "DBUS_SESSION_BUS_ADDRESS": state["session_bus"],
        "XDG_CONFIG_HOME": str(STATE / "config"),
        "XDG_RUNTIME_DIR": str(STATE / "runtime"),
        "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
        "ASAN_OPTIONS": "detect_leaks=0",
    }
    # Qt finds the sandbox's accessibility bus through the session bus. Named outright in
    # AT_SPI_BUS_ADDRESS, Qt 6.4 connects to it but never turns its bridge on; and a desktop's
    # own must not be reached.
    removed = ["WAYLAND_DISPLAY", "AT_SPI_BUS_ADDRESS"]
    if "display" in state:
        values.update({"DISPLAY": state["display"], "QT_QPA_PLATFORM": "xcb"})
    else:
        # Started with --no-app: an application started from the terminal draws nowhere.
        values["QT_QPA_PLATFORM"] = "offscreen"
        removed.append("DISPLAY")
    return values, removed


def app_env(state):
    values, removed = app_environment(state)
    env = dict(os.environ, **values)
    for name in removed:
        env.pop(name, None)
    return env


def print_env(state):
    """Shell lines that give a terminal what the sandbox's roduvera gets, with the installed
    roduvera first on PATH and this sandbox's folder for later sandbox.py commands."""
    values, removed = app_environment(state)
    for name, value in values.items():
        print(f"export {name}={shlex.quote(value)}")
    print("unset " + " ".join(removed))
    print(f'export PATH={shlex.quote(str(stage() / "bin"))}:"$PATH"')
    print(f"export RODUVERA_SANDBOX_DIR={shlex.quote(str(STATE))}")


def tray_icon_shown(state):
    if state.get("tray") == "sni":
        import dbus
        conn = session_bus(state)
        try:
            props = dbus.Interface(conn.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher"),
                                   dbus.PROPERTIES_IFACE)
            return bool(props.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"))
        finally:
            conn.close()
    env = dict(os.environ, DISPLAY=state["display"])
    return bool(subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "roduvera"], env=env,
                               capture_output=True, text=True).stdout.strip())


def wait_for_tray_icon(state, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if tray_icon_shown(state):
            return
        try:
            os.waitpid(state["app_pid"], os.WNOHANG)
            os.kill(state["app_pid"], 0)
        except (ChildProcessError, ProcessLookupError):
            fail(f"roduvera ended before its tray icon showed (see {STATE}/roduvera.log)")
        time.sleep(0.05)
    fail(f"roduvera's tray icon did not show within {timeout:.0f} s (see {STATE}/roduvera.log)")


class Failure(Exception):
    """A command that cannot go on: it ends with its message as one line on stderr, and code."""

    def __init__(self, message, code=1):
        super().__init__(message)
        self.code = code


def fail(message, code=1):
    raise Failure(message, code)


def load_state():
    try:
        return json.loads(STATE_FILE.read_text())
    except (OSError, ValueError):
        fail(f"the sandbox is not running; start it with {RUN_COMMAND}")


def cmd_start(opts):
    if STATE_FILE.exists():
        cmd_stop([])
    STATE.mkdir(parents=True, exist_ok=True)
    # Every start is a fresh machine: no settings of an earlier run.
    for sub in ("config", "runtime"):
        shutil.rmtree(STATE / sub, ignore_errors=True)
        (STATE / sub).mkdir()
    os.chmod(STATE / "runtime", 0o700)
    helper = stage() / "libexec/roduvera-helper"
    app = stage() / "bin/roduvera"
    if not helper.exists() or (not opts["no-app"] and not app.exists()):
        fail(f"roduvera is not installed in {stage()}; build and start it with {RUN_COMMAND}")
    make_sysfs_tree()
    # What stop needs is in the state itself: the build tree may be gone by then.
    state = {"processes": [], "build": str(BUILD), "sysfs": str(sysfs())}
    interruptions = Interruptions()
    try:
        bring_up(Launch(state, interruptions), opts, app)
    except BaseException as e:  # a part that did not start, Ctrl-C, a fault: nothing stays running
        interruptions.ignore()
        left = stop_recorded(state)
        outcome = f"could not stop {named(left)}, still in {STATE_FILE}" if left else "stopped what it had started"
        raise Failure(f"{start_failure(e)}; {outcome}") from None


def start_failure(error):
    """What stopped a start, with where to read more."""
    if isinstance(error, Failure):
        return str(error)
    if isinstance(error, KeyboardInterrupt):
        return f"start interrupted (logs in {STATE})"
    message = error.get_dbus_message() if hasattr(error, "get_dbus_message") else str(error)
    return f"start failed: {(message or type(error).__name__).splitlines()[0]} (logs in {STATE})"


def bring_up(launch, opts, app):
    state = launch.state
    state["system_bus"] = launch.bus("system", stage() / "share/dbus-1/system-services")
    state["session_bus"] = launch.bus("session")
    start_mocks(launch)
    if opts["unapproved"]:
        # The helper not registered (its unit masked), and systemd answering as it answers a
        # desktop user: a unit change only with an administrator's answer to the polkit agent
        # (here taken as given), so the registration roduvera tries by itself at launch, which
        # asks no one, is refused; it stays unapproved and shows its onboarding.
        systemd = mock_iface(system_bus(state), "org.freedesktop.systemd1", "/org/freedesktop/systemd1")
        systemd.SetMasked("it.ruvev.roduvera.helper.service", "masked")
        systemd.SetInteractiveOnly(True)
    if not opts["no-app"]:
        start_accessibility(launch)
        start_screen(launch, opts)
        env = app_env(state)
        if opts["thermal-interval-ms"]:
            env["RODUVERA_TEST_THERMAL_INTERVAL_MS"] = str(opts["thermal-interval-ms"])
        state["app_pid"] = launch.spawn("roduvera", [str(app)], env, "roduvera.log")
        wait_for_tray_icon(state)
    save_state(state)
    print(f"sandbox: running (state and logs in {STATE})")
    if "display" in state:
        where = "Xvfb, a screen of its own" if state.get("xvfb") else "this desktop"
        print(f"sandbox: roduvera's icon is in the tray, on DISPLAY={state['display']} ({where})")
        print(NEXT_STEPS)


NEXT_STEPS = """
Next, from this terminal:
  scripts/sandbox.py menu "Keep my laptop awake"    turn keep-awake on (once more: off)
  scripts/sandbox.py screenshot /tmp/shot.png    see the screen
  scripts/sandbox.py --help                      every command"""


def cmd_stop(_args):
    """Stops every process the state records (the helper, activated by the private system bus,
    is in that bus's process group). It needs nothing of the build tree, which may be gone."""
    if not STATE_FILE.exists():
        print(f"sandbox: not running (nothing recorded in {STATE}); nothing to stop")
        return
    state = json.loads(STATE_FILE.read_text())
    # The fake sysfs outlives the sandbox, and other suites' applications read it: leave it cool.
    tree = fakesysfs.FakeSysfs(state.get("sysfs", STATE / "no-sysfs"))
    if (tree.root / "class/thermal/thermal_zone0/temp").exists():
        tree.set_temp(0, THERMAL_TEMPS[0])
    left = stop_recorded(state)
    if left:
        fail(f"could not stop {named(left)}; they stay in {STATE_FILE}")
    print("sandbox: stopped")


def set_logind_lid(state, closed):
    import dbus
    logind = mock_iface(system_bus(state), "org.freedesktop.login1", "/org/freedesktop/login1")
    logind.SetLidClosed(dbus.Boolean(closed))
    lid_tree().set(closed)


def set_power(state, plugged):
    import dbus
    sysbus = system_bus(state)
    upower = mock_iface(sysbus, "org.freedesktop.UPower", "/org/freedesktop/UPower")
    upower.SetDeviceProperties(state["ac_path"], {"Online": dbus.Boolean(plugged)})
    upower.SetDeviceProperties(state["battery_path"], {"State": dbus.UInt32(1 if plugged else 2)})
    upower.UpdateProperties("org.freedesktop.UPower", {"OnBattery": dbus.Boolean(not plugged)})
    tree = sysfs_tree()
    tree.set_online("AC", plugged)
    tree.set_status("BAT0", "Charging" if plugged else "Discharging")


def set_charge(state, percent):
    import dbus
    upower = mock_iface(system_bus(state), "org.freedesktop.UPower", "/org/freedesktop/UPower")
    upower.SetDeviceProperties(state["battery_path"], {"Percentage": dbus.Double(percent)})
    sysfs_tree().set_capacity("BAT0", percent)


def cmd_ctl(args):
    state = load_state()
    what = args[0] if args else ""
    arg = args[1] if len(args) > 1 else ""
    if what == "lid" and arg in ("close", "open"):
        set_logind_lid(state, arg == "close")
        print(f"sandbox: the lid is {'closed' if arg == 'close' else 'open'}")
    elif what == "power" and arg in ("unplug", "plug"):
        set_power(state, arg == "plug")
        print(f"sandbox: the mains are {'plugged in' if arg == 'plug' else 'unplugged'}")
    elif what == "charge" and arg.isdigit() and 0 <= int(arg) <= 100:
        set_charge(state, int(arg))
        print(f"sandbox: the battery is at {int(arg)} %")
    elif what == "thermal" and arg in ("0", "1", "2", "3"):
        sysfs_tree().set_temp(0, THERMAL_TEMPS[int(arg)])
        print(f"sandbox: the machine is at thermal level {arg} ({THERMAL_NAMES[int(arg)]}, "
              f"its ACPI zone at {THERMAL_TEMPS[int(arg)] // 1000} °C)")
    elif what == "display" and arg in ("plug", "unplug"):
        sysfs_tree().connector("card0-HDMI-A-1", connected=arg == "plug")
        print(f"sandbox: the external display is {'plugged in' if arg == 'plug' else 'unplugged'}")
    elif what == "screenshot" and arg:
        if "display" not in state:
            fail("the sandbox was started with --no-app: it has no screen")
        if subprocess.run(["import", "-display", state["display"], "-window", "root", arg]).returncode != 0:
            fail(f"the screenshot could not be written to {arg}")
        print(f"sandbox: saved the screen to {arg}")
    elif what == "menu":
        choose_menu_item(state, arg)
    elif what == "press":
        press_button(state, arg)
    elif what == "close":
        close_front_window(state)
    elif what == "click-tray":
        click_tray(state)
        print("sandbox: clicked the tray icon")
    elif what == "status":
        print_status(state)
    elif what == "env":
        print_env(state)
    else:
        fail(f"unknown command {what}", 2)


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


def print_status(state):
    sysbus = system_bus(state)
    import dbus
    logind = dbus.Interface(sysbus.get_object("org.freedesktop.login1", "/org/freedesktop/login1"),
                            "org.freedesktop.login1.Manager")
    print("logind inhibitors:")
    for what, who, why, mode, _uid, _pid in logind.ListInhibitors():
        print(f"  {what} {who} {mode}: {why}")
    ss = dbus.Interface(session_bus(state).get_object("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"),
                        "org.freedesktop.ScreenSaver")
    print("screensaver inhibitors:")
    for cookie, app, why in ss.ListInhibitors():
        print(f"  {cookie} {app}: {why}")
    bl = sysfs() / "class/backlight/intel_backlight/bl_power"
    print(f"backlight bl_power: {bl.read_text().strip()}")
    for title, name, prefix in (("roduvera", "roduvera.log", "[roduvera]"),
                                ("roduvera-helper", "system-bus.log", "[roduvera-helper]")):
        log = STATE / name
        if log.exists():
            lines = [l for l in log.read_text(errors="replace").splitlines() if l.startswith(prefix)]
            print(f"{title} log (last lines):")
            for line in lines[-10:]:
                print("  " + line)


CHOICES = {
    "lid": ("close", "open"),
    "power": ("unplug", "plug"),
    "thermal": ("0", "1", "2", "3"),
    "display": ("plug", "unplug"),
}
START_OPTIONS = ("--xvfb", "--no-app", "--unapproved", "--xembed")


def bad(message):
    fail(f"{message} (scripts/sandbox.py --help lists the commands)", 2)


def check_args(cmd, rest):
    """Refuses a command line before anything is touched: one line naming the bad value, exit 2."""
    if cmd == "start":
        opts = {"panel": "dark", "thermal-interval-ms": None, **{o[2:]: False for o in START_OPTIONS}}
        args = iter(rest)
        for arg in args:
            if arg in START_OPTIONS:
                opts[arg[2:]] = True
            elif arg == "--thermal-interval-ms" or arg.startswith("--thermal-interval-ms="):
                value = arg.partition("=")[2] if "=" in arg else next(args, "")
                if not (value.isdigit() and int(value) > 0):
                    bad(f"start --thermal-interval-ms: \u201c{value}\u201d is not a number of milliseconds")
                opts["thermal-interval-ms"] = int(value)
            elif arg == "--panel" or arg.startswith("--panel="):
                value = arg.partition("=")[2] if "=" in arg else next(args, "")
                if value not in PANELS:
                    bad(f"start --panel: \u201c{value}\u201d is not light or dark")
                opts["panel"] = value
            else:
                bad(f"start: unknown option \u201c{arg}\u201d")
        return opts
    wanted = 1 if cmd in (*CHOICES, "charge", "screenshot", "menu", "press") else 0
    if cmd not in (*CHOICES, "charge", "screenshot", "menu", "press", "close", "click-tray", "status", "env",
                   "stop"):
        bad(f"unknown command \u201c{cmd}\u201d")
    if len(rest) > wanted:
        bad(f"{cmd}: unexpected \u201c{rest[wanted]}\u201d")
    if len(rest) < wanted:
        what = {"charge": "a percentage from 0 to 100", "screenshot": "a file name (FILE.png)",
                "menu": "the title of a menu item", "press": "the title of a button"}.get(cmd)
        bad(f"{cmd} needs {what or ' or '.join(CHOICES.get(cmd, ()))}")
    arg = rest[0] if rest else ""
    if cmd in CHOICES and arg not in CHOICES[cmd]:
        bad(f"{cmd}: \u201c{arg}\u201d is not {', '.join(CHOICES[cmd][:-1])} or {CHOICES[cmd][-1]}")
    if cmd == "charge" and not (arg.isdigit() and 0 <= int(arg) <= 100):
        bad(f"charge: \u201c{arg}\u201d is not a percentage from 0 to 100")
    if cmd == "screenshot":
        if pathlib.Path(arg).suffix.lower() != ".png":
            bad(f"screenshot: \u201c{arg}\u201d does not end in .png (the screen is saved as PNG)")
        folder = pathlib.Path(arg).absolute().parent
        if not folder.is_dir():
            bad(f"screenshot: the folder {folder} does not exist")
        if not os.access(folder, os.W_OK):
            bad(f"screenshot: the folder {folder} is not writable")
    if cmd in ("menu", "press") and not arg.strip():
        bad(f"{cmd}: the title is empty")
    return rest


def main():
    # Output cut short (status | head) ends the command quietly, as it does other tools.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    cmd, rest = sys.argv[1], sys.argv[2:]
    if cmd in ("-h", "--help", "help"):
        print(__doc__)
        return
    try:
        run(cmd, rest)
    except Failure as f:
        print(f"sandbox: {f}", file=sys.stderr)
        sys.exit(f.code)


def run(cmd, rest):
    args = check_args(cmd, rest)
    try:
        import dbus
    except ImportError:
        fail(f"python3-dbus is missing (scripts/setup.sh, which {RUN_COMMAND} runs, installs it)")
    try:
        if cmd == "start":
            cmd_start(args)
        elif cmd == "stop":
            cmd_stop(args)
        else:
            cmd_ctl([cmd] + args)
    except Failure:
        raise
    except dbus.DBusException as e:
        message = (e.get_dbus_message() or str(e)).splitlines()[0]
        fail(f"{cmd}: the sandbox did not answer ({message}); if it is gone, start it again with "
             f"{RUN_COMMAND}")
    except (OSError, subprocess.SubprocessError) as e:
        fail(f"{cmd}: {e}")
    except KeyboardInterrupt:
        sys.exit(130)
    except Exception as e:  # a fault of this script: still one line, never a traceback
        fail(f"{cmd} failed: {type(e).__name__}: {e}")


if __name__ == "__main__":
    main()
