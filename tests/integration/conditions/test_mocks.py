"""The logind and UPower stand-ins behave like the real services where roduvera depends on them:
the sandbox and the tests that use them rest on this. dbusmock's UPower (our template) answers
as Debian's upowerd does over the same devices, side by side."""

import os
import subprocess
import sys
import time

import dbus
import dbusmock
import pytest

import upowerbed
from conftest import Mocks, PrivateBus

MANAGER = "org.freedesktop.login1.Manager"
UPOWER_DEVICE = "org.freedesktop.UPower.Device"
DISPLAY = "/org/freedesktop/UPower/devices/DisplayDevice"
NOBODY = 65534

# Takes a logind lock as another user and holds it until its stdin closes.
HOLDER = """
import sys, dbus
bus = dbus.bus.BusConnection(sys.argv[1])
m = dbus.Interface(bus.get_object("org.freedesktop.login1", "/org/freedesktop/login1"),
                   "org.freedesktop.login1.Manager")
fd = m.Inhibit(sys.argv[2], "holder", "testing", "block")
print("held", flush=True)
sys.stdin.read()
"""


@pytest.fixture
def logind(system_mocks, system_bus):
    system_mocks.spawn_template("logind")
    conn = system_bus.connection()
    obj = conn.get_object("org.freedesktop.login1", "/org/freedesktop/login1")
    yield dbus.Interface(obj, MANAGER), dbus.Interface(obj, dbusmock.MOCK_IFACE), obj
    conn.close()


@pytest.fixture
def holder(system_bus, workdir):
    """Starts a process of another user holding a block lock on what."""
    procs = []
    os.chmod(system_bus.socket, 0o777)
    os.chmod(workdir, 0o755)

    def hold(what):
        p = subprocess.Popen(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                              sys.executable, "-c", HOLDER, system_bus.address, what],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        procs.append(p)
        assert p.stdout.readline().strip() == "held"
        return p

    yield hold
    for p in procs:
        p.stdin.close()
        p.wait(5)


def eventually(check, timeout=3.0):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def test_lid_closed_changes_without_a_signal(logind, system_bus):
    manager, mock, obj = logind
    props = dbus.Interface(obj, dbus.PROPERTIES_IFACE)
    assert props.Get(MANAGER, "LidClosed") is not None and not props.Get(MANAGER, "LidClosed")
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib
    seen = []
    conn = dbus.bus.BusConnection(system_bus.address, mainloop=DBusGMainLoop())
    conn.add_signal_receiver(lambda *a: seen.append(a), "PropertiesChanged", dbus.PROPERTIES_IFACE)
    # The receiver's match is in place once a call on its connection has come back.
    conn.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus").GetId()
    mock.UpdateProperties(MANAGER, {"IdleHint": True})  # a signal that does arrive
    mock.SetLidClosed(True)
    assert props.Get(MANAGER, "LidClosed")
    # And one more after it: the bus delivers one sender's signals in the order sent, so any
    # signal of the lid's change comes before this one.
    mock.UpdateProperties(MANAGER, {"IdleHint": False})
    ctx = GLib.MainContext.default()
    assert eventually(lambda: ctx.iteration(False) or len(seen) >= 2), seen
    while ctx.iteration(False):
        pass
    assert [list(a[1].keys()) for a in seen] == [["IdleHint"], ["IdleHint"]]
    conn.close()


def test_inhibitors_name_their_real_owner_and_end_with_the_descriptor(logind):
    manager, _, _ = logind
    fd = manager.Inhibit("idle", "it.ruvev.roduvera", "why", "block")
    (what, who, why, mode, uid, pid), = manager.ListInhibitors()
    assert (what, who, why, mode) == ("idle", "it.ruvev.roduvera", "why", "block")
    assert (int(uid), int(pid)) == (os.getuid(), os.getpid())
    os.close(fd.take())
    assert eventually(lambda: list(manager.ListInhibitors()) == [])


