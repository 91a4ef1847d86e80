#!/usr/bin/python3
"""The roduvera sandbox: the whole system on any Linux machine, without touching it.

  sandbox.py start [--xvfb] [--no-app]   start everything in the background and return
  sandbox.py lid close|open              close or open the lid
  sandbox.py power unplug|plug           pull or plug the mains
  sandbox.py charge PERCENT              set the battery's charge
  sandbox.py thermal 0|1|2|3             heat the machine to a thermal level
  sandbox.py display plug|unplug         attach or detach an external display
  sandbox.py screenshot FILE.png         take a screenshot of the sandbox's screen
  sandbox.py click-tray                  click the tray icon (opens the menu)
  sandbox.py status                      what the sandbox holds now (inhibitors, backlight, log)
  sandbox.py env                         shell exports to reach the sandbox's buses and screen
  sandbox.py stop                        stop everything

Private system and session buses, dbusmock's logind, UPower and systemd, a ScreenSaver and a
PackageKit stand-in, a temporary sysfs tree (lid, power supply, thermal zones, DRM connectors,
backlight), the helper activated by the private system bus from the installed tree, and
roduvera on the current desktop, or on Xvfb with a tray host where there is none.
"""

import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time

TOP = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("RODUVERA_BUILD_DIR", TOP / "build" / "test")).resolve()
STATE = pathlib.Path(os.environ.get("RODUVERA_SANDBOX_DIR", f"/tmp/roduvera-sandbox-{os.getuid()}"))
STATE_FILE = STATE / "state.json"
PYTHON = "/usr/bin/python3"

sys.path.insert(0, str(TOP / "scripts"))
import privatebus  # noqa: E402
import xtray  # noqa: E402


# The ACPI zone's readings for each level: its passive trip is 95 °C, its critical trip 105 °C.
THERMAL_TEMPS = {0: 45000, 1: 92000, 2: 97000, 3: 106000}


def build_constant(name):
    header = (BUILD / "generated" / "roduvera" / "BuildConfig.h").read_text()
    m = re.search(name + r' = "([^"]*)"', header)
    if not m:
        sys.exit(f"sandbox: {name} not found in the build's constants")
    return pathlib.Path(m.group(1))


def stage():
    return build_constant("kInstallPrefix")


def sysfs():
    return build_constant("kSysfsRoot")


def acpi_lid():
    return build_constant("kAcpiLidRoot")


def write(path, text):
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def make_thermal_zones(root):
    """A laptop's zones: the ACPI zone with live passive and critical trips, which the thermal
    command heats, beside the CPU package zone with a notification threshold someone set below
    its reading (not a throttle point) and a Wi-Fi zone whose radio is off (unreadable)."""
    zones = [("acpitz", f"{THERMAL_TEMPS[0]}", [("passive", 95000), ("critical", 105000)]),
             ("x86_pkg_temp", "52000", [("passive", 50000), ("passive", -274000)]),
             ("iwlwifi_1", "", [("passive", -274000)])]
    for n, (kind, temp, trips) in enumerate(zones):
        zone = root / f"class/thermal/thermal_zone{n}"
        write(zone / "type", f"{kind}\n")
        write(zone / "mode", "enabled\n")
        write(zone / "temp", f"{temp}\n" if temp else "")
        for i, (trip, milli_c) in enumerate(trips):
            write(zone / f"trip_point_{i}_type", f"{trip}\n")
            write(zone / f"trip_point_{i}_temp", f"{milli_c}\n")
            write(zone / f"trip_point_{i}_hyst", "0\n")


