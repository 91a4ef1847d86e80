"""Real desktop panels for the tray tests: xfce4-panel (its status tray plugin, with the
application on the panel's session bus, or on a bus of its own so that only the plugin's XEmbed
tray is there for it), lxqt-panel (its status notifier plugin) on Xvfb, and waybar's tray in sway
on a headless wlroots output. Each can be killed and started again, screenshots the panel strip,
and clicks a point of the screen as a user's pointer would."""

import os
import pathlib
import pwd
import shutil
import signal
import subprocess
import time

import dbus

import xtray
from waiting import wait_until

WATCHER = "org.kde.StatusNotifierWatcher"
STRIP = 28  # the panels' height, at the top of the screen

XFCE_PANEL = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="dark-mode" type="bool" value="{dark}"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="{strip}"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""

LXQT_PANEL = """panels=panel1

[panel1]
plugins=statusnotifier
position=Top
desktop=0
panelSize={strip}
iconSize=22
alignment=1

[statusnotifier]
alignment=Right
type=statusnotifier
"""

SWAY_CONFIG = """output HEADLESS-1 resolution {width}x{height} position 0 0 bg #000000 solid_color
default_border none
"""

WAYBAR_CONFIG = """{{ "layer": "top", "position": "top", "height": {strip}, "modules-right": ["tray"],
  "tray": {{"icon-size": 22, "spacing": 4}} }}
"""


def installed_data(build_dir):
    """XDG_DATA_DIRS with the test build's installed tree first, as on a system with roduvera
    installed: the panels find its icons in hicolor there."""
    return f"{pathlib.Path(build_dir) / 'stage' / 'share'}:/usr/local/share:/usr/share"


def private_bus(workdir, name):
    """A session bus of the panel's own (the XEmbed case: no status-notifier watcher on the
    application's bus)."""
    import privatebus
    directory = pathlib.Path(workdir) / name
    directory.mkdir()
    proc, address = privatebus.start(directory, name, None)
    return proc, address


