"""roduvera-helper end to end: the real binary on a private system bus, dbusmock's logind,
the trusted test client, an untrusted python client and the fake sysfs tree."""

import os
import signal
import subprocess
import time

import dbus
import pytest

from helper_fixtures import (
    FAILED,
    HELPER_IFACE,
    HELPER_NAME,
    HELPER_PATH,
    INVALIDATED,
    SWITCH_LINE,
    Client,
    FakeSysfs,
    Helper,
    logind_manager,
    our_inhibitors,
    wait_until,
)

ARMED_LINE = "[roduvera-helper] disablesleep -> 1"
DISARMED_LINE = "[roduvera-helper] disablesleep -> 0"
INHIBITOR = ("sleep:handle-lid-switch", "it.ruvev.roduvera", "block")


@pytest.fixture
def sysfs(build_dir):
    tree = FakeSysfs(build_dir)
    yield tree
    tree.clear()


@pytest.fixture
def logind(system_mocks):
    return system_mocks.spawn_template("logind")


@pytest.fixture
def start_helper(build_dir, system_bus, workdir, sysfs):
    started = []

    def start(name="helper"):
        helper = Helper(build_dir, system_bus, workdir, name)
        started.append(helper)
        return helper

    yield start
    for helper in started:
        code = helper.stop()
        if helper.proc.returncode is not None and code not in (0, -signal.SIGKILL):
            pytest.fail(f"helper exited with {code}:\n" + helper.log_path.read_text())


@pytest.fixture
def helper(start_helper):
    return start_helper()


@pytest.fixture
def clients(build_dir, system_bus):
    made = []

    def make():
        client = Client(build_dir, system_bus)
        made.append(client)
        return client

    yield make
    for client in made:
        client.close()


def failed(text):
    return f"error {FAILED} {text}"


def test_version_and_launch_line(logind, helper, clients):
    assert clients().call("version") == "ok 2.1.0"
    assert helper.lines()[0] == f"[roduvera-helper] launch uid={os.getuid()} version=2.1.0"


def test_arm_takes_block_inhibitor_and_disarm_drops_it(logind, helper, clients, system_bus):
    client = clients()
    assert client.call("arm") == "ok"
    assert our_inhibitors(system_bus) == [INHIBITOR]
    assert helper.count(ARMED_LINE) == 1
    # Arming again carries the command out again and still holds exactly one inhibitor.
    assert client.call("arm") == "ok"
    assert helper.count(ARMED_LINE) == 2
    assert wait_until(lambda: our_inhibitors(system_bus) == [INHIBITOR])
    assert client.call("disarm") == "ok"
    assert wait_until(lambda: our_inhibitors(system_bus) == [], 1.0)
    assert helper.count(DISARMED_LINE) == 1


def test_client_killed_while_armed_restores_sleep_within_a_second(
    logind, helper, clients, system_bus
):
    client = clients()
    assert client.call("arm") == "ok"
    assert our_inhibitors(system_bus) == [INHIBITOR]
    client.kill()
    started = time.monotonic()
    assert wait_until(lambda: SWITCH_LINE in helper.lines() and not our_inhibitors(system_bus), 1.0)
    assert time.monotonic() - started < 1.0
    assert helper.count(INVALIDATED) == 0


def test_arm_disarm_leave_only_invalidates(logind, helper, clients, system_bus):
    client = clients()
    assert client.call("arm") == "ok"
    assert client.call("disarm") == "ok"
    client.quit()
    assert helper.wait_for_line(INVALIDATED)
    assert SWITCH_LINE not in helper.lines()
    assert helper.count(DISARMED_LINE) == 1


def test_other_connection_leaving_keeps_the_prohibition(logind, helper, clients, system_bus):
    a = clients()
    assert a.call("arm") == "ok"
    b = clients()
    assert b.call("version") == "ok 2.1.0"
    b.quit()
    assert helper.wait_for_line(INVALIDATED)
    time.sleep(0.2)
    assert our_inhibitors(system_bus) == [INHIBITOR]
    assert SWITCH_LINE not in helper.lines()
    # A still holds it and still has its own connection.
    assert a.call("version") == "ok 2.1.0"
    a.kill()
    assert helper.wait_for_line(SWITCH_LINE)
    assert wait_until(lambda: our_inhibitors(system_bus) == [])