def make_sysfs_tree():
    root = sysfs()
    run_dir = build_constant("kRunDir")
    for p in (root, acpi_lid(), run_dir):
        if p.exists():
            shutil.rmtree(p)
    make_thermal_zones(root)
    write(root / "class/power_supply/AC/type", "Mains\n")
    write(root / "class/power_supply/AC/online", "1\n")
    write(root / "class/power_supply/BAT0/type", "Battery\n")
    write(root / "class/power_supply/BAT0/capacity", "80\n")
    write(root / "class/power_supply/BAT0/status", "Charging\n")
    write(root / "class/drm/card0-eDP-1/status", "connected\n")
    write(root / "class/drm/card0-HDMI-A-1/status", "disconnected\n")
    bl = root / "class/backlight/intel_backlight"
    write(bl / "bl_power", "0\n")
    write(bl / "type", "raw\n")
    write(bl / "brightness", "800\n")
    write(bl / "max_brightness", "1000\n")
    write(acpi_lid() / "LID0/state", "state:      open\n")
    run_dir.mkdir(parents=True, exist_ok=True)


def start_bus(name, servicedir=None):
    log = open(STATE / f"{name}-bus.log", "w")
    proc, address = privatebus.start(STATE, name, servicedir, log=log, detach=True)
    return proc.pid, address


def spawn(args, env, logname):
    log = open(STATE / logname, "w")
    return subprocess.Popen(args, env=env, stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True).pid


def systemd_template():
    t = TOP / "tests/integration/helperlink/systemd_units.py"
    return str(t) if t.exists() else "systemd"


def start_mocks(state, sysenv, sessenv):
    pids = []
    pids.append(spawn([PYTHON, "-m", "dbusmock", "--system", "--template", str(TOP / "scripts/mock_logind.py")],
                      sysenv, "mock-logind.log"))
    pids.append(spawn([PYTHON, "-m", "dbusmock", "--system", "--template", str(TOP / "scripts/mock_upower.py")],
                      sysenv, "mock-upower.log"))
    pids.append(spawn([PYTHON, "-m", "dbusmock", "--system", "--template", systemd_template()], sysenv,
                      "mock-systemd.log"))
    pids.append(spawn([PYTHON, "-m", "dbusmock", "--system", "--template", "polkitd"], sysenv, "mock-polkitd.log"))
    # PackageKit with roduvera installed as a package and an update on offer, so "Check for
    # Updates…" shows its whole flow.
    pids.append(spawn([PYTHON, "-m", "dbusmock", "--system", "--template",
                       str(TOP / "tests/integration/app/packagekit_standin.py"), "--parameters",
                       json.dumps({"installed": ["roduvera;2.1.0;amd64;installed:sandbox"],
                                   "updates": ["roduvera;2.1.1;amd64;sandbox"]})],
                      sysenv, "mock-packagekit.log"))
    pids.append(spawn([PYTHON, "-m", "dbusmock", "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                       "org.freedesktop.ScreenSaver"], sessenv, "mock-screensaver.log"))
    for name in ("org.freedesktop.login1", "org.freedesktop.UPower", "org.freedesktop.systemd1",
                 "org.freedesktop.PackageKit", "org.freedesktop.PolicyKit1"):
        if not privatebus.wait_for_name(state["system_bus"], name):
            sys.exit(f"sandbox: {name} did not start (see {STATE})")
    # The sandbox's user stands for the user of an active local session.
    privatebus.allow_keep_awake(state["system_bus"])
    if not privatebus.wait_for_name(state["session_bus"], "org.freedesktop.ScreenSaver"):
        sys.exit("sandbox: the ScreenSaver stand-in did not start")
    setup_mocks(state)
    return pids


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


def start_screen(state, force_xvfb):
    pids = []
    display = os.environ.get("DISPLAY")
    if force_xvfb or not display_usable(display):
        # Xvfb picks a free display itself and tells it once it listens: sandboxes started at
        # the same time never share one.
        read, write = os.pipe()
        log = open(STATE / "xvfb.log", "w")
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-noreset", "-screen", "0", "1024x640x24", "-nolisten",
                                 "tcp"], stdout=log, stderr=subprocess.STDOUT, pass_fds=(write,),
                                start_new_session=True)
        os.close(write)
        with os.fdopen(read) as reply:
            number = reply.readline().strip()
        if not number:
            sys.exit(f"sandbox: Xvfb did not start (see {STATE}/xvfb.log)")
        pids.append(xvfb.pid)
        display = f":{number}"
        env = dict(os.environ, DISPLAY=display)
        subprocess.run(["xsetroot", "-solid", "#3a4a5a"], env=env, stderr=subprocess.DEVNULL)
        pids.append(spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                           "--height", "28", "--transparent", "false", "--tint", "0x303030",
                           "--SetDockType", "true"], env, "trayer.log"))
        # The application, started next, looks for the tray once.
        if not xtray.wait_for_tray(display):
            sys.exit("sandbox: trayer did not take the tray (see trayer.log)")
        state["xvfb"] = True
    state["display"] = display
    return pids


