"""Bringing a sandbox up and down: its buses, the mock services, the screen and tray, the
accessibility bus and roduvera (start), and every process it started ended again (stop)."""

import json
import os
import select
import shutil
import subprocess
import time

import fakesysfs
import privatebus
import xtray

from sandboxing import MOCKS
from sandboxing.base import (BUILD, PYTHON, RUN_COMMAND, STATE, STATE_FILE, TOP, Failure, app_environment, fail,
                             mock_iface, save_state, session_bus, stage, sysfs, system_bus)
from sandboxing.laptop import THERMAL_TEMPS, make_sysfs_tree
from sandboxing.processes import Interruptions, Launch, named, stop_recorded


def start_mocks(launch):
    """dbusmock's services, each on its bus under its name: (its log, its bus, its arguments,
    the name it takes)."""
    state = launch.state
    mocks = (
        ("logind", "system", ["--template", str(MOCKS / "mock_logind.py")], "org.freedesktop.login1"),
        ("upower", "system", ["--template", str(MOCKS / "mock_upower.py")], "org.freedesktop.UPower"),
        ("systemd", "system", ["--template", str(MOCKS / "mock_systemd.py")], "org.freedesktop.systemd1"),
        ("polkitd", "system", ["--template", "polkitd"], "org.freedesktop.PolicyKit1"),
        # PackageKit with roduvera installed as a package and an update on offer, so "Check for
        # Updates…" shows its whole flow.
        ("packagekit", "system", ["--template", str(MOCKS / "mock_packagekit.py"),
                                  "--parameters", json.dumps({"installed": ["roduvera;2.1.0-1;amd64;manual:local"],
                                                              "updates": ["roduvera;2.1.1-1;amd64;local"]})],
         "org.freedesktop.PackageKit"),
        ("screensaver", "session", ["--template", str(MOCKS / "mock_screensaver.py")], "org.freedesktop.ScreenSaver"),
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


def app_env(state):
    values, removed = app_environment(state)
    env = dict(os.environ, **values)
    for name in removed:
        env.pop(name, None)
    return env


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


def start(opts):
    if STATE_FILE.exists():
        stop()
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


def stop():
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
