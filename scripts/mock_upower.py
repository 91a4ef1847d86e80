"""dbusmock template: UPower with a display device that follows the batteries, as upowerd's does.

dbusmock's own UPower template leaves the display device wherever a test puts it. upowerd
composes it from the batteries that power the system (PowerSupply true, present), weighting
each by its energy, so the charge the desktop shows is the machine's and never a mouse's.
This template recomputes it whenever a device is added, changed or removed.
"""

import dbus

from dbusmock import MOCK_IFACE, mockobject
from dbusmock.templates import upower as base

BUS_NAME = base.BUS_NAME
MAIN_OBJ = base.MAIN_OBJ
MAIN_IFACE = base.MAIN_IFACE
DEVICE_IFACE = base.DEVICE_IFACE
SYSTEM_BUS = True
DISPLAY = "/org/freedesktop/UPower/devices/DisplayDevice"

AddAC = base.AddAC
SetupDisplayDevice = base.SetupDisplayDevice

BATTERY = 2
CHARGING, DISCHARGING, EMPTY, FULLY_CHARGED = 1, 2, 3, 4


def load(mock, parameters):
    base.load(mock, parameters)


def _devices():
    return [(path, obj) for path, obj in mockobject.objects.items()
            if path.startswith("/org/freedesktop/UPower/devices/") and path != DISPLAY]


def _recompute():
    energy = full = 0.0
    states = []
    for _path, obj in _devices():
        props = obj.props.get(DEVICE_IFACE, {})
        if int(props.get("Type", 0)) != BATTERY or not bool(props.get("PowerSupply", False)):
            continue
        if not bool(props.get("IsPresent", True)):
            continue
        cap = float(props.get("EnergyFull", 0.0))
        energy += cap * float(props.get("Percentage", 0.0)) / 100.0
        full += cap
        states.append(int(props.get("State", 0)))
    display = mockobject.objects[DISPLAY]
    if full > 0:
        state = next((s for s in (CHARGING, DISCHARGING) if s in states), states[0])
        wanted = {"Type": dbus.UInt32(BATTERY), "IsPresent": dbus.Boolean(True),
                  "Percentage": dbus.Double(round(100.0 * energy / full, 1)),
                  "Energy": dbus.Double(energy), "EnergyFull": dbus.Double(full),
                  "State": dbus.UInt32(state)}
    else:
        wanted = {"Type": dbus.UInt32(0), "IsPresent": dbus.Boolean(False),
                  "Percentage": dbus.Double(0.0), "Energy": dbus.Double(0.0),
                  "EnergyFull": dbus.Double(0.0), "State": dbus.UInt32(0)}
    current = display.props[DEVICE_IFACE]
    changed = {k: v for k, v in wanted.items() if k not in current or current[k] != v}
    if changed:
        display.UpdateProperties(DEVICE_IFACE, changed)


@dbus.service.method(MOCK_IFACE, in_signature="ssdx", out_signature="s")
def AddDischargingBattery(self, device_name, model_name, percentage, seconds_to_empty):
    path = base.AddDischargingBattery(self, device_name, model_name, percentage, seconds_to_empty)
    _recompute()
    return path


@dbus.service.method(MOCK_IFACE, in_signature="ssdx", out_signature="s")
def AddChargingBattery(self, device_name, model_name, percentage, seconds_to_full):
    path = base.AddChargingBattery(self, device_name, model_name, percentage, seconds_to_full)
    _recompute()
    return path


@dbus.service.method(MOCK_IFACE, in_signature="sa{sv}", out_signature="s")
def AddDevice(self, device_name, properties):
    """Adds a device with the given properties (a peripheral, a second pack, an empty bay)."""
    path = "/org/freedesktop/UPower/devices/" + device_name
    self.AddObject(path, DEVICE_IFACE, properties, [])
    self.EmitSignal(MAIN_IFACE, "DeviceAdded", "o", [path])
    _recompute()
    return path


@dbus.service.method(MOCK_IFACE, in_signature="oa{sv}", out_signature="")
def SetDeviceProperties(self, object_path, properties):
    base.SetDeviceProperties(self, object_path, properties)
    if object_path != DISPLAY:
        _recompute()


@dbus.service.method(MOCK_IFACE, in_signature="o", out_signature="")
def RemoveDevice(self, device_path):
    base.RemoveDevice(self, device_path)
    _recompute()
