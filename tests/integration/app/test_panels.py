"""roduvera's tray icon in real panels, as a user sees it: xfce4-panel's status tray (dark and
light, and its XEmbed tray), lxqt-panel's status notifier (dark and light) on Xvfb, and waybar's
tray in sway on a headless Wayland output. In each: the icon reads at least 3:1 against the
panel, Off and On (measured from screenshots); a left click opens a menu that is the panel's own
where the panel shows menus (roduvera's beside the icon in the XEmbed tray, closed again by a
second click), and never a window of its own; killing the panel brings roduvera's window within
5 s, and starting it again brings the icon back."""

import subprocess
import time

import dbus
import pytest

import panels
from app_fixtures import (ON_COLOUR, Screen, TrayItem, approved_before, helper, launch, machine,  # noqa: F401
                          power_layout, screenshots_dir)
from legibility import Legibility, icon_box
from waiting import wait_until

KINDS = ["xfce-sni-dark", "xfce-sni-light", "xfce-xembed-dark", "lxqt-dark", "lxqt-light", "waybar"]
TOOLS = {"xfce": ["xfce4-panel"], "lxqt": ["lxqt-panel"], "waybar": ["sway", "waybar", "grim", "setpriv"]}
LEGIBLE = 3.0


@pytest.fixture
def desk(request, workdir, build_dir, session_bus):
    kind = request.param
    family = kind.split("-")[0]
    if not panels.has_tools(*TOOLS[family]):
        pytest.skip(f"no {family} panel here (scripts/setup.sh installs it)")
    if family == "waybar":
        screen = panels.WaylandScreen(workdir)
        panel = panels.WaybarPanel(workdir, build_dir, session_bus, screen)
    else:
        screen = Screen(workdir)
        dark = kind.endswith("dark")
        if family == "xfce":
            panel = panels.XfcePanel(workdir, build_dir, session_bus, screen, dark, xembed="xembed" in kind)
        else:
            panel = panels.LxqtPanel(workdir, build_dir, session_bus, screen, dark)
    panel.kind = kind
    try:
        panel.start()
        yield panel
    finally:
        panel.stop()
        if not panel.wayland:
            screen.stop()


