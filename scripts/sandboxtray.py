#!/usr/bin/python3
"""The sandbox's tray: a StatusNotifierWatcher and a small host that draws the items it knows.

  sandboxtray.py [--panel dark|light] [--geometry WxH+X+Y]

On the session bus of DBUS_SESSION_BUS_ADDRESS it owns org.kde.StatusNotifierWatcher, as a
desktop's panel does, and registers itself as the host, so Qt applications export their tray
icon as a StatusNotifierItem with its menu over com.canonical.dbusmenu. On the X display of
DISPLAY it draws a panel with each item's icon at its right end; a click with the first button
on an icon calls the item's Activate, the second its SecondaryActivate, the third its
ContextMenu. Icons named "*-symbolic" are recoloured to the panel's text colour, as desktops do.
"""

import argparse
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib
from Xlib import X, display as xdisplay, Xatom

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
PANELS = {"dark": ((0x30, 0x30, 0x30), (0xee, 0xee, 0xee)), "light": ((0xe8, 0xe8, 0xe8), (0x20, 0x20, 0x20))}
ICON = 22
SLOT = 28


class Watcher(dbus.service.Object):
    """org.kde.StatusNotifierWatcher: which items and hosts there are."""

    def __init__(self, bus, on_change):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []  # (service, path)
        self.on_change = on_change
        bus.add_signal_receiver(self._owner_changed, "NameOwnerChanged", "org.freedesktop.DBus")

    def _owner_changed(self, name, _old, new):
        if new:
            return
        gone = [i for i in self.items if i[0] == name or i[2] == name]
        for item in gone:
            self.items.remove(item)
            self.StatusNotifierItemUnregistered(item[0] + item[1])
        if gone:
            self.on_change()

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # Items give either their bus name or, on the caller's connection, an object path.
        path = "/StatusNotifierItem"
        if service.startswith("/"):
            service, path = sender, service
        if not any(i[0] == service and i[1] == path for i in self.items):
            self.items.append((str(service), str(path), str(sender)))
            self.StatusNotifierItemRegistered(service)
            self.on_change()

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, _service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def _props(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([i[0] + i[1] for i in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        props = self._props()
        if interface != WATCHER or name not in props:
            raise dbus.exceptions.DBusException(f"no property {interface}.{name}",
                                                name="org.freedesktop.DBus.Error.UnknownProperty")
        return props[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self._props() if interface == WATCHER else {}

    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, in_signature="", out_signature="s",
                         path_keyword="path", connection_keyword="connection")
    def Introspect(self, path, connection):
        # Qt reads properties only when the introspection data declares them.
        xml = super().Introspect(path, connection)
        declared = ('<property name="RegisteredStatusNotifierItems" type="as" access="read"/>'
                    '<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>'
                    '<property name="ProtocolVersion" type="i" access="read"/>')
        return xml.replace(f'<interface name="{WATCHER}">', f'<interface name="{WATCHER}">{declared}', 1)


def pick_pixmap(pixmaps):
    """The ARGB pixmap closest to the icon size, scaled to it: ICON*ICON (a, r, g, b) tuples."""
    usable = [(int(w), int(h), bytes(d)) for w, h, d in pixmaps if int(w) > 0 and len(d) >= int(w) * int(h) * 4]
    if not usable:
        return None
    w, h, data = min(usable, key=lambda p: (p[0] < ICON, abs(p[0] - ICON)))
    out = []
    for y in range(ICON):
        for x in range(ICON):
            i = ((y * h // ICON) * w + (x * w // ICON)) * 4
            out.append(tuple(data[i:i + 4]))
    return out


class Panel:
    """The panel window on the X display, with one icon slot per item from the right."""

    def __init__(self, watcher, bus, panel, geometry):
        self.watcher = watcher
        self.bus = bus
        self.bg, self.fg = PANELS[panel]
        self.dpy = xdisplay.Display()
        screen = self.dpy.screen()
        w, h, x, y = geometry or (screen.width_in_pixels, SLOT, 0, 0)
        self.size = (w, h)
        self.win = screen.root.create_window(
            x, y, w, h, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
            background_pixel=(self.bg[0] << 16) | (self.bg[1] << 8) | self.bg[2],
            event_mask=X.ExposureMask | X.ButtonPressMask)
        self.win.set_wm_name("sandbox tray")
        self.win.set_wm_class("sandbox-tray", "SandboxTray")
        self.win.set_wm_normal_hints(flags=0x3 | 0x30, min_width=w, min_height=h, max_width=w, max_height=h,
                                     x=x, y=y, width=w, height=h)
        dock = self.dpy.intern_atom("_NET_WM_WINDOW_TYPE_DOCK")
        self.win.change_property(self.dpy.intern_atom("_NET_WM_WINDOW_TYPE"), Xatom.ATOM, 32, [dock])
        self.gc = self.win.create_gc()
        self.depth = screen.root_depth
        self.icons = {}
        self.win.map()
        self.dpy.flush()
        GLib.io_add_watch(self.dpy.fileno(), GLib.IO_IN, self._x_events)
        bus.add_signal_receiver(self._item_changed, sender_keyword="sender", dbus_interface=ITEM)

    def slots(self):
        """(item, x) for each item's icon, the first at the right end."""
        w, h = self.size
        return [(item, w - SLOT * (n + 1) + (SLOT - ICON) // 2) for n, item in enumerate(self.watcher.items)]

    def refresh(self):
        for item in self.watcher.items:
            self.icons[item] = self._load_icon(item)
        self.draw()

    def _item_changed(self, *_args, sender=None):
        for item in self.watcher.items:
            if sender in (item[0], item[2]):
                self.icons[item] = self._load_icon(item)
        self.draw()

    def _load_icon(self, item):
        try:
            props = dbus.Interface(self.bus.get_object(item[0], item[1]), dbus.PROPERTIES_IFACE)
            pixels = pick_pixmap(props.Get(ITEM, "IconPixmap"))
            name = str(props.Get(ITEM, "IconName"))
        except dbus.DBusException:
            return None
        if pixels and name.endswith("-symbolic"):
            pixels = [(a, *self.fg) for a, _r, _g, _b in pixels]
        return pixels

    def draw(self):
        w, h = self.size
        self.win.clear_area(0, 0, w, h)
        top = (h - ICON) // 2
        for item, x in self.slots():
            pixels = self.icons.get(item)
            if not pixels:
                continue
            data = bytearray()
            for a, r, g, b in pixels:
                blend = [(c * a + bgc * (255 - a)) // 255 for c, bgc in zip((r, g, b), self.bg)]
                data += bytes((blend[2], blend[1], blend[0], 0))
            self.win.put_image(self.gc, x, top, ICON, ICON, X.ZPixmap, self.depth, 0, bytes(data))
        self.dpy.flush()

    def _x_events(self, *_args):
        while self.dpy.pending_events():
            event = self.dpy.next_event()
            if event.type == X.Expose and event.count == 0:
                self.draw()
            elif event.type == X.ButtonPress:
                self._clicked(event)
        return True

    def _clicked(self, event):
        for item, x in self.slots():
            if x <= event.event_x < x + ICON:
                method = {1: "Activate", 2: "SecondaryActivate", 3: "ContextMenu"}.get(event.detail)
                if method:
                    obj = dbus.Interface(self.bus.get_object(item[0], item[1]), ITEM)
                    getattr(obj, method)(dbus.Int32(event.root_x), dbus.Int32(event.root_y),
                                         reply_handler=lambda *a: None, error_handler=lambda *a: None)


def parse_geometry(text):
    try:
        size, x, y = text.split("+")
        w, h = size.split("x")
        return int(w), int(h), int(x), int(y)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a geometry WxH+X+Y: {text}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--panel", choices=sorted(PANELS), default="dark")
    parser.add_argument("--geometry", type=parse_geometry)
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    panel = None
    watcher = Watcher(bus, lambda: panel and panel.refresh())
    panel = Panel(watcher, bus, args.panel, args.geometry)
    host = f"org.kde.StatusNotifierHost-{os.getpid()}"
    bus.request_name(host)
    # The watcher's name comes last: whoever sees it may rely on a host being there.
    bus.request_name(WATCHER)
    watcher.StatusNotifierHostRegistered()
    GLib.MainLoop().run()


if __name__ == "__main__":
    sys.exit(main())
