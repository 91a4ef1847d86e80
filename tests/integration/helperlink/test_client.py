"""The helper client over a private system bus: against the real helper, against something
else owning the helper's name, and with no helper or no bus at all."""

import os
import pathlib
import signal
import socket
import subprocess
import sys
import threading
import time

import dbus
import dbus.lowlevel
import pytest

from waiting import wait_until
from linkclient import LinkClient

HERE = pathlib.Path(__file__).resolve().parent
NAME = "it.ruvev.roduvera.helper"
NOT_TRUSTED = f"The service answering as {NAME} is not the trusted helper."
SWITCH_LINE = "[roduvera-helper] client gone while armed \u2014 restoring sleep (dead man's switch)"


@pytest.fixture
def client(system_bus, build_dir):
    c = LinkClient(build_dir)
    yield c
    assert c.close() == 0


class Impostor:
    def __init__(self, bus, workdir, mode):
        self.record = workdir / f"impostor-{mode}-{time.monotonic_ns()}.txt"
        self.record.touch()
        self.proc = subprocess.Popen([sys.executable, str(HERE / "impostor.py"), mode,
                                      str(self.record)])
        assert bus.wait_for_name(NAME), "impostor did not take the name"

    def calls(self):
        return [line.split() for line in self.record.read_text().splitlines()]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)


@pytest.fixture
def impostor(system_bus, workdir):
    started = []

    def start(mode="answer"):
        started.append(Impostor(system_bus, workdir, mode))
        return started[-1]
    yield start
    for i in started:
        i.stop()


# --- Without the helper ------------------------------------------------------------------


def test_an_impostor_is_unreachable(client, impostor):
    fake = impostor("answer")
    assert client.ask("set 1") == f"set: unreachable: {NOT_TRUSTED}"
    assert client.ask("display") == f"display: {NOT_TRUSTED}"
    assert client.ask("probe") == "probe: false"
    ok, ms = client.sync("sync 1")
    assert not ok and ms < 1000
    # The calls did reach it; its answers were refused.
    assert [c[0] for c in fake.calls()] == ["SetDisableSleep", "SleepDisplayNow", "HelperVersion",
                                            "SetDisableSleep"]


def test_a_silent_helper_never_completes_and_the_sync_call_gives_up_after_two_seconds(
        client, impostor):
    impostor("silent")
    client.send("set 1")
    client.send("probe")
    assert client.no_answer_within(1.0)
    ok, ms = client.sync("sync 0")
    assert not ok
    assert 1900 <= ms < 3500


def test_a_silent_helper_gets_the_request_time_out(system_bus, build_dir, impostor):
    impostor("silent")
    c = LinkClient(build_dir, request_timeout_ms=800)
    try:
        started = time.monotonic()
        c.send("set 1")
        c.send("probe")
        assert c.read(10) == "set: unreachable: Did not receive a reply."
        assert c.read(10) == "probe: false"
        assert 0.7 <= time.monotonic() - started < 5
    finally:
        assert c.close() == 0


class HangingBus:
    """A socket where the system bus should be that accepts every connection and never says a
    word."""

    def __init__(self, path):
        self.path = path
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(str(path))
        self.server.listen(64)
        self.accepted = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            self.accepted.append(conn)

    def close(self):
        self.server.close()
        for conn in self.accepted:
            conn.close()


def test_a_bus_that_never_answers_blocks_neither_the_main_thread_nor_the_sync_call(build_dir, workdir):
    bus = HangingBus(workdir / "hanging-bus")
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={bus.path}")
    c = LinkClient(build_dir, env, request_timeout_ms=1500)
    try:
        c.send("set 1")
        c.send("probe")
        before = c.ticks()
        ok, ms = c.sync("sync 0 0.3")
        assert not ok and 300 <= ms < 1500, ms
        # The failed blocking call closed the connection it shares with the waiting requests.
        assert c.read(10) == "set: unreachable: The connection to the helper was closed."
        assert c.read(10) == "probe: false"
        # About 20 ticks of 50 ms within the next second, had nothing blocked the main thread.
        assert wait_until(lambda: c.ticks() - before >= 8, 1.0), "the main queue kept ticking"
        # A request on a fresh connection ends with the request time-out instead of waiting
        # for ever.
        assert c.ask("display", 10) == "display: Did not receive a reply."
        assert len(bus.accepted) >= 2, "the fresh connection reached the socket"
    finally:
        assert c.close() == 0
        bus.close()