class Panel:
    """One panel on a screen; subclasses say how it starts."""

    name = "panel"
    wayland = False

    def __init__(self, workdir, build_dir, session_bus, screen):
        self.workdir = pathlib.Path(workdir)
        self.build_dir = build_dir
        self.app_bus = session_bus
        self.screen = screen
        self.proc = None
        self.helpers = []
        self.bus_address = session_bus.address
        self.config = self.workdir / f"{self.name}-config"
        self.config.mkdir(exist_ok=True)

    def env(self):
        return dict(os.environ, DISPLAY=self.screen.display, DBUS_SESSION_BUS_ADDRESS=self.bus_address,
                    XDG_CONFIG_HOME=str(self.config), XDG_CACHE_HOME=str(self.workdir / f"{self.name}-cache"),
                    XDG_DATA_DIRS=installed_data(self.build_dir), NO_AT_BRIDGE="1", GTK_A11Y="none")

    def start(self):
        log = open(self.workdir / f"{self.name}.log", "a")
        self.proc = subprocess.Popen(self.command(), env=self.env(), stdout=log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        if not wait_until(self.ready, 30):
            raise RuntimeError(f"{self.name} did not come up:\n" + (self.workdir / f"{self.name}.log").read_text())

    def kill(self):
        """The panel dies (SIGKILL, with the processes it started)."""
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(10)
        wait_until(lambda: not self.ready(), 10)

    def stop(self):
        self.kill()
        for p in self.helpers:
            if p.poll() is None:
                p.terminate()
                p.wait(10)

    def watcher_owned(self):
        conn = dbus.bus.BusConnection(self.bus_address)
        try:
            return conn.name_has_owner(WATCHER)
        finally:
            conn.close()

    # The screen

    def screenshot(self, path):
        self.screen.screenshot(path)
        return path

    def click(self, x, y):
        self.screen.click(x, y)

    def park_pointer(self):
        """The pointer away from the panel, so that nothing on it is highlighted."""
        subprocess.run(["xdotool", "mousemove", "400", "400"], env=self.screen.env, check=True)

    def toplevels(self):
        """The application's visible windows that are not popups (menus, tooltips, tray icons)."""
        out = []
        for w in self.screen.windows("--onlyvisible", "--class", "roduvera"):
            info = subprocess.run(["xwininfo", "-id", w], env=self.screen.env, capture_output=True,
                                  text=True).stdout
            if "Override Redirect State: no" in info:
                x, y, width, height = self.screen.geometry(w)
                if width > 64 or height > 64:
                    out.append(w)
        return out


class XfcePanel(Panel):
    """xfce4-panel 4.18 with its status tray plugin, which is the StatusNotifierWatcher and host
    and also the XEmbed tray."""

    def __init__(self, workdir, build_dir, session_bus, screen, dark, xembed=False):
        self.name = f"xfce-{'xembed' if xembed else 'sni'}-{'dark' if dark else 'light'}"
        super().__init__(workdir, build_dir, session_bus, screen)
        self.xembed = xembed
        if xembed:
            proc, self.bus_address = private_bus(workdir, "xfce-bus")
            self.helpers.append(proc)
        channel = self.config / "xfce4" / "xfconf" / "xfce-perchannel-xml"
        channel.mkdir(parents=True)
        (channel / "xfce4-panel.xml").write_text(XFCE_PANEL.format(dark=str(dark).lower(), strip=STRIP))
        # The panel's settings daemon, on the panel's bus with the panel's folders.
        log = open(self.workdir / f"{self.name}-xfconfd.log", "w")
        self.helpers.append(subprocess.Popen(["/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd"], env=self.env(),
                                             stdout=log, stderr=subprocess.STDOUT))
        conn = dbus.bus.BusConnection(self.bus_address)
        wait_until(lambda: conn.name_has_owner("org.xfce.Xfconf"), 10)
        conn.close()

    def command(self):
        return ["xfce4-panel", "--disable-wm-check"]

    def ready(self):
        return xtray.tray_selection_owned(self.screen.display) and (self.xembed or self.watcher_owned())


class LxqtPanel(Panel):
    """lxqt-panel 1.2 with its status notifier plugin (watcher and host)."""

    def __init__(self, workdir, build_dir, session_bus, screen, dark):
        self.name = f"lxqt-{'dark' if dark else 'light'}"
        super().__init__(workdir, build_dir, session_bus, screen)
        lxqt = self.config / "lxqt"
        lxqt.mkdir()
        (lxqt / "lxqt.conf").write_text(f"[General]\ntheme={'dark' if dark else 'light'}\n")
        (lxqt / "panel.conf").write_text(LXQT_PANEL.format(strip=STRIP))

    def env(self):
        # lxqt-panel is a Qt 5 program: our test environment's Qt settings are not its own.
        env = super().env()
        env.pop("QT_QPA_PLATFORM", None)
        return env

    def command(self):
        return ["lxqt-panel"]

    def ready(self):
        return self.watcher_owned() and bool(self.screen.windows("--onlyvisible", "--class", "lxqt-panel"))


class WaylandScreen:
    """sway on a headless output (no GPU, no input device): a Wayland compositor whose bar is
    waybar. sway refuses to run as root; then it runs as nobody."""

    def __init__(self, workdir, width=800, height=520):
        self.workdir = pathlib.Path(workdir)
        self.width, self.height = width, height
        self.runtime = self.workdir / "sway-runtime"
        self.runtime.mkdir()
        os.chmod(self.runtime, 0o700)
        self.user = None
        if os.geteuid() == 0:
            self.user = pwd.getpwnam("nobody")
            os.chmod(self.workdir, 0o755)  # the bus sockets in it
            os.chown(self.runtime, self.user.pw_uid, self.user.pw_gid)
        self.display = str(self.runtime / "wayland-1")

    def as_user(self, command):
        if not self.user:
            return command
        return ["setpriv", f"--reuid={self.user.pw_uid}", f"--regid={self.user.pw_gid}", "--clear-groups",
                *command]

    def env(self):
        return dict(os.environ, XDG_RUNTIME_DIR=str(self.runtime), WAYLAND_DISPLAY=self.display)

    def swaymsg(self, *args):
        socks = list(self.runtime.glob("sway-ipc.*.sock"))
        if not socks:
            return None
        done = subprocess.run(["swaymsg", "-s", str(socks[0]), *args], capture_output=True, text=True)
        return done.stdout if done.returncode == 0 else None

    def screenshot(self, path):
        subprocess.run(["grim", str(path)], env=self.env(), check=True)
        return path

    def click(self, x, y):
        self.swaymsg("seat", "seat0", "cursor", "set", str(x), str(y))
        self.swaymsg("seat", "seat0", "cursor", "press", "button1")
        self.swaymsg("seat", "seat0", "cursor", "release", "button1")


class WaybarPanel(Panel):
    """waybar 0.9 in sway, its tray module (watcher and host) on the application's bus."""

    name = "waybar"
    wayland = True

    def __init__(self, workdir, build_dir, session_bus, screen):
        super().__init__(workdir, build_dir, session_bus, screen)
        (self.config / "waybar").mkdir()
        (self.config / "waybar" / "config").write_text(WAYBAR_CONFIG.format(strip=STRIP))
        (self.workdir / "sway.conf").write_text(SWAY_CONFIG.format(width=screen.width, height=screen.height))
        if screen.user:
            for path in (self.config, self.config / "waybar", self.config / "waybar" / "config"):
                os.chown(path, screen.user.pw_uid, screen.user.pw_gid)
        self.sway = None

    def env(self):
        env = dict(self.screen.env(), DBUS_SESSION_BUS_ADDRESS=self.bus_address, XDG_CONFIG_HOME=str(self.config),
                   XDG_DATA_DIRS=installed_data(self.build_dir), HOME=str(self.config), NO_AT_BRIDGE="1",
                   WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1", WLR_RENDERER="pixman")
        env.pop("DISPLAY", None)
        return env

    def start(self):
        if self.sway is None:
            log = open(self.workdir / "sway.log", "a")
            self.sway = subprocess.Popen(self.screen.as_user(["sway", "-c", str(self.workdir / "sway.conf")]),
                                         env=self.env(), stdout=log, stderr=subprocess.STDOUT,
                                         start_new_session=True)
            if not wait_until(lambda: self.screen.swaymsg("-t", "get_outputs") is not None, 30):
                raise RuntimeError("sway did not start:\n" + (self.workdir / "sway.log").read_text())
        log = open(self.workdir / "waybar.log", "a")
        self.proc = subprocess.Popen(self.screen.as_user(["waybar"]), env=self.env(), stdout=log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        if not wait_until(self.ready, 30):
            raise RuntimeError("waybar did not come up:\n" + (self.workdir / "waybar.log").read_text())

    def stop(self):
        self.kill()
        if self.sway and self.sway.poll() is None:
            os.killpg(self.sway.pid, signal.SIGTERM)
            try:
                self.sway.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.sway.pid, signal.SIGKILL)
                self.sway.wait()

    def ready(self):
        return self.watcher_owned()

    def park_pointer(self):
        self.screen.swaymsg("seat", "seat0", "cursor", "set", "400", "400")

    def toplevels(self):
        import json
        tree = self.screen.swaymsg("-t", "get_tree")
        out = []

        def walk(node):
            if node.get("type") in ("con", "floating_con") and node.get("pid"):
                out.append(node.get("app_id") or node.get("name"))
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)

        if tree:
            walk(json.loads(tree))
        return out


def has_tools(*names):
    return all(shutil.which(n) for n in names)
