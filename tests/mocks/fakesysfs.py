"""Fake sysfs and ACPI trees: the files roduvera and its helper read, laid out and worded as the
kernel shows them, in a folder of our own.

The sandbox builds its laptop with them, and the integration tests the machines they need. Each
file is replaced whole (written beside it, then renamed over it), so a program sampling the tree
never reads one half written.
"""

import os
import pathlib
import shutil


def write(path, value):
    """Replaces the file at path with the value on one line; None leaves it empty, as a sensor
    that fails to read."""
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    temp = path.with_name(path.name + ".new")
    temp.write_text("" if value is None else f"{value}\n")
    os.replace(temp, path)


class FakeSysfs:
    """A tree standing in for /sys, rooted at root."""

    def __init__(self, root):
        self.root = pathlib.Path(root)

    def clear(self):
        """Removes the whole tree."""
        shutil.rmtree(self.root, ignore_errors=True)

    def write(self, relative, value):
        write(self.root / relative, value)

    # power_supply

    def mains(self, name, online):
        self.write(f"class/power_supply/{name}/type", "Mains")
        self.set_online(name, online)

    def set_online(self, name, online):
        self.write(f"class/power_supply/{name}/online", int(bool(online)))

    def battery(self, name, capacity, status=None):
        self.write(f"class/power_supply/{name}/type", "Battery")
        self.set_capacity(name, capacity)
        if status is not None:
            self.set_status(name, status)

    def set_capacity(self, name, percent):
        self.write(f"class/power_supply/{name}/capacity", percent)

    def set_status(self, name, status):
        """status as the kernel words it: Charging, Discharging, Full, Not charging."""
        self.write(f"class/power_supply/{name}/status", status)

    # thermal

    def thermal_zone(self, index, kind, temp, trips=(), mode=None, hysteresis=None):
        """A zone with its reading (millidegrees; None fails to read) and its trips, (type,
        millidegrees) pairs numbered in order. mode and each trip's hysteresis are written only
        when given."""
        zone = f"class/thermal/thermal_zone{index}"
        self.write(f"{zone}/type", kind)
        if mode is not None:
            self.write(f"{zone}/mode", mode)
        self.set_temp(index, temp)
        for i, (trip, milli_c) in enumerate(trips):
            self.write(f"{zone}/trip_point_{i}_type", trip)
            self.write(f"{zone}/trip_point_{i}_temp", milli_c)
            if hysteresis is not None:
                self.write(f"{zone}/trip_point_{i}_hyst", hysteresis)

    def set_temp(self, index, milli_c):
        self.write(f"class/thermal/thermal_zone{index}/temp", milli_c)

    def cooling_device(self, index, kind):
        self.write(f"class/thermal/cooling_device{index}/type", kind)

    def discrete_gpu(self, hwmon, runtime_status, temps, pci="0000:01:00.0", bridge="0000:00:01.1"):
        """An AMD discrete GPU on the PCI bus with its hwmon chip, linked as the kernel links them:
        class/hwmon/<hwmon> to the chip's folder under the device, the chip's device link back to
        the device, whose power/runtime_status is runtime_status. temps are (label, input, crit,
        emergency) millidegrees, one channel each. Returns the chip's folder."""
        device = self.root / "devices" / "pci0000:00" / bridge / pci
        chip = device / "hwmon" / hwmon
        write(chip / "name", "amdgpu")
        for n, (label, milli_c, crit, emergency) in enumerate(temps, 1):
            write(chip / f"temp{n}_label", label)
            write(chip / f"temp{n}_input", milli_c)
            write(chip / f"temp{n}_crit", crit)
            write(chip / f"temp{n}_emergency", emergency)
        self._link(chip / "device", f"../../../{pci}")
        self._link(self.root / "class" / "hwmon" / hwmon, f"../../devices/pci0000:00/{bridge}/{pci}/hwmon/{hwmon}")
        self.set_runtime_status(device, runtime_status)
        return chip

    def set_runtime_status(self, device, status):
        """A device's runtime power state: active, suspended, …"""
        write(pathlib.Path(device) / "power" / "runtime_status", status)

    @staticmethod
    def _link(path, target):
        path.parent.mkdir(parents=True, exist_ok=True)
        if path.is_symlink() or path.exists():
            path.unlink()
        os.symlink(target, path)

    # drm

    def connector(self, name, connected):
        """A DRM connector (card0-eDP-1, card0-HDMI-A-1, …) and whether a display is attached."""
        self.write(f"class/drm/{name}/status", "connected" if connected else "disconnected")

    # backlight

    def backlights(self):
        """The backlight class's folder, made even when it holds no device."""
        folder = self.root / "class" / "backlight"
        folder.mkdir(parents=True, exist_ok=True)
        return folder

    def backlight(self, name, power=0, kind=None, brightness=None, max_brightness=None):
        """A backlight device; returns its bl_power file (0 on, 4 off). The other attributes
        are written only when given."""
        device = self.backlights() / name
        write(device / "bl_power", power)
        for attribute, value in (("type", kind), ("brightness", brightness), ("max_brightness", max_brightness)):
            if value is not None:
                write(device / attribute, value)
        return device / "bl_power"


class FakeAcpiLid:
    """The ACPI button tree (/proc/acpi/button/lid) with one lid, rooted at root."""

    def __init__(self, root, name="LID0"):
        self.root = pathlib.Path(root)
        self.state = self.root / name / "state"

    def clear(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def set(self, closed):
        write(self.state, f"state:      {'closed' if closed else 'open'}")

    def remove(self):
        """The lid's state file gone: nothing reads it any more."""
        self.state.unlink()
