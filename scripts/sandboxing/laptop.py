"""The sandbox's laptop: its fake sysfs tree and ACPI lid as a start lays them out, and the heat
levels the thermal command sets."""

import shutil

from sandboxing.base import build_constant, lid_tree, sysfs_tree


# The ACPI zone's readings for each level: the case counts as plainly hot from 75 °C (below its
# passive trip at 95 °C) and as critical 5 °C before its critical trip at 105 °C.
THERMAL_TEMPS = {0: 45000, 1: 72000, 2: 80000, 3: 106000}
THERMAL_NAMES = {0: "nominal", 1: "fair", 2: "serious", 3: "critical"}
# The discrete GPU, runtime-suspended: roduvera must never read it, since a read wakes it.
GPU_HWMON = "hwmon0"
GPU_TEMPS = [("edge", 45000, 100000, 105000), ("junction", 48000, 110000, 115000),
             ("mem", 44000, 105000, 110000)]


def make_sysfs_tree():
    """A laptop on mains with its battery charging, its panel lit, its lid open and no external
    display. Its zones: the ACPI zone with live passive and critical trips, which the thermal
    command heats, beside the CPU package zone with a notification threshold someone set below
    its reading (not a throttle point) and a Wi-Fi zone whose radio is off (unreadable). Its
    discrete GPU sleeps (runtime-suspended)."""
    tree, lid = sysfs_tree(), lid_tree()
    run_dir = build_constant("kRunDir")
    tree.clear()
    lid.clear()
    shutil.rmtree(run_dir, ignore_errors=True)
    tree.thermal_zone(0, "acpitz", THERMAL_TEMPS[0], [("passive", 95000), ("critical", 105000)],
                      mode="enabled", hysteresis=0)
    tree.thermal_zone(1, "x86_pkg_temp", 52000, [("passive", 50000), ("passive", -274000)],
                      mode="enabled", hysteresis=0)
    tree.thermal_zone(2, "iwlwifi_1", None, [("passive", -274000)], mode="enabled", hysteresis=0)
    tree.discrete_gpu(GPU_HWMON, "suspended", GPU_TEMPS)
    tree.mains("AC", online=True)
    tree.battery("BAT0", 80, "Charging")
    tree.connector("card0-eDP-1", connected=True)
    tree.connector("card0-HDMI-A-1", connected=False)
    tree.backlight("intel_backlight", power=0, kind="raw", brightness=800, max_brightness=1000)
    lid.set(closed=False)
    run_dir.mkdir(parents=True, exist_ok=True)
