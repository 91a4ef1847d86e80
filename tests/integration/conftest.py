"""Shared fixtures: private D-Bus buses, dbusmock services and the build tree."""

import os
import pathlib
import subprocess
import sys
import tempfile

import dbus
import pytest

BUILD_DIR = pathlib.Path(os.environ.get("RODUVERA_BUILD_DIR", "build/test")).resolve()
SOURCE_DIR = pathlib.Path(os.environ.get("RODUVERA_SOURCE_DIR", pathlib.Path(__file__).parents[2])).resolve()

sys.path.insert(0, str(SOURCE_DIR / "scripts"))
import privatebus  # noqa: E402



class PrivateBus:
    """A dbus-daemon of our own, with optional activation from service_dir."""

    def __init__(self, workdir, name, service_dir=None, config=privatebus.CONFIG):
        self.dir = pathlib.Path(workdir)
        self.socket = self.dir / f"{name}.sock"
        self.proc, self.address = privatebus.start(self.dir, name, service_dir, config=config)

    def connection(self):
        return dbus.bus.BusConnection(self.address)

    def wait_for_name(self, name, timeout=10.0):
        return privatebus.wait_for_name(self.address, name, timeout)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# Our own templates stand in where dbusmock's differ from the real service in what we rely on.
LOCAL_TEMPLATES = {
    "logind": SOURCE_DIR / "scripts" / "mock_logind.py",
    "upower": SOURCE_DIR / "scripts" / "mock_upower.py",
}


class Mocks:
    """dbusmock servers on a private bus, stopped at the end of the test."""

    def __init__(self, bus, env, logdir):
        self.bus = bus
        self.env = env
        self.logdir = pathlib.Path(logdir)
        self.procs = []

    def spawn_template(self, template, parameters=None, system=True, bus_name=None):
        import json

        name = template
        if template in LOCAL_TEMPLATES:
            template = str(LOCAL_TEMPLATES[template])
        args = [sys.executable, "-m", "dbusmock", "--template", template]
        if system:
            args.insert(3, "--system")
        if parameters:
            args += ["--parameters", json.dumps(parameters)]
        log = open(self.logdir / f"mock-{pathlib.Path(name).stem}.log", "w")
        proc = subprocess.Popen(args, env=self.env, stdout=log, stderr=subprocess.STDOUT)
        self.procs.append(proc)
        if bus_name is None:
            bus_name = {
                "logind": "org.freedesktop.login1",
                "upower": "org.freedesktop.UPower",
                "systemd": "org.freedesktop.systemd1",
                "polkitd": "org.freedesktop.PolicyKit1",
            }.get(name)
        if bus_name and not self.bus.wait_for_name(bus_name):
            raise RuntimeError(f"mock {template} did not appear")
        return proc

    def spawn_polkit(self):
        """dbusmock's polkitd, granting the helper's action as polkit grants it to the user of
        an active local session."""
        proc = self.spawn_template("polkitd")
        privatebus.allow_keep_awake(self.bus.address)
        return proc

    def spawn_object(self, bus_name, path, interface, system=True):
        args = [sys.executable, "-m", "dbusmock"]
        if system:
            args.append("--system")
        args += [bus_name, path, interface]
        log = open(self.logdir / f"mock-{bus_name}.log", "w")
        proc = subprocess.Popen(args, env=self.env, stdout=log, stderr=subprocess.STDOUT)
        self.procs.append(proc)
        if not self.bus.wait_for_name(bus_name):
            raise RuntimeError(f"mock {bus_name} did not appear")
        return proc

    def stop(self):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


@pytest.fixture
def build_dir():
    return BUILD_DIR


@pytest.fixture
def workdir():
    with tempfile.TemporaryDirectory(prefix="roduvera-it-") as d:
        yield pathlib.Path(d)


@pytest.fixture
def system_bus(workdir, monkeypatch):
    """A private bus standing in for the system bus; DBUS_SYSTEM_BUS_ADDRESS points at it."""
    services = workdir / "system-services"
    services.mkdir()
    bus = PrivateBus(workdir, "system", services)
    bus.service_dir = services
    monkeypatch.setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address)
    yield bus
    bus.stop()


@pytest.fixture
def session_bus(workdir, monkeypatch):
    """A private session bus; DBUS_SESSION_BUS_ADDRESS points at it."""
    services = workdir / "session-services"
    services.mkdir()
    bus = PrivateBus(workdir, "session", services)
    bus.service_dir = services
    monkeypatch.setenv("DBUS_SESSION_BUS_ADDRESS", bus.address)
    yield bus
    bus.stop()


@pytest.fixture
def system_mocks(system_bus, workdir):
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=system_bus.address)
    mocks = Mocks(system_bus, env, workdir)
    yield mocks
    mocks.stop()


@pytest.fixture
def polkit(system_mocks):
    """The polkit every path that reaches the helper needs: it grants the helper's action."""
    return system_mocks.spawn_polkit()


@pytest.fixture
def session_mocks(session_bus, workdir):
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=session_bus.address)
    mocks = Mocks(session_bus, env, workdir)
    yield mocks
    mocks.stop()