def test_suspend_honours_another_users_block_sleep_lock(logind, holder):
    manager, mock, _ = logind
    assert manager.CanSuspend() == "yes"
    lid_lock = holder("handle-lid-switch")  # does not stop a suspend
    assert manager.CanSuspend() == "yes"
    manager.Suspend(False)
    assert mock.SuspendCount() == 1

    sleep_lock = holder("sleep:handle-lid-switch")
    assert manager.CanSuspend() == "challenge"
    for interactive, error in ((False, "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired"),
                               (True, "org.freedesktop.DBus.Error.AccessDenied")):
        with pytest.raises(dbus.exceptions.DBusException) as refused:
            manager.Suspend(interactive)
        assert refused.value.get_dbus_name() == error
    assert mock.SuspendCount() == 1
    # The caller's own lock does not stop the caller.
    own = manager.Inhibit("sleep", "me", "testing", "block")
    sleep_lock.stdin.close()
    sleep_lock.wait(5)
    assert eventually(lambda: manager.CanSuspend() == "yes")
    manager.Suspend(False)
    assert mock.SuspendCount() == 2
    os.close(own.take())
    lid_lock.stdin.close()


@pytest.fixture
def upower(system_mocks, system_bus):
    system_mocks.spawn_template("upower", {"OnBattery": True})
    conn = system_bus.connection()
    mock = dbus.Interface(conn.get_object("org.freedesktop.UPower", "/org/freedesktop/UPower"),
                          dbusmock.MOCK_IFACE)
    display = dbus.Interface(conn.get_object("org.freedesktop.UPower", DISPLAY), dbus.PROPERTIES_IFACE)
    yield mock, lambda name: display.Get(UPOWER_DEVICE, name)
    conn.close()


def test_display_device_is_the_energy_weighted_system_batteries(upower):
    mock, display = upower
    assert not display("IsPresent")
    bat0 = mock.AddDischargingBattery("BAT0", "pack 0", 95.0, 3600)
    mock.SetDeviceProperties(bat0, {"EnergyFull": dbus.Double(24.0), "Energy": dbus.Double(22.8)})
    assert display("IsPresent") and display("Type") == 2 and display("Percentage") == pytest.approx(95.0)
    bat1 = mock.AddDischargingBattery("BAT1", "pack 1", 12.0, 600)
    mock.SetDeviceProperties(bat1, {"EnergyFull": dbus.Double(23.0), "Energy": dbus.Double(2.76)})
    mock.AddDevice("mouse", {"Type": dbus.UInt32(5), "PowerSupply": False, "IsPresent": True,
                             "Percentage": dbus.Double(5.0), "Energy": dbus.Double(0.05),
                             "EnergyFull": dbus.Double(1.0)})
    assert display("Percentage") == pytest.approx(100 * (0.95 * 24 + 0.12 * 23) / 47)
    mock.RemoveDevice(bat1)
    assert display("Percentage") == pytest.approx(95.0)


# dbusmock's UPower beside upowerd: the same devices, the same answers to what roduvera asks.

MAIN = "/org/freedesktop/UPower"
# What roduvera reads of the display device.
READ = ("IsPresent", "Type", "Percentage", "State", "Energy", "EnergyFull")


class UPowerSide:
    """One UPower on one bus, asked what roduvera asks."""

    def __init__(self, address):
        self.conn = dbus.bus.BusConnection(address)

    def _props(self, path, interface):
        obj = self.conn.get_object("org.freedesktop.UPower", path)
        return {str(k): v for k, v in obj.GetAll(interface, dbus_interface=dbus.PROPERTIES_IFACE).items()}

    def answers(self):
        """OnBattery and the display device, as roduvera reads them."""
        display = self._props(DISPLAY, UPOWER_DEVICE)
        on_battery = self.conn.get_object("org.freedesktop.UPower", MAIN).Get(
            "org.freedesktop.UPower", "OnBattery", dbus_interface=dbus.PROPERTIES_IFACE)
        shown = {key: round(float(display[key]), 6) if isinstance(display[key], dbus.Double) else int(display[key])
                 for key in READ}
        return {"OnBattery": bool(on_battery), **shown}

    def devices(self):
        manager = dbus.Interface(self.conn.get_object("org.freedesktop.UPower", MAIN), "org.freedesktop.UPower")
        return {str(path).rsplit("/", 1)[1]: self._props(path, UPOWER_DEVICE) for path in manager.EnumerateDevices()}


