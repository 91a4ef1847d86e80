"""Debian's own upowerd on a private system bus, over power-supply devices faked as the kernel
lays them out (a umockdev testbed).

upowerd finds its devices through libudev, which umockdev's preload library points at the
testbed (UMOCKDEV_DIR). The testbed belongs to a small process of its own, this file run as a
program under the same preload: only such a process can tell upowerd of a change the way the
kernel does, with a uevent, and the programs under test never run under the preload
(AddressSanitizer has to come first among a program's libraries). It reads one JSON request a
line on stdin and answers each with one line:

  ["add", NAME, {ATTRIBUTE: VALUE}]   a power_supply device (uevent "add"); answers its sysfs path
  ["set", NAME, {ATTRIBUTE: VALUE}]   new attribute values, then uevent "change"; answers "ok"
  ["remove", NAME]                    the device goes (uevent "remove"); answers "ok"

and writes the testbed's root folder as its first line. Its sysfs folder (sys/) is a real one:
the application's own fallback readers can be pointed at it and see the very files upowerd reads.
"""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys

UPOWERD = "/usr/libexec/upowerd"
BUS_NAME = "org.freedesktop.UPower"
FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "machines"


def serve():
    import gi

    gi.require_version("UMockdev", "1.0")
    from gi.repository import UMockdev

    bed = UMockdev.Testbed.new()
    paths = {}
    print(bed.get_root_dir(), flush=True)
    for line in sys.stdin:
        request = json.loads(line)
        op, name = request[0], request[1]
        if op == "add":
            attributes = [item for pair in request[2].items() for item in pair]
            paths[name] = bed.add_device("power_supply", name, None, attributes, [])
            bed.uevent(paths[name], "add")
            print(paths[name], flush=True)
        elif op == "set":
            for attribute, value in request[2].items():
                bed.set_attribute(paths[name], attribute, value)
            bed.uevent(paths[name], "change")
            print("ok", flush=True)
        elif op == "remove":
            bed.uevent(paths[name], "remove")
            bed.remove_device(paths.pop(name))
            print("ok", flush=True)
        else:
            print(f"unknown request {op}", flush=True)


def fixture(name):
    """The power_supply devices of a machine of tests/fixtures/machines/power: {device:
    {attribute: value}}."""
    folder = FIXTURES / "power" / name / "sys" / "class" / "power_supply"
    return {device.name: {f.name: f.read_text().strip() for f in sorted(device.iterdir())}
            for device in sorted(folder.iterdir())}


def battery(percent, status, full_wh=50.0):
    """A laptop pack as the kernel shows it in energy units (µWh)."""
    full = int(full_wh * 1_000_000)
    return {"type": "Battery", "present": "1", "status": status, "energy_full": str(full),
            "energy_full_design": str(full), "energy_now": str(round(full * percent / 100)),
            "voltage_now": "12000000", "capacity": str(round(percent))}


def energy_now(percent, full_wh=50.0):
    return {"energy_now": str(round(full_wh * 1_000_000 * percent / 100)), "capacity": str(round(percent))}


# Machines as their kernels lay them out. The laptop's pack holds 50 Wh.
MACHINES = {
    "laptop": {"AC": {"type": "Mains", "online": "1"}, "BAT0": battery(80, "Charging")},
    "desktop": {},
    "dual-battery": fixture("dual-battery-laptop/on-battery"),
    "usb-c": fixture("usb-c-laptop/charging"),
    "peripherals": fixture("peripheral-batteries/on-ac"),
    "empty-bay": fixture("empty-battery-bay/on-ac"),
}


class PowerSupplies:
    """The testbed's power_supply devices, added, changed and removed as the kernel would."""

    def __init__(self, workdir):
        self.workdir = pathlib.Path(workdir)
        env = dict(os.environ, TMPDIR=str(self.workdir))
        self.proc = subprocess.Popen(["umockdev-wrapper", sys.executable, __file__], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env)
        self.root = pathlib.Path(self._answer())
        self.sys_dir = self.root / "sys"

    def _answer(self):
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"the umockdev testbed ended (status {self.proc.wait()})")
        return line.rstrip("\n")

    def _ask(self, *request):
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        return self._answer()

    def add(self, name, attributes):
        return self._ask("add", name, attributes)

    def lay_out(self, machine):
        """Adds the devices of a machine of MACHINES (or a dict of devices)."""
        devices = MACHINES[machine] if isinstance(machine, str) else machine
        for name, attributes in devices.items():
            self.add(name, attributes)

    def set(self, name, **attributes):
        assert self._ask("set", name, {k: str(v) for k, v in attributes.items()}) == "ok"

    def remove(self, name):
        assert self._ask("remove", name) == "ok"

    def unplug(self, supply="AC", batteries=("BAT0",)):
        """The charger pulled: the supply goes offline, then its batteries discharge, in the
        order the kernel reports the two."""
        self.set(supply, online=0)
        for name in batteries:
            self.set(name, status="Discharging")

    def plug(self, supply="AC", batteries=("BAT0",)):
        self.set(supply, online=1)
        for name in batteries:
            self.set(name, status="Charging")

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


class UPowerd:
    """upowerd over the testbed, on the bus at address; its log in the workdir."""

    def __init__(self, address, supplies, workdir):
        self.address = address
        self.supplies = supplies
        self.workdir = pathlib.Path(workdir)
        self.proc = None
        self.starts = 0

    def start(self, timeout=10.0):
        import privatebus

        history = self.workdir / "upower-history"
        history.mkdir(exist_ok=True)
        conf = self.workdir / "UPower.conf"
        if not conf.exists():
            # Debian's own settings, as the package installs them.
            stock = pathlib.Path("/etc/UPower/UPower.conf")
            conf.write_text(stock.read_text() if stock.exists() else "[UPower]\n")
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address, UMOCKDEV_DIR=str(self.supplies.root),
                   UPOWER_CONF_FILE_NAME=str(conf), UPOWER_HISTORY_DIR=str(history))
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.starts += 1
        log = open(self.workdir / f"upowerd-{self.starts}.log", "w")
        self.proc = subprocess.Popen(["umockdev-wrapper", UPOWERD, "--verbose"], env=env, stdout=log,
                                     stderr=subprocess.STDOUT)
        log.close()
        # upowerd takes its name once it has read every device.
        if not privatebus.wait_for_name(self.address, BUS_NAME, timeout):
            self.kill()
            raise RuntimeError(f"upowerd did not take its name:\n{self.log()}")
        return self

    def machine(self, name):
        """Lays out a machine of MACHINES and starts upowerd over it."""
        self.supplies.lay_out(name)
        return self.start()

    def log(self):
        return (self.workdir / f"upowerd-{self.starts}.log").read_text()

    def kill(self):
        """SIGKILL, as a crash: no goodbye on the bus but the name's owner going."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(5)

    def pause(self):
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def require():
    """Fails with what is missing when the real daemon cannot run here."""
    if not pathlib.Path(UPOWERD).exists():
        raise RuntimeError(f"no {UPOWERD}: scripts/setup.sh installs upower")
    if not shutil.which("umockdev-wrapper"):
        raise RuntimeError("no umockdev-wrapper: scripts/setup.sh installs umockdev")


if __name__ == "__main__":
    serve()
