"""The real roduvera on a private X screen (Xvfb) and private buses, with Debian's upowerd over
faked power-supply devices, and dbusmock standing in for logind, systemd, the ScreenSaver
service and, when asked, a StatusNotifier tray host, so the tray menu and icon can be read and
clicked over D-Bus."""

import os
import pathlib
import shutil
import signal
import struct
import subprocess
import threading

import dbus
import pytest

import xtray
from waiting import wait_until

MOCK_IFACE = "org.freedesktop.DBus.Mock"
APP_BUS_NAME = "it.ruvev.roduvera"
HELPER_NAME = "it.ruvev.roduvera.helper"
UNIT = "it.ruvev.roduvera.helper.service"
WATCHER = "org.kde.StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"

ON_COLOUR = (90, 170, 255)


def screenshots_dir(build_dir):
    d = pathlib.Path(build_dir) / "screenshots"
    d.mkdir(exist_ok=True)
    return d


# X screen and tray host


class Screen:
    def __init__(self, workdir):
        # Xvfb picks a free display itself and names it once it accepts clients: a number chosen
        # here could be taken by another server before ours starts, and this test would then
        # talk to that one.
        log = open(pathlib.Path(workdir) / "xvfb.log", "w")
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-noreset", "-screen", "0", "800x520x24",
                                      "-nolisten", "tcp"], stdout=log, stderr=subprocess.STDOUT,
                                     pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end) as named:
            number = named.readline().strip()
        if not number:
            self.proc.wait(5)
            raise RuntimeError("Xvfb did not start:\n" + (pathlib.Path(workdir) / "xvfb.log").read_text())
        self.display = f":{number}"
        self.env = dict(os.environ, DISPLAY=self.display)
        self.others = []

    def start_tray_host(self, workdir, tint=None):
        """trayer in its theme's light grey, or tinted in the given colour (0xRRGGBB)."""
        log_path = pathlib.Path(workdir) / "trayer.log"
        look = ["--transparent", "false"] if tint is None else \
            ["--transparent", "true", "--alpha", "0", "--tint", tint]
        log = open(log_path, "w")
        proc = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                 "--height", "28", *look, "--SetDockType", "true"],
                                env=self.env, stdout=log, stderr=subprocess.STDOUT)
        # An application started before trayer owns the tray selection shows its fallback window.
        if not wait_until(lambda: xtray.tray_selection_owned(self.display) or proc.poll() is not None, 10) or \
                proc.poll() is not None:
            proc.kill()
            proc.wait()
            raise RuntimeError("trayer did not start:\n" + log_path.read_text())
        self.others.append(proc)

    def windows(self, *query):
        out = subprocess.run(["xdotool", "search", *query], env=self.env, capture_output=True, text=True)
        return out.stdout.split()

    def geometry(self, window):
        out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=self.env,
                             capture_output=True, text=True).stdout
        vals = dict(line.split("=", 1) for line in out.split())
        return int(vals["X"]), int(vals["Y"]), int(vals["WIDTH"]), int(vals["HEIGHT"])

    def click(self, x, y):
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], env=self.env, check=True)

    def key(self, window, keys):
        # Once the server has given the window the focus, the keys follow the focus change in
        # the window's own queue of events.
        subprocess.run(["xdotool", "windowfocus", "--sync", window], env=self.env, check=True)
        subprocess.run(["xdotool", "key", keys], env=self.env, check=True)

    def screenshot(self, path):
        subprocess.run(["import", "-display", self.display, "-window", "root", str(path)], check=True)
        return path

    def painted(self, window, path, timeout=10):
        """A screenshot to path once the window is drawn: its rectangle holds more than a few
        colours (text, a frame, a button), not the one of a window mapped but not yet drawn.
        None if it stays blank."""
        def look():
            shot = self.screenshot(path)
            return shot if len(self.crop_colours(shot, *self.geometry(window))) > 4 else None

        return wait_until(look, timeout)

    def pixel(self, path, x, y):
        out = subprocess.run(["convert", str(path), "-format", f"%[fx:int(255*p{{{x},{y}}}.r)],"
                              f"%[fx:int(255*p{{{x},{y}}}.g)],%[fx:int(255*p{{{x},{y}}}.b)]", "info:"],
                             capture_output=True, text=True, check=True).stdout
        return tuple(int(v) for v in out.split(","))

    def crop_colours(self, path, x, y, w, h):
        """The distinct colours of a rectangle of a screenshot, with their pixel counts."""
        out = subprocess.run(["convert", str(path), "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth", "8",
                              "-format", "%c", "histogram:info:"], capture_output=True, text=True,
                             check=True).stdout
        colours = {}
        for line in out.splitlines():
            count, _, rest = line.strip().partition(":")
            rgb = rest.split("(")[1].split(")")[0].split(",")[:3]
            colours[tuple(int(float(v)) for v in rgb)] = int(count)
        return colours

    def stop(self):
        for p in reversed(self.others):
            p.terminate()
            p.wait(5)
        self.proc.terminate()
        self.proc.wait(5)