def test_untrusted_client_is_denied_everything(logind, helper, system_bus):
    conn = system_bus.connection()
    try:
        proxy = dbus.Interface(conn.get_object(HELPER_NAME, HELPER_PATH), HELPER_IFACE)
        calls = [
            lambda: proxy.SetDisableSleep(True),
            lambda: proxy.SleepDisplayNow(),
            lambda: proxy.HelperVersion(),
            lambda: proxy.SetDisableSleep(True),
        ]
        for call in calls:
            with pytest.raises(dbus.exceptions.DBusException) as caught:
                call()
            assert caught.value.get_dbus_name() == "org.freedesktop.DBus.Error.AccessDenied"
    finally:
        conn.close()
    assert helper.wait_for_line(INVALIDATED)
    time.sleep(0.2)
    assert our_inhibitors(system_bus) == []
    assert helper.count(INVALIDATED) == 1
    assert not any("disablesleep" in line or "displaysleepnow" in line for line in helper.lines())


def test_logind_missing_fails_to_run_and_keeps_a_false_flag(helper, clients):
    client = clients()
    assert client.call("arm") == failed("failed to run pmset")
    client.quit()
    assert helper.wait_for_line(INVALIDATED)
    assert SWITCH_LINE not in helper.lines()
    assert ARMED_LINE not in helper.lines()


def test_logind_gone_keeps_a_true_flag(system_mocks, helper, clients, system_bus):
    logind = system_mocks.spawn_template("logind")
    client = clients()
    assert client.call("arm") == "ok"
    logind.terminate()
    logind.wait(5)
    assert wait_until(lambda: not system_bus.connection().name_has_owner("org.freedesktop.login1"))
    assert client.call("arm") == failed("failed to run pmset")
    client.quit()
    assert helper.wait_for_line(SWITCH_LINE)
    assert helper.count(INVALIDATED) == 0


# Whatever error logind itself answers with is its refusal, even one whose name the bus daemon
# also uses for its own failures (logind refuses a new inhibitor past its limit that way).
@pytest.mark.parametrize(
    "refusal", ["org.freedesktop.login1.Refused", "org.freedesktop.DBus.Error.LimitsExceeded"]
)
def test_logind_refusing_keeps_a_true_flag_true(logind, helper, clients, system_bus, refusal):
    client = clients()
    assert client.call("arm") == "ok"
    conn, _, mock = logind_manager(system_bus)
    mock.AddMethod(
        "org.freedesktop.login1.Manager",
        "Inhibit",
        "ssss",
        "h",
        f"raise dbus.exceptions.DBusException('not now', name='{refusal}')",
    )
    conn.close()
    assert client.call("arm") == failed("pmset exited with status 1")
    # The inhibitor taken before is still held, and the flag it set still counts.
    assert our_inhibitors(system_bus) == [INHIBITOR]
    client.quit()
    assert helper.wait_for_line(SWITCH_LINE)
    assert wait_until(lambda: our_inhibitors(system_bus) == [])


def test_slow_logind_for_one_client_does_not_stall_another(logind, helper, clients, system_bus):
    conn, _, mock = logind_manager(system_bus)
    # dbusmock serves one call at a time, so this holds logind up for the whole sleep.
    mock.AddMethod("org.freedesktop.login1.Manager", "Inhibit", "ssss", "h",
                   "import time; time.sleep(1.5); raise dbus.exceptions.DBusException("
                   "'slow', name='org.freedesktop.login1.Refused')")
    conn.close()
    slow, quick = clients(), clients()
    slow.send("arm")
    time.sleep(0.1)
    started = time.monotonic()
    assert quick.call("version") == "ok 2.1.0"
    assert quick.call("disarm") == "ok"
    assert time.monotonic() - started < 0.5
    assert slow.read() == failed("pmset exited with status 1")


def test_requests_of_one_connection_are_answered_in_order(logind, helper, clients):
    client = clients()
    for command in ["arm", "version", "display", "disarm", "version"]:
        client.send(command)
    answers = [client.read() for _ in range(5)]
    assert answers == [
        "ok",
        "ok 2.1.0",
        failed("pmset displaysleepnow exited with status 1"),
        "ok",
        "ok 2.1.0",
    ]


def lid(system_bus, closed):
    conn, _, mock = logind_manager(system_bus)
    try:
        try:
            mock.AddProperty("org.freedesktop.login1.Manager", "LidClosed", dbus.Boolean(closed))
        except dbus.exceptions.DBusException:
            mock.UpdateProperties("org.freedesktop.login1.Manager",
                                  {"LidClosed": dbus.Boolean(closed)})
    finally:
        conn.close()


def open_lid(system_bus, client, helper, start_helper):
    lid(system_bus, True)
    time.sleep(0.1)
    lid(system_bus, False)


def open_lid_unannounced(system_bus, client, helper, start_helper):
    # Like logind itself, which does not signal every change of LidClosed.
    conn, _, mock = logind_manager(system_bus)
    try:
        mock.AddMethod("org.freedesktop.login1.Manager", "SetLidQuietly", "b", "",
                       'self.props["org.freedesktop.login1.Manager"]["LidClosed"] = args[0]')
        mock.SetLidQuietly(dbus.Boolean(True), dbus_interface="org.freedesktop.login1.Manager")
        time.sleep(1.3)
        mock.SetLidQuietly(dbus.Boolean(False), dbus_interface="org.freedesktop.login1.Manager")
    finally:
        conn.close()