def app_env(state):
    env = dict(os.environ)
    env.update({
        "DBUS_SYSTEM_BUS_ADDRESS": state["system_bus"],
        "DBUS_SESSION_BUS_ADDRESS": state["session_bus"],
        "DISPLAY": state["display"],
        "XDG_CONFIG_HOME": str(STATE / "config"),
        "XDG_RUNTIME_DIR": str(STATE / "runtime"),
        "QT_QPA_PLATFORM": "xcb",
        "ASAN_OPTIONS": "detect_leaks=0",
    })
    env.pop("WAYLAND_DISPLAY", None)
    return env


def load_state():
    if not STATE_FILE.exists():
        sys.exit("sandbox: not running (start it with: scripts/sandbox.py start)")
    return json.loads(STATE_FILE.read_text())


def cmd_start(args):
    if STATE_FILE.exists():
        cmd_stop([])
    STATE.mkdir(parents=True, exist_ok=True)
    for sub in ("config", "runtime"):
        (STATE / sub).mkdir(exist_ok=True)
    os.chmod(STATE / "runtime", 0o700)
    helper = stage() / "libexec/roduvera-helper"
    app = stage() / "bin/roduvera"
    if not helper.exists():
        sys.exit(f"sandbox: {helper} missing; install the test build first (cmake --install {BUILD})")
    make_sysfs_tree()
    state = {"pids": []}
    pid, state["system_bus"] = start_bus("system", stage() / "share/dbus-1/system-services")
    state["pids"].append(pid)
    pid, state["session_bus"] = start_bus("session")
    state["pids"].append(pid)
    sysenv = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=state["system_bus"])
    sessenv = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=state["session_bus"])
    state["pids"] += start_mocks(state, sysenv, sessenv)
    STATE_FILE.write_text(json.dumps(state))
    if "--no-app" not in args:
        state["pids"] += start_screen(state, "--xvfb" in args)
        STATE_FILE.write_text(json.dumps(state))
        if not app.exists():
            sys.exit(f"sandbox: {app} missing")
        state["app_pid"] = spawn([str(app)], app_env(state), "roduvera.log")
        state["pids"].append(state["app_pid"])
    STATE_FILE.write_text(json.dumps(state))
    print(f"sandbox: running (state and logs in {STATE})")
    if "display" in state:
        print(f"sandbox: roduvera is on DISPLAY={state['display']}"
              + (" (Xvfb with a tray host)" if state.get("xvfb") else ""))


def cmd_stop(_args):
    if not STATE_FILE.exists():
        return
    state = json.loads(STATE_FILE.read_text())
    # The fake sysfs outlives the sandbox, and other suites' applications read it: leave it cool.
    zone_temp = sysfs() / "class/thermal/thermal_zone0/temp"
    if zone_temp.exists():
        write(zone_temp, f"{THERMAL_TEMPS[0]}\n")
    # The helper was started by the private system bus, outside our process groups.
    try:
        import dbus
        conn = system_bus(state)
        bus = dbus.Interface(conn.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                             "org.freedesktop.DBus")
        os.kill(int(bus.GetConnectionUnixProcessID("it.ruvev.roduvera.helper")), signal.SIGTERM)
    except Exception:  # no bus or no helper running: nothing to stop
        pass
    for pid in reversed(state.get("pids", [])):
        try:
            os.killpg(pid, signal.SIGTERM)
        except (ProcessLookupError, PermissionError):
            pass
    time.sleep(0.3)
    STATE_FILE.unlink()
    print("sandbox: stopped")