@pytest.fixture
def screen(workdir):
    s = Screen(workdir)
    yield s
    s.stop()


# The machine's services


class Machine:
    """logind, UPower, systemd and the ScreenSaver service as the application and helper see
    them. UPower is Debian's upowerd over the power supplies of power_layout (upowerbed's
    MACHINES, or a dict of devices): by default a laptop on mains, its 50 Wh pack charging at
    80 %."""

    def __init__(self, system_bus, session_bus, system_mocks, session_mocks, upowerd, power_layout="laptop"):
        self.system_bus = system_bus
        self.session_bus = session_bus
        system_mocks.spawn_template("logind")
        self.sys = system_bus.connection()
        self.logind = dbus.Interface(self.sys.get_object("org.freedesktop.login1", "/org/freedesktop/login1"),
                                     MOCK_IFACE)
        self.upowerd = upowerd
        self.power = upowerd.supplies
        self.power.lay_out(power_layout)
        upowerd.start()

        # systemd knows the helper's unit file; masking it is unregistering.
        system_mocks.spawn_template("systemd", {"unit_files": {UNIT: "static"}})
        self.systemd = dbus.Interface(self.sys.get_object("org.freedesktop.systemd1", "/org/freedesktop/systemd1"),
                                      MOCK_IFACE)

        self.screen_saver = session_mocks.spawn_template("screensaver", system=False)

    def unplug(self):
        self.power.unplug()

    def set_unit_state(self, state):
        """From now on systemd reports the helper's unit file in state, whatever the unit-file
        calls that follow do."""
        obj = self.sys.get_object("org.freedesktop.systemd1", "/org/freedesktop/systemd1")
        dbus.Interface(obj, MOCK_IFACE).AddMethod(
            "org.freedesktop.systemd1.Manager", "GetUnitFileState", "s", "s", f"ret = '{state}'")

    def slow_unit_call(self, method, signature, out, seconds, ret, started):
        """systemd taking its time over one unit call, as while its polkit prompt is open: the
        mock answers nothing else meanwhile either. The file started appears once the call has
        come in."""
        obj = self.sys.get_object("org.freedesktop.systemd1", "/org/freedesktop/systemd1")
        dbus.Interface(obj, MOCK_IFACE).AddMethod(
            "org.freedesktop.systemd1.Manager", method, signature, out,
            f"import time; open({str(started)!r}, 'w').close(); time.sleep({seconds}); {ret}")

    def announce_unit_files_changed(self):
        """systemd's signal after a unit file changed (systemctl mask, unmask, enable...)."""
        self.systemd.EmitSignal("org.freedesktop.systemd1.Manager", "UnitFilesChanged", "", [])

    def systemd_calls(self):
        return [str(c[1]) for c in self.systemd.GetCalls()]

    def inhibitors(self):
        """The locks roduvera and its helper hold (upowerd holds a delay lock of its own)."""
        logind = dbus.Interface(self.sys.get_object("org.freedesktop.login1", "/org/freedesktop/login1"),
                                "org.freedesktop.login1.Manager")
        return [(str(what), str(who), str(why)) for what, who, why, _m, _u, _p in logind.ListInhibitors()
                if str(who) == "it.ruvev.roduvera"]


@pytest.fixture
def power_layout():
    """The machine's power supplies; a test parametrizes it for another machine."""
    return "laptop"


@pytest.fixture
def machine(system_bus, session_bus, system_mocks, session_mocks, upowerd, power_layout):
    return Machine(system_bus, session_bus, system_mocks, session_mocks, upowerd, power_layout)


