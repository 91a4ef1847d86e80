"""dbusmock template: UPower whose display device and OnBattery follow its devices, as upowerd
0.99's do.

dbusmock's own UPower template leaves the display device and OnBattery wherever a test puts
them. upowerd composes the display device from every battery slot that powers the system
(Type battery, PowerSupply true; an empty bay too) and derives OnBattery from it and the line
power. This template does the same whenever a device is added, changed or removed, so the
sandbox and the tests read what the real daemon would show for the same devices; the tests
in tests/integration/conditions/test_mocks.py hold the two side by side.

The rules, as upowerd 0.99.20 shows them:
- present when any such slot exists; Energy and EnergyFull the sums; Percentage by energy,
  or, where no slot reports its energy, the mean of the slots' percentages (an empty bay
  counting 0);
- State: charging if any slot charges, else discharging if any discharges, else fully charged
  if all are, else pending-charge if any is; otherwise unknown, which upowerd guesses from the
  line power: charging when some is online, discharging when none is;
- OnBattery: the composed State is discharging and no line power is online.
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

SetupDisplayDevice = base.SetupDisplayDevice

LINE_POWER, BATTERY = 1, 2
UNKNOWN, CHARGING, DISCHARGING, EMPTY, FULLY_CHARGED, PENDING_CHARGE = 0, 1, 2, 3, 4, 5


def load(mock, parameters):
    base.load(mock, parameters)


def _devices():
    return [obj.props.get(DEVICE_IFACE, {}) for path, obj in mockobject.objects.items()
            if path.startswith("/org/freedesktop/UPower/devices/") and path != DISPLAY]


def _is_line_power(props):
    return int(props.get("Type", 0)) == LINE_POWER and bool(props.get("PowerSupply", False))


def _composed_state(states, line_power_online):
    if CHARGING in states:
        return CHARGING
    if DISCHARGING in states:
        return DISCHARGING
    if states and all(s == FULLY_CHARGED for s in states):
        return FULLY_CHARGED
    if PENDING_CHARGE in states:
        return PENDING_CHARGE
    return CHARGING if line_power_online else DISCHARGING


def _recompute():
    devices = _devices()
    slots = [p for p in devices
             if int(p.get("Type", 0)) == BATTERY and bool(p.get("PowerSupply", False))]
    online = any(bool(p.get("Online", False)) for p in devices if _is_line_power(p))
    if slots:
        energy = sum(float(p.get("Energy", 0.0)) for p in slots)
        full = sum(float(p.get("EnergyFull", 0.0)) for p in slots)
        percentage = (100.0 * energy / full if full > 0 else
                      sum(float(p.get("Percentage", 0.0)) for p in slots) / len(slots))
        state = _composed_state([int(p.get("State", UNKNOWN)) for p in slots], online)
        wanted = {"Type": dbus.UInt32(BATTERY), "IsPresent": dbus.Boolean(True),
                  "Percentage": dbus.Double(percentage), "Energy": dbus.Double(energy),
                  "EnergyFull": dbus.Double(full), "State": dbus.UInt32(state)}
    else:
        state = UNKNOWN
        wanted = {"Type": dbus.UInt32(0), "IsPresent": dbus.Boolean(False),
                  "Percentage": dbus.Double(0.0), "Energy": dbus.Double(0.0),
                  "EnergyFull": dbus.Double(0.0), "State": dbus.UInt32(UNKNOWN)}
    if DISPLAY in mockobject.objects:
        display = mockobject.objects[DISPLAY]
        current = display.props[DEVICE_IFACE]
        changed = {k: v for k, v in wanted.items() if k not in current or current[k] != v}
        if changed:
            display.UpdateProperties(DEVICE_IFACE, changed)
    manager = mockobject.objects[MAIN_OBJ]
    on_battery = dbus.Boolean(state == DISCHARGING and not online)
    if manager.props[MAIN_IFACE].get("OnBattery") != on_battery:
        manager.UpdateProperties(MAIN_IFACE, {"OnBattery": on_battery})


@dbus.service.method(MOCK_IFACE, in_signature="ss", out_signature="s")
def AddAC(self, device_name, model_name):
    """Mains, online: a line-power device as upowerd makes it (dbusmock's own has no Type)."""
    path = "/org/freedesktop/UPower/devices/" + device_name
    self.AddObject(path, DEVICE_IFACE, {"Type": dbus.UInt32(LINE_POWER), "PowerSupply": dbus.Boolean(True),
                                        "Model": dbus.String(model_name), "Online": dbus.Boolean(True)}, [])
    self.EmitSignal(MAIN_IFACE, "DeviceAdded", "o", [path])
    _recompute()
    return path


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