def test_no_owner_and_no_activation_fails_at_once(client):
    missing = f"The name {NAME} was not provided by any .service files"
    assert client.ask("set 1") == f"set: unreachable: {missing}"
    assert client.ask("display") == f"display: {missing}"
    assert client.ask("probe") == "probe: false"
    ok, ms = client.sync("sync 0")
    assert not ok and ms < 1000


def test_no_bus_answers_at_once_and_the_sync_call_waits_its_time_out(build_dir, workdir):
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={workdir}/no-bus")
    c = LinkClient(build_dir, env)
    try:
        assert c.ask("set 1") == "set: unreachable: Could not reach the helper."
        assert c.ask("display") == "display: could not obtain helper proxy"
        assert c.ask("probe") == "probe: false"
        ok, ms = c.sync("sync 0 0.3")
        assert not ok and 300 <= ms < 1500
    finally:
        assert c.close() == 0


def test_one_cached_connection_renewed_after_disconnect_and_after_the_owner_goes(
        client, impostor, system_bus):
    first = impostor("answer")
    client.ask("probe")
    client.ask("probe")
    senders = [c[1] for c in first.calls()]
    assert senders[0] == senders[1], "requests share the cached connection"
    bus = system_bus.connection()
    assert bus.name_has_owner(senders[0])

    assert client.ask("disconnect") == "disconnect: done"
    assert wait_until(lambda: not bus.name_has_owner(senders[0])), "disconnect left it open"
    client.ask("probe")
    after_disconnect = first.calls()[-1][1]
    assert after_disconnect not in senders

    # The name's owner goes away: the cached connection is dropped and the next request
    # reaches the new owner on a fresh connection.
    first.stop()
    assert wait_until(lambda: not bus.name_has_owner(after_disconnect)), "not dropped"
    second = impostor("answer")
    client.ask("probe")
    assert second.calls()[-1][1] not in senders + [after_disconnect]
    bus.close()


def test_a_name_owner_change_sent_by_anyone_but_the_bus_keeps_the_cached_connection(
        client, impostor, system_bus):
    answering = impostor("answer")
    client.ask("probe")
    sender = answering.calls()[-1][1]
    # Anyone on the bus may send a signal straight to a connection; this one claims the
    # helper's name lost its owner, as only the bus driver may say.
    bus = system_bus.connection()
    forged = dbus.lowlevel.SignalMessage("/org/freedesktop/DBus", "org.freedesktop.DBus",
                                         "NameOwnerChanged")
    forged.set_destination(sender)
    forged.append(NAME, sender, "", signature="sss")
    bus.send_message(forged)
    bus.flush()
    # Its answer comes after the signal, which has been seen by then.
    client.ask("probe")
    client.ask("probe")
    assert [c[1] for c in answering.calls()] == [sender] * 3, "the connection was dropped"
    bus.close()


# --- With the helper ---------------------------------------------------------------------


def helper_binary(build_dir):
    return build_dir / "helper" / "roduvera-helper"


class Helper:
    """The real helper, activated by the private system bus on the first call."""

    def __init__(self, bus, mocks, workdir, build_dir):
        self.log = workdir / "helper.log"
        self.log.touch()
        (bus.service_dir / f"{NAME}.service").write_text(
            "[D-BUS Service]\n"
            f"Name={NAME}\n"
            f"Exec=/bin/sh -c 'exec {helper_binary(build_dir)} >>{self.log} 2>&1'\n")
        mocks.spawn_template("logind")
        mocks.spawn_polkit()
        self.conn = bus.connection()
        # The bus was started before the tests pointed DBUS_SYSTEM_BUS_ADDRESS at it; the
        # helper it activates needs the address to find its way back.
        self.driver = driver = dbus.Interface(self.conn.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                                "org.freedesktop.DBus")
        driver.UpdateActivationEnvironment({"DBUS_SYSTEM_BUS_ADDRESS": bus.address})
        driver.ReloadConfig()
        self.login1 = dbus.Interface(
            self.conn.get_object("org.freedesktop.login1", "/org/freedesktop/login1"),
            "org.freedesktop.login1.Manager")

    def lines(self):
        return self.log.read_text().splitlines()

    def wait_line(self, line, count=1):
        return wait_until(lambda: self.lines().count(line) >= count)

    def inhibitors(self):
        return [tuple(str(x) for x in i[:4]) for i in self.login1.ListInhibitors()]

    def pid(self):
        return int(self.driver.GetConnectionUnixProcessID(NAME))