class Desktop:
    """The panel with roduvera started in it: where its icon is and what it looks like."""

    def __init__(self, panel, launch, session_bus, workdir, build_dir):
        self.panel = panel
        self.shots = screenshots_dir(build_dir)
        self.workdir = workdir
        panel.park_pointer()
        self.empty = panel.screenshot(workdir / "panel-empty.png")
        self.strip = (0, 0, 800, panels.STRIP)
        approved_before(workdir)
        if panel.wayland:
            self.app = launch(platform="wayland", extra_env={"WAYLAND_DISPLAY": panel.screen.display})
        else:
            self.app = launch(screen=panel.screen)
        self.session_bus = session_bus
        self.box = None

    def shot(self, name=None):
        path = self.shots / f"panel-{self.panel.kind}-{name}.png" if name else self.workdir / "panel-now.png"
        return self.panel.screenshot(path)

    def wait_for_icon(self, looks=lambda shot, box: True, timeout=30):
        """The icon's box on the panel once it shows and looks as asked."""
        def found():
            self.panel.park_pointer()
            shot = self.shot()
            box = icon_box(self.empty, shot, self.strip)
            return box if box and looks(shot, box) else None

        self.box = wait_until(found, timeout)
        assert self.box, (f"no icon on the {self.panel.kind} panel", self.app.log())
        return self.box

    def choose_first_item(self):
        """A left click on the icon, then the menu's first item by the keyboard."""
        before = self.panel.screenshot(self.workdir / "panel-before-choice.png")
        self.click_icon()
        assert wait_until(lambda: panel_menu_shown(self, before), 10), f"no menu on {self.panel.kind}"
        time.sleep(0.3)  # the menu takes the keyboard once it is mapped
        subprocess.run(["xdotool", "key", "Down", "Return"], env=self.panel.screen.env, check=True)

    def legibility(self, name):
        shot = self.shot(name)
        return Legibility(self.empty, shot, self.box)

    def menu(self):
        """roduvera's exported menu, as the panel reads it."""
        conn = self.session_bus.connection()
        service = f"org.kde.StatusNotifierItem-{self.app.proc.pid}-1"
        assert wait_until(lambda: conn.name_has_owner(service), 15), self.app.log()
        item = TrayItem(conn, service)
        assert wait_until(lambda: _menu_ready(item), 15)
        return item

    def click_icon(self):
        x, y, w, h = self.box
        self.panel.click(x + w // 2, y + h // 2)

    def window_shown(self):
        """roduvera's own window (the one standing in for the tray)."""
        if self.panel.wayland:
            return "it.ruvev.roduvera" in self.panel.toplevels()
        return bool(self.panel.screen.windows("--onlyvisible", "--name", "^roduvera$"))


def _menu_ready(item):
    try:
        return bool(item.items())
    except dbus.DBusException:
        return False


def blue_in(shot, box):
    from legibility import colours_in
    return any(abs(r - 90) < 12 and abs(g - 170) < 12 and b > 240 for r, g, b in colours_in(shot, box))


@pytest.mark.parametrize("desk", KINDS, indirect=True)
def test_the_icon_reads_on_the_panel_off_and_on(desk, launch, session_bus, workdir, build_dir, machine, helper):
    d = Desktop(desk, launch, session_bus, workdir, build_dir)
    d.wait_for_icon()
    off = d.legibility("off")
    print(f"{desk.kind} Off {off.summary()}")
    assert off.best >= LEGIBLE, off.summary()

    # On from the menu the click opens, its first item chosen with the keyboard, as a user would:
    # on xfce4-panel's status tray that is the panel's own menu, whose choice arrives as
    # dbusmenu's EventGroup. Headless sway gives waybar no pointer, so there the click is what
    # waybar sends over the bus.
    item = d.menu()
    if desk.wayland:
        item.open()
        item.click("Keep my laptop awake")
    else:
        d.choose_first_item()
    assert wait_until(lambda: "idle" in {w for w, _, _ in machine.inhibitors()}, 15), d.app.log()
    d.wait_for_icon(looks=blue_in)
    on = d.legibility("on")
    print(f"{desk.kind} On {on.summary()}")
    assert on.best >= LEGIBLE, on.summary()
    # The tooltip carries the status line.
    assert str(item.prop("ToolTip")[2]) == "On \u2014 you can close the lid"


def panel_menu_shown(d, before):
    """Something opened below the panel (a menu), and it is not roduvera's."""
    shot = d.shot()
    below = (0, panels.STRIP + 1, 800, 300)
    return icon_box(before, shot, below) is not None


def roduvera_menus(d):
    """roduvera's own popup menus on the X screen."""
    return [g for g in (d.panel.screen.geometry(w) for w in
                        d.panel.screen.windows("--onlyvisible", "--class", "roduvera"))
            if g[2] > 60 and g[3] > 60]


# Hosts that leave a click to the item: the XEmbed tray, and lxqt-panel 1.2, which activates the
# item on a left click whatever ItemIsMenu says. roduvera then opens its menu beside the icon.
ITEM_OPENS_MENU = ("xfce-xembed-dark", "lxqt-dark", "lxqt-light")


@pytest.mark.parametrize("desk", [k for k in KINDS if k != "waybar"], indirect=True)
def test_a_left_click_opens_a_menu_beside_the_icon_and_no_window(desk, launch, session_bus, workdir, build_dir,
                                                                   machine, helper):
    d = Desktop(desk, launch, session_bus, workdir, build_dir)
    box = d.wait_for_icon()
    before = d.panel.screenshot(workdir / "panel-before-click.png")
    d.click_icon()
    shown = wait_until(lambda: panel_menu_shown(d, before), 10)
    d.shot("menu-open")
    assert shown, f"no menu opened on {desk.kind}"
    assert not d.panel.toplevels(), f"a window opened: {d.panel.toplevels()}"
    menus = roduvera_menus(d)
    if desk.kind not in ITEM_OPENS_MENU:
        assert not menus, f"roduvera popped up its own menu on {desk.kind}: {menus}"
        return
    # roduvera's own menu, beside the icon and not over it; a click on the icon closes it.
    assert len(menus) == 1, menus
    assert menus[0][1] >= box[1] + box[3], (menus[0], box)
    d.click_icon()
    assert wait_until(lambda: not roduvera_menus(d), 5), "the second click left it open"
    time.sleep(1)  # and it does not open again by itself
    assert not roduvera_menus(d)
    assert "idle" not in {w for w, _, _ in machine.inhibitors()}, "a click landed on the toggle"


@pytest.mark.parametrize("desk", ["waybar"], indirect=True)
def test_on_wayland_no_click_of_the_host_opens_a_window(desk, launch, session_bus, workdir, build_dir, machine,
                                                        helper):
    d = Desktop(desk, launch, session_bus, workdir, build_dir)
    d.wait_for_icon()
    item = d.menu()
    x, y, w, h = d.box
    # What waybar does on a left click (it shows the exported menu, ItemIsMenu), and what hosts
    # that leave the click to the item send: none may make a window.
    item.open()
    item.menu.Event(dbus.Int32(0), "opened", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
    sni = dbus.Interface(item.obj, "org.kde.StatusNotifierItem")
    assert bool(item.prop("ItemIsMenu"))
    sni.Activate(dbus.Int32(x + w // 2), dbus.Int32(y + h // 2))
    sni.ContextMenu(dbus.Int32(x + w // 2), dbus.Int32(y + h // 2))
    assert not wait_until(lambda: d.panel.toplevels(), 2), d.panel.toplevels()
    assert d.app.proc.poll() is None


@pytest.mark.parametrize("desk", KINDS, indirect=True)
def test_a_panel_that_goes_brings_the_window_and_one_that_returns_the_icon(desk, launch, session_bus, workdir,
                                                                           build_dir, machine, helper):
    d = Desktop(desk, launch, session_bus, workdir, build_dir)
    d.wait_for_icon()
    assert not d.window_shown()

    killed = time.monotonic()
    desk.kill()
    assert wait_until(d.window_shown, 10), d.app.log()
    took = time.monotonic() - killed
    print(f"{desk.kind}: window after {took:.1f} s")
    assert took <= 5.0
    d.shot("panel-gone")

    desk.start()
    desk.park_pointer()
    d.wait_for_icon()
    assert wait_until(lambda: not d.window_shown(), 10), "the window stayed with the icon back"
    d.shot("panel-back")
    assert "[roduvera] a system tray is available again \u2014 roduvera\u2019s icon is back in it" in d.app.log()