def set_logind_lid(state, closed):
    import dbus
    logind = mock_iface(system_bus(state), "org.freedesktop.login1", "/org/freedesktop/login1")
    logind.SetLidClosed(dbus.Boolean(closed))
    write(acpi_lid() / "LID0/state", f"state:      {'closed' if closed else 'open'}\n")


def set_power(state, plugged):
    import dbus
    sysbus = system_bus(state)
    upower = mock_iface(sysbus, "org.freedesktop.UPower", "/org/freedesktop/UPower")
    upower.SetDeviceProperties(state["ac_path"], {"Online": dbus.Boolean(plugged)})
    upower.SetDeviceProperties(state["battery_path"], {"State": dbus.UInt32(1 if plugged else 2)})
    upower.UpdateProperties("org.freedesktop.UPower", {"OnBattery": dbus.Boolean(not plugged)})
    write(sysfs() / "class/power_supply/AC/online", "1\n" if plugged else "0\n")
    write(sysfs() / "class/power_supply/BAT0/status", "Charging\n" if plugged else "Discharging\n")


def set_charge(state, percent):
    import dbus
    upower = mock_iface(system_bus(state), "org.freedesktop.UPower", "/org/freedesktop/UPower")
    upower.SetDeviceProperties(state["battery_path"], {"Percentage": dbus.Double(percent)})
    write(sysfs() / "class/power_supply/BAT0/capacity", f"{percent}\n")


def cmd_ctl(args):
    state = load_state()
    what = args[0] if args else ""
    arg = args[1] if len(args) > 1 else ""
    if what == "lid" and arg in ("close", "open"):
        set_logind_lid(state, arg == "close")
    elif what == "power" and arg in ("unplug", "plug"):
        set_power(state, arg == "plug")
    elif what == "charge" and arg.isdigit() and 0 <= int(arg) <= 100:
        set_charge(state, int(arg))
    elif what == "thermal" and arg in ("0", "1", "2", "3"):
        write(sysfs() / "class/thermal/thermal_zone0/temp", f"{THERMAL_TEMPS[int(arg)]}\n")
    elif what == "display" and arg in ("plug", "unplug"):
        write(sysfs() / "class/drm/card0-HDMI-A-1/status", "connected\n" if arg == "plug" else "disconnected\n")
    elif what == "screenshot" and arg:
        subprocess.run(["import", "-display", state["display"], "-window", "root", arg], check=True)
        print(arg)
    elif what == "click-tray":
        click_tray(state)
    elif what == "status":
        print_status(state)
    elif what == "env":
        print(f"export DBUS_SYSTEM_BUS_ADDRESS={state['system_bus']}")
        print(f"export DBUS_SESSION_BUS_ADDRESS={state['session_bus']}")
        if "display" in state:
            print(f"export DISPLAY={state['display']}")
    else:
        sys.exit(__doc__)


def window_geometry(env, win):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", win], env=env, capture_output=True,
                         text=True).stdout
    vals = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return int(vals["X"]), int(vals["Y"]), int(vals["WIDTH"]), int(vals["HEIGHT"])


def click_tray(state):
    """Clicks the tray icon: the right end of the tray host's panel, where it embeds the icon."""
    env = dict(os.environ, DISPLAY=state["display"])
    wins = subprocess.run(["xdotool", "search", "--class", "trayer"], env=env, capture_output=True,
                          text=True).stdout.split()
    panels = sorted((window_geometry(env, w) for w in wins), key=lambda g: g[2] * g[3])
    if not panels:
        sys.exit("sandbox: no tray host window found (is the application on the sandbox's Xvfb?)")
    x, y, w, h = panels[-1]
    subprocess.run(["xdotool", "mousemove", str(x + w - 12), str(y + h // 2), "click", "1"], env=env, check=True)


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


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    cmd, rest = sys.argv[1], sys.argv[2:]
    if cmd == "start":
        cmd_start(rest)
    elif cmd == "stop":
        cmd_stop(rest)
    else:
        cmd_ctl([cmd] + rest)


if __name__ == "__main__":
    main()
