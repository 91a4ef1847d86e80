"""The logind and UPower stand-ins behave like the real services where roduvera depends on them:
every other test and the sandbox rest on this."""

import os
import subprocess
import sys
import time

import dbus
import dbusmock
import pytest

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
    ctx = GLib.MainContext.default()
    deadline = time.monotonic() + 0.3
    while time.monotonic() < deadline:
        ctx.iteration(False)
        time.sleep(0.01)
    assert [list(a[1].keys()) for a in seen] == [["IdleHint"]]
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
    mock.SetDeviceProperties(bat0, {"EnergyFull": dbus.Double(24.0)})
    assert display("IsPresent") and display("Type") == 2 and display("Percentage") == 95.0
    bat1 = mock.AddDischargingBattery("BAT1", "pack 1", 12.0, 600)
    mock.SetDeviceProperties(bat1, {"EnergyFull": dbus.Double(23.0)})
    mock.AddDevice("mouse", {"Type": dbus.UInt32(5), "PowerSupply": False, "IsPresent": True,
                             "Percentage": dbus.Double(5.0), "EnergyFull": dbus.Double(1.0)})
    assert display("Percentage") == 54.4
    mock.RemoveDevice(bat1)
    assert display("Percentage") == 95.0