@pytest.fixture
def tray_watcher(session_mocks, session_bus):
    """A StatusNotifier host: the application's tray icon then lives on the session bus."""
    return start_tray_watcher(session_mocks, session_bus)


def start_tray_watcher(mocks, bus):
    """A StatusNotifier watcher with a host registered, on bus (a session bus)."""
    mocks.spawn_object(WATCHER, "/StatusNotifierWatcher", WATCHER, system=False)
    conn = bus.connection()
    mock = dbus.Interface(conn.get_object(WATCHER, "/StatusNotifierWatcher"), MOCK_IFACE)
    mock.AddProperties(WATCHER, {
        "IsStatusNotifierHostRegistered": dbus.Boolean(True),
        "ProtocolVersion": dbus.Int32(0),
        "RegisteredStatusNotifierItems": dbus.Array([], signature="s"),
    })
    mock.AddMethods(WATCHER, [
        ("RegisterStatusNotifierItem", "s", "", ""),
        ("RegisterStatusNotifierHost", "s", "", ""),
    ])
    return conn


# The helper


@pytest.fixture
def helper(build_dir, system_bus, machine, workdir, polkit):
    binary = pathlib.Path(build_dir) / "helper" / "roduvera-helper"
    if not binary.exists():
        pytest.skip("the helper daemon is not part of this build")
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=system_bus.address)
    env.pop("JOURNAL_STREAM", None)
    log = open(pathlib.Path(workdir) / "helper.log", "w")
    proc = subprocess.Popen([str(binary)], env=env, stdout=log, stderr=subprocess.STDOUT)
    if not system_bus.wait_for_name(HELPER_NAME):
        proc.kill()
        raise RuntimeError("the helper did not take its name")
    proc.log_path = pathlib.Path(workdir) / "helper.log"
    yield proc
    proc.terminate()
    proc.wait(10)


# The application