needs_helper = pytest.mark.skipif(
    not helper_binary(pathlib.Path(os.environ.get("RODUVERA_BUILD_DIR", "build/test"))).exists(),
    reason="the helper daemon (helper/roduvera-helper) is not part of this build yet")


@pytest.fixture
def helper(system_bus, system_mocks, workdir, build_dir):
    return Helper(system_bus, system_mocks, workdir, build_dir)


@needs_helper
def test_arm_and_disarm(helper, client):
    assert client.ask("probe") == "probe: true"
    assert client.ask("set 1") == "set: ok"
    assert helper.wait_line("[roduvera-helper] disablesleep -> 1")
    assert len(helper.inhibitors()) == 1
    assert client.ask("set 0") == "set: ok"
    assert helper.wait_line("[roduvera-helper] disablesleep -> 0")
    assert wait_until(lambda: helper.inhibitors() == [])


@needs_helper
def test_disconnect_while_armed_fires_the_dead_mans_switch(helper, client):
    assert client.ask("set 1") == "set: ok"
    assert len(helper.inhibitors()) == 1
    assert client.ask("disconnect") == "disconnect: done"
    assert helper.wait_line(SWITCH_LINE)
    assert wait_until(lambda: helper.inhibitors() == [])
    # The next request reaches the helper again, on a new connection.
    assert client.ask("set 1") == "set: ok"
    assert len(helper.inhibitors()) == 1


@needs_helper
def test_the_blocking_call_goes_on_the_cached_connection(helper, client):
    assert client.ask("set 1") == "set: ok"
    ok, ms = client.sync("sync 0")
    assert ok and ms < 2000
    assert helper.wait_line("[roduvera-helper] disablesleep -> 0")
    assert wait_until(lambda: helper.inhibitors() == [])
    assert SWITCH_LINE not in helper.lines(), "the connection that armed is still open"
    assert client.ask("set 1") == "set: ok"
    assert len(helper.inhibitors()) == 1


@needs_helper
def test_a_blocking_disarm_a_stopped_helper_misses_ends_the_connection_and_the_block(helper, client):
    # The helper is stopped while it holds the block: the disarm times out, and the connection
    # that armed closes, so once the helper runs again it lifts the block by itself.
    assert client.ask("set 1") == "set: ok"
    assert len(helper.inhibitors()) == 1
    pid = helper.pid()
    os.kill(pid, signal.SIGSTOP)
    try:
        ok, ms = client.sync("sync 0")
        assert not ok and 1900 <= ms < 3500, ms
    finally:
        os.kill(pid, signal.SIGCONT)
    assert wait_until(lambda: helper.inhibitors() == [], 5)


@needs_helper
def test_sync_disarm_answers_well_before_the_time_out_and_lifts_the_cached_connections_hold(
        helper, client):
    assert client.ask("set 1") == "set: ok"
    assert len(helper.inhibitors()) == 1
    ok, ms = client.sync("sync 0")
    assert ok and ms < 1500
    # The helper holds what each connection asked for: the blocking disarm went on the connection
    # that armed, which lifted its own hold and stays open.
    assert wait_until(lambda: helper.inhibitors() == [])
    assert SWITCH_LINE not in helper.lines()


@needs_helper
def test_a_restarted_helper_is_reached_on_a_fresh_connection(helper, client):
    assert client.ask("set 1") == "set: ok"
    os.kill(helper.pid(), signal.SIGKILL)
    assert wait_until(lambda: not helper.conn.name_has_owner(NAME))
    assert wait_until(lambda: helper.inhibitors() == [])
    # Activated again by the first call of the new connection.
    assert client.ask("probe") == "probe: true"
    assert client.ask("set 1") == "set: ok"
    assert len(helper.inhibitors()) == 1


def test_losing_the_bus_drops_the_cached_connection(client, impostor, system_bus):
    impostor("answer")
    assert client.ask("probe") == "probe: false"  # answered, though not by the helper
    system_bus.stop()
    time.sleep(0.3)
    # The dropped connection is not used again; a new one cannot be made.
    assert client.ask("set 1") == "set: unreachable: Could not reach the helper."
    assert client.ask("probe") == "probe: false"