def allow_sleep(system_bus, client, helper, start_helper):
    assert client.call("arm") == "ok"
    assert client.call("disarm") == "ok"


def restart_after_crash(system_bus, client, helper, start_helper):
    helper.kill()
    start_helper("restarted")


@pytest.mark.parametrize(
    "restore",
    [open_lid, open_lid_unannounced, allow_sleep, restart_after_crash],
    ids=["lid-opens", "lid-opens-unannounced", "sleep-allowed", "restart-after-crash"],
)
def test_display_sleep_blanks_and_restores_the_backlight(
    logind, sysfs, start_helper, clients, system_bus, restore
):
    panel = sysfs.add_backlight("intel_backlight", 0)
    firmware = sysfs.add_backlight("acpi_video0", 1)
    helper = start_helper()
    client = clients()
    assert client.call("display") == "ok"
    assert panel.read_text().strip() == "4"
    assert firmware.read_text().strip() == "4"
    assert sysfs.record().exists()
    assert helper.count("[roduvera-helper] displaysleepnow") == 1
    # A second display sleep keeps what was there before the first.
    assert client.call("display") == "ok"
    restore(system_bus, client, helper, start_helper)
    assert wait_until(lambda: panel.read_text().strip() == "0", 2.5)
    assert firmware.read_text().strip() == "1"
    assert not sysfs.record().exists()


def test_display_sleep_with_the_lid_open_lasts_until_it_has_been_closed(
    logind, sysfs, helper, clients, system_bus
):
    panel = sysfs.add_backlight("intel_backlight", 0)
    lid(system_bus, False)
    assert clients().call("display") == "ok"
    time.sleep(1.5)
    assert panel.read_text().strip() == "4"


def test_display_sleep_without_a_backlight_is_refused(logind, sysfs, helper, clients):
    assert clients().call("display") == failed("pmset displaysleepnow exited with status 1")
    assert "[roduvera-helper] displaysleepnow" not in helper.lines()


def test_malformed_calls_are_answered_and_the_helper_lives_on(logind, helper, clients, system_bus):
    conn = system_bus.connection()
    try:
        obj = conn.get_object(HELPER_NAME, HELPER_PATH)
        cases = [
            ("SetDisableSleep", "s", ["yes"], "org.freedesktop.DBus.Error.InvalidArgs"),
            ("SetDisableSleep", "", [], "org.freedesktop.DBus.Error.InvalidArgs"),
            ("SetDisableSleep", "bb", [True, True], "org.freedesktop.DBus.Error.InvalidArgs"),
            ("HelperVersion", "u", [7], "org.freedesktop.DBus.Error.InvalidArgs"),
            ("Explode", "", [], "org.freedesktop.DBus.Error.UnknownMethod"),
        ]
        for method, signature, args, error in cases:
            with pytest.raises(dbus.exceptions.DBusException) as caught:
                obj.get_dbus_method(method, HELPER_IFACE)(*args, signature=signature)
            assert caught.value.get_dbus_name() == error, method
        with pytest.raises(dbus.exceptions.DBusException):
            conn.get_object(HELPER_NAME, "/elsewhere").get_dbus_method(
                "HelperVersion", HELPER_IFACE)()
    finally:
        conn.close()
    assert helper.alive()
    assert clients().call("version") == "ok 2.1.0"


def test_bus_activation_starts_the_build_tree_helper(logind, sysfs, build_dir, system_bus, clients):
    binary = build_dir / "helper" / "roduvera-helper"
    (system_bus.service_dir / f"{HELPER_NAME}.service").write_text(
        f"[D-BUS Service]\nName={HELPER_NAME}\nExec={binary}\n"
    )
    conn = system_bus.connection()
    bus = dbus.Interface(conn.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                         "org.freedesktop.DBus")
    bus.UpdateActivationEnvironment({"DBUS_SYSTEM_BUS_ADDRESS": system_bus.address})
    bus.ReloadConfig()
    try:
        assert not conn.name_has_owner(HELPER_NAME)
        client = clients()
        assert client.call("version") == "ok 2.1.0"
        pid = int(bus.GetConnectionUnixProcessID(HELPER_NAME))
        assert os.readlink(f"/proc/{pid}/exe") == str(binary)
        assert client.call("arm") == "ok"
        os.kill(pid, signal.SIGTERM)
        assert wait_until(lambda: not os.path.exists(f"/proc/{pid}"), 5)
        # The inhibitor belongs to the helper's process and went with it.
        assert wait_until(lambda: our_inhibitors(system_bus) == [])
    finally:
        conn.close()