class App:
    def __init__(self, build_dir, workdir, system_bus, session_bus, screen=None, binary=None, platform="xcb",
                 extra_env=None, name="roduvera"):
        self.binary = pathlib.Path(binary or pathlib.Path(build_dir) / "app" / "roduvera")
        self.workdir = pathlib.Path(workdir)
        for sub in ("config", "runtime"):
            (self.workdir / sub).mkdir(exist_ok=True)
        os.chmod(self.workdir / "runtime", 0o700)
        env = dict(os.environ)
        env.pop("JOURNAL_STREAM", None)
        env.update({
            "DBUS_SYSTEM_BUS_ADDRESS": system_bus.address,
            "DBUS_SESSION_BUS_ADDRESS": session_bus.address if session_bus else "unix:path=/nonexistent",
            "XDG_CONFIG_HOME": str(self.workdir / "config"),
            "XDG_RUNTIME_DIR": str(self.workdir / "runtime"),
            "QT_QPA_PLATFORM": platform,
            "ASAN_OPTIONS": "detect_leaks=0",
        })
        if screen:
            env["DISPLAY"] = screen.display
        env.update(extra_env or {})
        self.lines = []
        self._lock = threading.Lock()
        self.log_path = self.workdir / f"{name}.log"
        self.proc = subprocess.Popen([str(self.binary)], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        with open(self.log_path, "a") as log:
            for line in self.proc.stdout:
                log.write(line)
                log.flush()
                with self._lock:
                    self.lines.append(line.rstrip("\n"))

    def log(self):
        with self._lock:
            return [l for l in self.lines if l.startswith("[roduvera]")]

    def wait_for_line(self, text, timeout=10):
        return wait_until(lambda: text in self.log(), timeout)

    def wait_exit(self, timeout=15):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def terminate(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        code = self.wait_exit(15)
        if code is None:
            self.proc.kill()
            code = self.proc.wait()
        self._reader.join(5)
        return code


@pytest.fixture
def launch(build_dir, workdir, system_bus, session_bus):
    apps = []

    def start(**kw):
        app = App(build_dir, workdir, system_bus, kw.pop("session", session_bus), **kw)
        apps.append(app)
        return app

    yield start
    for app in apps:
        app.terminate()


# The tray item over StatusNotifierItem and dbusmenu


class TrayItem:
    def __init__(self, conn, service):
        self.conn = conn
        self.service = service
        self.obj = conn.get_object(service, "/StatusNotifierItem")
        props = dbus.Interface(self.obj, "org.freedesktop.DBus.Properties")
        self.menu_path = str(props.Get(ITEM_IFACE, "Menu"))
        self.menu = dbus.Interface(conn.get_object(service, self.menu_path), MENU_IFACE)

    def prop(self, name):
        return dbus.Interface(self.obj, "org.freedesktop.DBus.Properties").Get(ITEM_IFACE, name)

    def icon_colours(self):
        """The distinct opaque colours of the largest icon pixmap (ARGB, network order)."""
        pixmaps = self.prop("IconPixmap")
        w, h, data = max(pixmaps, key=lambda p: int(p[0]))
        data = bytes(data)
        colours = {}
        for i in range(0, len(data), 4):
            a, r, g, b = struct.unpack_from("BBBB", data, i)
            if a == 255:
                colours[(r, g, b)] = colours.get((r, g, b), 0) + 1
        return colours

    def open(self):
        """What the tray host does when the user opens the menu."""
        self.menu.AboutToShow(dbus.Int32(0))
        return self.items()

    def items(self):
        _rev, layout = self.menu.GetLayout(dbus.Int32(0), dbus.Int32(-1), dbus.Array([], signature="s"))
        out = []
        for child in layout[2]:
            cid, props, _children = child
            props = {str(k): v for k, v in props.items()}
            if props.get("type") == "separator":
                out.append({"separator": True, "id": int(cid), "visible": bool(props.get("visible", True))})
                continue
            out.append({
                "id": int(cid),
                "label": str(props.get("label", "")),
                "enabled": bool(props.get("enabled", True)),
                "visible": bool(props.get("visible", True)),
                "toggle": str(props.get("toggle-type", "")),
                "checked": int(props.get("toggle-state", 0)) == 1,
                "shortcut": [[str(k) for k in keys] for keys in props.get("shortcut", [])],
                "separator": False,
            })
        return out

    def item(self, label):
        for i in self.items():
            if not i["separator"] and i["label"] == label:
                return i
        raise KeyError(label)

    def click(self, label):
        item = self.item(label)
        self.menu.Event(dbus.Int32(item["id"]), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))


def tray_item(session_bus, timeout=15):
    """The application's tray item, as the tray host learnt of it."""
    conn = session_bus.connection()
    watcher = dbus.Interface(conn.get_object(WATCHER, "/StatusNotifierWatcher"), MOCK_IFACE)

    def registered():
        calls = [c for c in watcher.GetCalls() if str(c[1]) == "RegisterStatusNotifierItem"]
        return str(calls[-1][2][0]) if calls else None

    service = wait_until(registered, timeout)
    if not service:
        raise RuntimeError("no tray item was registered with the tray host")
    # The menu is exported a moment after the item.
    wait_until(lambda: _has_menu(conn, service), 30)
    return TrayItem(conn, service)


def _has_menu(conn, service):
    try:
        TrayItem(conn, service).items()
        return True
    except dbus.DBusException:
        return False


def approved_before(workdir, extra=""):
    """A user who went through onboarding before; extra: more settings lines."""
    conf = workdir / "config" / "it.ruvev.roduvera"
    conf.mkdir(parents=True, exist_ok=True)
    (conf / "roduvera.conf").write_text("[General]\nseenWelcome=true\nhelperApprovedOnce=true\n" + extra)


def helper_round_trip(system_bus):
    """A call to the helper and its answer (an error one for a caller it does not serve): the
    helper has dealt with everything that reached it before."""
    conn = system_bus.connection()
    try:
        dbus.Interface(conn.get_object(HELPER_NAME, "/"), "org.freedesktop.DBus.Peer").Ping()
    except dbus.DBusException as e:
        assert e.get_dbus_name() != "org.freedesktop.DBus.Error.NoReply", e
    finally:
        conn.close()


def owner_of(session_bus, name):
    """The unique name that owns name on the bus, None when nobody does."""
    conn = session_bus.connection()
    try:
        return str(conn.get_name_owner(name)) if conn.name_has_owner(name) else None
    finally:
        conn.close()


def copy_app_outside(build_dir, workdir):
    """The application copied to a folder no system install lives in."""
    target = pathlib.Path(workdir) / "Downloads" / "roduvera"
    target.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy2(pathlib.Path(build_dir) / "app" / "roduvera", target)
    return target