class SignalsSeen:
    """The PropertiesChanged signals a bus carries for what roduvera reads: (path, property)."""

    def __init__(self, address):
        from dbus.mainloop.glib import DBusGMainLoop

        self.conn = dbus.bus.BusConnection(address, mainloop=DBusGMainLoop())
        self.seen = set()
        self.conn.add_signal_receiver(self._changed, "PropertiesChanged", dbus.PROPERTIES_IFACE, path_keyword="path")
        # The match is in place once a call on the connection has come back.
        self.conn.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus").GetId()

    def _changed(self, _interface, changed, _invalidated, path=None):
        wanted = {MAIN: ("OnBattery",), DISPLAY: READ}.get(str(path), ())
        self.seen |= {(str(path), str(key)) for key in changed if str(key) in wanted}

    def take(self):
        from gi.repository import GLib

        context = GLib.MainContext.default()
        while context.iteration(False):
            pass
        seen, self.seen = self.seen, set()
        return seen


@pytest.fixture
def stand_in(workdir):
    """dbusmock's UPower on a private bus of its own, beside upowerd's."""
    folder = workdir / "stand-in"
    folder.mkdir()
    bus = PrivateBus(folder, "system")
    mocks = Mocks(bus, dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus.address), folder)
    mocks.spawn_template("upower", {"OnBattery": False})
    mock = dbus.Interface(bus.connection().get_object("org.freedesktop.UPower", MAIN), dbusmock.MOCK_IFACE)
    yield bus, mock
    mocks.stop()
    bus.stop()


def mirror(mock, before, after):
    """Gives the stand-in the devices upowerd has now: added, changed and removed as there."""
    for name in before.keys() - after.keys():
        mock.RemoveDevice("/org/freedesktop/UPower/devices/" + name)
    for name, props in after.items():
        if name not in before:
            mock.AddDevice(name, props)
            continue
        changed = {key: value for key, value in props.items() if before[name].get(key) != value}
        if changed:
            mock.SetDeviceProperties("/org/freedesktop/UPower/devices/" + name, changed)


def settled_devices(side, before, device, timeout=5.0):
    """upowerd's devices once the device changed last (UPower's name of it) shows the change:
    the daemon handles uevents in order, so the earlier ones are in too."""
    deadline = time.monotonic() + timeout
    while True:
        now = side.devices()
        if now.get(device) != before.get(device) or time.monotonic() > deadline:
            return now
        time.sleep(0.02)


def unplug(power):
    power.unplug()
    return "battery_BAT0"


def half_empty(power):
    power.set("BAT0", **upowerbed.energy_now(15))
    return "battery_BAT0"


def drain_the_full_pack(power):
    power.set("BAT0", energy_now=20_400_000, capacity=85)
    return "battery_BAT0"


def pull_usb_c(power):
    power.unplug("ucsi-source-psy-USBC000:001")
    return "battery_BAT0"


def mouse_runs_flat(power):
    power.set("hidpp_battery_0", capacity=3)
    return "battery_hidpp_battery_0"


def fill_the_bay(power):
    power.set("BAT0", present=1, status="Charging", energy_full=40_000_000, energy_now=30_000_000, capacity=75)
    return "battery_BAT0"


def second_pack(power):
    power.add("BAT1", upowerbed.battery(10, "Discharging"))
    return "battery_BAT1"


SIDE_BY_SIDE = [
    ("laptop", None), ("laptop", unplug), ("laptop", half_empty), ("laptop", second_pack),
    ("desktop", None),
    ("dual-battery", None), ("dual-battery", drain_the_full_pack),
    ("usb-c", None), ("usb-c", pull_usb_c),
    ("peripherals", None), ("peripherals", mouse_runs_flat),
    ("empty-bay", None), ("empty-bay", fill_the_bay),
]


@pytest.mark.parametrize("machine,change", SIDE_BY_SIDE,
                         ids=[f"{m}-{c.__name__ if c else 'as-is'}" for m, c in SIDE_BY_SIDE])
def test_the_upower_stand_in_answers_as_upowerd_over_the_same_devices(upowerd, system_bus, stand_in, machine,
                                                                      change):
    upowerd.machine(machine)
    real = UPowerSide(system_bus.address)
    mock_bus, mock = stand_in
    mocked = UPowerSide(mock_bus.address)
    devices = real.devices()
    mirror(mock, {}, devices)
    assert mocked.answers() == real.answers()
    if not change:
        return
    real_signals, mocked_signals = SignalsSeen(system_bus.address), SignalsSeen(mock_bus.address)
    changed = change(upowerd.supplies)
    after = settled_devices(real, devices, changed)
    assert after != devices, "upowerd did not show the change"
    mirror(mock, devices, after)
    assert mocked.answers() == real.answers()
    # The signals roduvera listens to tell of the same properties on both.
    assert mocked_signals.take() == real_signals.take()
