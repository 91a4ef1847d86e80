"""The real roduvera-helper on a private system bus, the protocol test client, and the fake
sysfs tree the test build's helper writes to."""

import os
import pathlib
import shutil
import subprocess

import dbus

import privatebus
from fakesysfs import FakeSysfs
from waiting import wait_until
from linereader import LineReader

HELPER_NAME = "it.ruvev.roduvera.helper"
HELPER_PATH = "/it/ruvev/roduvera/helper"
HELPER_IFACE = "it.ruvev.roduvera.helper"
FAILED = "it.ruvev.roduvera.helper.Failed"
LOGIND = "org.freedesktop.login1"
LOGIND_PATH = "/org/freedesktop/login1"
LOGIND_MANAGER = "org.freedesktop.login1.Manager"
MOCK_IFACE = "org.freedesktop.DBus.Mock"

SWITCH_LINE = "[roduvera-helper] client gone while armed \u2014 restoring sleep (dead man's switch)"
INVALIDATED = "[roduvera-helper] connection invalidated"


# A bus of the system type with the system bus's own limits (128 pending replies and 512 match
# rules a connection among them), so that what the helper does with many clients meets what a
# real system bus allows. Only the number of connections is raised, for a thousand clients of
# one user; the policy lets the mocks own their names.
SYSTEM_TYPE_CONFIG = privatebus.config(
    "system", limits={"max_completed_connections": 4096, "max_connections_per_user": 4096})


def helper_env(system_bus):
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=system_bus.address)
    # Log lines must reach our stderr capture, not a journal stream of the runner.
    env.pop("JOURNAL_STREAM", None)
    return env


class Helper:
    """One run of the build tree's roduvera-helper with its stderr (the log echo) captured."""

    def __init__(self, build_dir, system_bus, workdir, name="helper"):
        self.binary = build_dir / "helper" / "roduvera-helper"
        self.bus = system_bus
        self.log_path = pathlib.Path(workdir) / f"{name}.log"
        self.log_file = open(self.log_path, "ab")
        self.proc = subprocess.Popen(
            [str(self.binary)], env=helper_env(system_bus), stdout=self.log_file, stderr=self.log_file
        )
        if not system_bus.wait_for_name(HELPER_NAME, timeout=10):
            self.proc.kill()
            raise RuntimeError("helper did not take its name:\n" + self.log_path.read_text())

    def lines(self):
        return self.log_path.read_text(encoding="utf-8").splitlines()

    def count(self, line):
        return self.lines().count(line)

    def wait_for_line(self, line, timeout=2.0):
        return wait_until(lambda: line in self.lines(), timeout)

    def alive(self):
        return self.proc.poll() is None

    def kill(self):
        self.proc.kill()
        self.proc.wait(5)
        self.bus_gone()

    def bus_gone(self):
        wait_until(lambda: not self.bus_has_name(), 5)

    def bus_has_name(self):
        conn = self.bus.connection()
        try:
            return conn.name_has_owner(HELPER_NAME)
        finally:
            conn.close()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log_file.close()
        return self.proc.returncode


class Client:
    """The trusted test client: one bus connection, one command a line."""

    def __init__(self, build_dir, system_bus):
        self.proc = subprocess.Popen(
            [str(build_dir / "tests" / "roduvera-test-client")],
            env=helper_env(system_bus),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            bufsize=1,
        )
        self.lines = LineReader(self.proc.stdout)
        ready = self._read(10)
        assert ready.startswith("ready :"), ready
        self.unique_name = ready.split()[1]

    def _read(self, timeout):
        try:
            line = self.lines.read_line(timeout)
        except TimeoutError:
            raise TimeoutError("no answer from the test client") from None
        if line is None:
            raise TimeoutError("the test client ended without an answer")
        return line

    def call(self, command, timeout=10):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self._read(timeout)

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def read(self, timeout=10):
        return self._read(timeout)

    def quit(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(5)

    def kill(self):
        self.proc.kill()
        self.proc.wait(5)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)
        self.proc.stdin.close()
        self.proc.stdout.close()


class HelperRoot(FakeSysfs):
    """The test build's fake root as the helper sees it: its sysfs tree, fresh, with the
    backlight class and no device yet, and the helper's run directory."""

    def __init__(self, build_dir):
        root = pathlib.Path(build_dir) / "fakeroot"
        super().__init__(root / "sys")
        self.run_dir = root / "run" / "roduvera-helper"
        self.clear()
        self.backlights()

    def clear(self):
        super().clear()
        shutil.rmtree(self.run_dir, ignore_errors=True)

    def record(self):
        """Where the helper notes the panels it darkened."""
        return self.run_dir / "backlight-off"


def logind_manager(system_bus):
    conn = system_bus.connection()
    obj = conn.get_object(LOGIND, LOGIND_PATH)
    return conn, dbus.Interface(obj, LOGIND_MANAGER), dbus.Interface(obj, MOCK_IFACE)


def our_inhibitors(system_bus):
    conn, manager, _ = logind_manager(system_bus)
    try:
        return [
            (str(i[0]), str(i[1]), str(i[3]))
            for i in manager.ListInhibitors()
            if str(i[1]) == "it.ruvev.roduvera"
        ]
    finally:
        conn.close()


def slow_logind(system_bus, seconds):
    """logind taking its time over Inhibit; the mock keeps the read ends so that the
    inhibitors still held can be counted. Returns the count: (Inhibit calls, inhibitors
    held)."""
    conn, _, mock = logind_manager(system_bus)
    try:
        mock.AddMethod(
            "org.freedesktop.login1.Manager", "Inhibit", "ssss", "h",
            "import os, time\n"
            f"time.sleep({seconds})\n"
            "from gi.repository import GLib\n"
            "r, w = os.pipe()\n"
            "self.held = getattr(self, 'held', []) + [r]\n"
            "GLib.idle_add(os.close, w)\n"
            "ret = dbus.types.UnixFd(w)\n")
        mock.AddMethod(
            "org.freedesktop.login1.Manager", "CountInhibits", "", "uu",
            "import select\n"
            "held = getattr(self, 'held', [])\n"
            "p = select.poll()\n"
            "for fd in held:\n"
            "    p.register(fd, select.POLLHUP)\n"
            "gone = 0\n"
            "for e in p.poll(0):\n"
            "    gone += 1 if e[1] & select.POLLHUP else 0\n"
            "ret = (len(held), len(held) - gone)\n")
    finally:
        conn.close()

    def count():
        c, manager, _ = logind_manager(system_bus)
        try:
            calls, held = manager.CountInhibits()
            return int(calls), int(held)
        finally:
            c.close()

    return count
