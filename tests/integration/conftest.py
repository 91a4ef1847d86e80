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

# The stand-ins the tests share with the sandbox and the benchmarks.
MOCKS_DIR = SOURCE_DIR / "tests" / "mocks"
sys.path.insert(0, str(MOCKS_DIR))
import privatebus  # noqa: E402
import upowerbed  # noqa: E402

import privateroot  # noqa: E402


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
    "logind": MOCKS_DIR / "mock_logind.py",
    "upower": MOCKS_DIR / "mock_upower.py",
    "systemd": MOCKS_DIR / "mock_systemd.py",
    "packagekit": MOCKS_DIR / "mock_packagekit.py",
    "screensaver": MOCKS_DIR / "mock_screensaver.py",
    "gnome-session": MOCKS_DIR / "mock_gnome_session.py",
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
                "packagekit": "org.freedesktop.PackageKit",
                "screensaver": "org.freedesktop.ScreenSaver",
                "gnome-session": "org.gnome.SessionManager",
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


def pytest_configure(config):
    # Before any test starts a thread or a program: a namespace is entered by a single thread,
    # and only programs started afterwards live in it.
    config._roduvera_root = privateroot.PrivateRoot(BUILD_DIR)
    if not config._roduvera_root.private:
        print(f"no fake root of this run's own ({config._roduvera_root.reason}); the shared one is locked")


def pytest_collection_modifyitems(config, items):
    # RODUVERA_PYTEST_SHARD=K/N keeps every Nth case, starting with the Kth, so one long file
    # runs as N runs side by side; together they run each case once.
    shard = os.environ.get("RODUVERA_PYTEST_SHARD")
    if not shard:
        return
    number, count = (int(part) for part in shard.split("/"))
    if not 1 <= number <= count:
        raise pytest.UsageError(f"RODUVERA_PYTEST_SHARD={shard}: the shard must be 1 to {count}")
    kept = [item for index, item in enumerate(items) if index % count == number - 1]
    dropped = [item for index, item in enumerate(items) if index % count != number - 1]
    if not kept:
        raise pytest.UsageError(f"RODUVERA_PYTEST_SHARD={shard}: this shard has no case")
    config.hook.pytest_deselected(items=dropped)
    items[:] = kept


def pytest_unconfigure(config):
    root = getattr(config, "_roduvera_root", None)
    if root:
        root.close()


@pytest.fixture
def build_dir():
    return BUILD_DIR


@pytest.fixture
def workdir():
    with tempfile.TemporaryDirectory(prefix="roduvera-it-") as d:
        yield pathlib.Path(d)


def standing_in(name, workdir, monkeypatch, config=privatebus.CONFIG):
    """A private bus standing in for the system or the session bus (name), activating services
    from its own folder; the bus's variable points at it for the test."""
    services = workdir / f"{name}-services"
    services.mkdir()
    bus = PrivateBus(workdir, name, services, config=config)
    bus.service_dir = services
    monkeypatch.setenv(privatebus.address_variable(name), bus.address)
    return bus


@pytest.fixture
def system_bus(workdir, monkeypatch):
    bus = standing_in("system", workdir, monkeypatch)
    yield bus
    bus.stop()


@pytest.fixture
def session_bus(workdir, monkeypatch):
    bus = standing_in("session", workdir, monkeypatch)
    yield bus
    bus.stop()


def mocks_on(name, bus, workdir):
    """dbusmock servers on the bus standing in for name, which they find under its variable."""
    return Mocks(bus, dict(os.environ, **{privatebus.address_variable(name): bus.address}), workdir)


@pytest.fixture
def system_mocks(system_bus, workdir):
    mocks = mocks_on("system", system_bus, workdir)
    yield mocks
    mocks.stop()


@pytest.fixture
def polkit(system_mocks):
    """The polkit every path that reaches the helper needs: it grants the helper's action."""
    return system_mocks.spawn_polkit()


@pytest.fixture
def session_mocks(session_bus, workdir):
    mocks = mocks_on("session", session_bus, workdir)
    yield mocks
    mocks.stop()


@pytest.fixture
def power_supplies(workdir):
    """A umockdev testbed of power_supply devices, as the kernel lays them out."""
    upowerbed.require()
    supplies = upowerbed.PowerSupplies(workdir)
    yield supplies
    supplies.close()


@pytest.fixture
def upowerd(system_bus, power_supplies, workdir):
    """Debian's upowerd on the private system bus over the testbed's devices; the test lays out
    its machine, then starts it (upowerd.start(), or upowerd.machine(NAME) for both)."""
    daemon = upowerbed.UPowerd(system_bus.address, power_supplies, workdir)
    yield daemon
    daemon.stop()
