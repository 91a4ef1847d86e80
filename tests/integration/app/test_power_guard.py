"""The power guard of the real roduvera, armed through its session-bus interface with the real
helper, against Debian's upowerd over power-supply devices faked as the kernel lays them out:
unplugging, the battery floor, a USB-C charger, a mouse's battery, two packs, and upowerd
stuck, killed and started again while keep-awake is on."""

import time

import dbus
import pytest

import upowerbed
from app_fixtures import (helper, launch, machine, power_layout, screen, tray_item, tray_watcher)  # noqa: F401
from waiting import wait_until

APP = "it.ruvev.roduvera"
CONTROL = "it.ruvev.roduvera.Control"
UNPLUGGED = "Stopped because it was unplugged from power."


def under_the_floor(floor):
    return f"Stopped because the battery reached your {floor}% limit."


class Control:
    """roduvera's session-bus interface, as a script would use it."""

    def __init__(self, session_bus):
        assert session_bus.wait_for_name(APP, 30), "roduvera did not take its bus name"
        self.conn = session_bus.connection()
        self.obj = self.conn.get_object(APP, "/it/ruvev/roduvera")

    def turn_on(self):
        on, reason = dbus.Interface(self.obj, CONTROL).TurnOn(timeout=30)
        return bool(on), str(reason)

    def prop(self, name):
        return self.obj.Get(CONTROL, name, dbus_interface=dbus.PROPERTIES_IFACE, timeout=10)

    def off_because(self, sentence, timeout=10):
        return wait_until(lambda: not self.prop("On") and str(self.prop("LastReason")) == sentence, timeout)


@pytest.fixture
def guarded(machine, helper, tray_watcher, launch, session_bus, workdir):
    """roduvera with its helper approved before and the given settings, on; returns (app,
    control). Given a screen, it runs there with its tray icon, else under offscreen."""

    def start(screen=None, **settings):
        conf = workdir / "config" / "it.ruvev.roduvera"
        conf.mkdir(parents=True, exist_ok=True)
        lines = ["[General]", "seenWelcome=true", "helperApprovedOnce=true"]
        lines += [f"{key}={value}" for key, value in settings.items()]
        (conf / "roduvera.conf").write_text("\n".join(lines) + "\n")
        app = launch(screen=screen) if screen else launch(platform="offscreen")
        control = Control(session_bus)
        assert control.turn_on() == (True, ""), app.log()
        assert wait_until(lambda: "sleep:handle-lid-switch" in {w for w, _, _ in machine.inhibitors()}, 10)
        return app, control

    return start


def unplug(power):
    power.unplug()


def run_down(power):
    power.unplug()
    power.set("BAT0", **upowerbed.energy_now(19))


def pull_usb_c(power):
    power.unplug("ucsi-source-psy-USBC000:001")


def drain_the_full_pack(power):
    # 95 % of 24 Wh down to 85 %, beside 12 % of 23 Wh: 49 % together.
    power.set("BAT0", energy_now=20_400_000, capacity=85)


CASES = [
    ("unplugged", "laptop", {}, unplug, UNPLUGGED),
    ("under the floor on battery", "laptop", {"allowOnBattery": "true"}, run_down, under_the_floor(20)),
    ("usb-c charger pulled", "usb-c", {}, pull_usb_c, UNPLUGGED),
    ("two packs together under the floor", "dual-battery", {"allowOnBattery": "true", "batteryFloorPercent": "50"},
     drain_the_full_pack, under_the_floor(50)),
]


@pytest.mark.parametrize("name,power_layout,settings,change,sentence", CASES, ids=[c[0] for c in CASES])
def test_a_change_of_power_turns_keep_awake_off_with_its_reason(guarded, machine, name, power_layout, settings,
                                                               change, sentence):
    app, control = guarded(**settings)
    change(machine.power)
    assert control.off_because(sentence), (control.prop("On"), control.prop("LastReason"), app.log())
    assert app.wait_for_line(f"[roduvera] roduvera turned off: {sentence}"), app.log()
    # The helper was told: its lock is gone.
    assert wait_until(lambda: not machine.inhibitors(), 10), machine.inhibitors()


@pytest.mark.parametrize("power_layout", ["peripherals"])
def test_a_mouse_running_flat_is_not_the_laptops_battery(guarded, machine, upowerd, power_layout):
    # Before keep-awake goes on: a mouse at 3 % and a headset at 5 %, below the floor of 20.
    machine.power.set("hidpp_battery_0", capacity=3)
    conn = dbus.bus.BusConnection(machine.system_bus.address)
    mouse = conn.get_object(upowerbed.BUS_NAME, "/org/freedesktop/UPower/devices/battery_hidpp_battery_0")
    assert wait_until(lambda: mouse.Get("org.freedesktop.UPower.Device", "Percentage",
                                        dbus_interface=dbus.PROPERTIES_IFACE) == 3.0, 5)
    conn.close()
    app, control = guarded(allowOnBattery="true")
    # On battery it may stay on; the laptop's own pack under the floor turns it off.
    machine.power.unplug()
    machine.power.set("BAT0", energy_now=9_000_000, capacity=18)
    assert control.off_because(under_the_floor(20)), app.log()


def test_upowerd_stuck_then_killed_and_started_again_while_on(guarded, machine, upowerd, session_bus, screen):
    app, control = guarded(screen)
    item = tray_item(session_bus)
    upowerd.pause()
    try:
        # upowerd owns its name and answers nothing: the menu and the bus interface still answer
        # at once, well within the seconds a call to it may take.
        started = time.monotonic()
        item.open()
        assert item.item("Keep my laptop awake")["checked"]
        assert control.prop("On")
        assert time.monotonic() - started < 2.0
    finally:
        upowerd.kill()
    # Gone: still on (nothing says otherwise), still answering.
    started = time.monotonic()
    item.open()
    assert control.prop("On") and time.monotonic() - started < 2.0
    # Started again (as systemd does), upowerd is listened to: unplugging turns keep-awake off.
    upowerd.start()
    machine.unplug()
    assert control.off_because(UNPLUGGED), app.log()
    assert wait_until(lambda: not machine.inhibitors(), 10), machine.inhibitors()
