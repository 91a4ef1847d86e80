"""roduvera-helper end to end: the real binary on a private system bus, dbusmock's logind,
the trusted test client, an untrusted python client and the fake sysfs tree."""

import os
import pathlib
import re
import signal
import subprocess
import time

import dbus
import pytest

from conftest import standing_in
import privatebus
from helper_fixtures import (
    FAILED,
    SYSTEM_TYPE_CONFIG,
    HELPER_IFACE,
    HELPER_NAME,
    HELPER_PATH,
    INVALIDATED,
    SWITCH_LINE,
    Client,
    Helper,
    HelperRoot,
    helper_env,
    logind_manager,
    our_inhibitors,
    slow_logind,
)
from waiting import wait_until

ARMED_LINE = "[roduvera-helper] disablesleep -> 1"
DISARMED_LINE = "[roduvera-helper] disablesleep -> 0"
INHIBITOR = ("sleep:handle-lid-switch", "it.ruvev.roduvera", "block")


@pytest.fixture
def system_bus(workdir, monkeypatch):
    """The private system bus of these tests, of the system type and with its limits."""
    bus = standing_in("system", workdir, monkeypatch, config=SYSTEM_TYPE_CONFIG)
    yield bus
    bus.stop()


@pytest.fixture
def sysfs(build_dir):
    tree = HelperRoot(build_dir)
    yield tree
    tree.clear()


@pytest.fixture
def logind(system_mocks):
    return system_mocks.spawn_template("logind")


@pytest.fixture
def start_helper(build_dir, system_bus, workdir, sysfs, polkit):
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
    # A still has its own connection; answering it, the helper has dealt with B's end.
    assert a.call("version") == "ok 2.1.0"
    assert our_inhibitors(system_bus) == [INHIBITOR]
    assert SWITCH_LINE not in helper.lines()
    a.kill()
    assert helper.wait_for_line(SWITCH_LINE)
    assert wait_until(lambda: our_inhibitors(system_bus) == [])


def disarm_first(client):
    assert client.call("disarm") == "ok"


def quit_first(client):
    client.quit()


def kill_first(client):
    client.kill()


# Two clients armed (two sessions, or two instances on two session buses): however the first one
# lets go, the second one's inhibitor stays listed by logind until it lets go too, and the switch
# line is written for every connection that ended armed, and only for those.
@pytest.mark.parametrize("let_go,line,switches", [
    (disarm_first, DISARMED_LINE, 1),
    (quit_first, SWITCH_LINE, 2),
    (kill_first, SWITCH_LINE, 2),
], ids=["disarms", "quits", "is-killed"])
def test_one_of_two_armed_clients_letting_go_leaves_the_others_inhibitor(
        logind, helper, clients, system_bus, let_go, line, switches):
    first, second, idle = clients(), clients(), clients()
    assert first.call("arm") == "ok"
    assert second.call("arm") == "ok"
    assert idle.call("version") == "ok 2.1.0"
    # Each holds an inhibitor of its own.
    assert wait_until(lambda: our_inhibitors(system_bus) == [INHIBITOR, INHIBITOR]), \
        our_inhibitors(system_bus)

    let_go(first)
    assert helper.wait_for_line(line)
    assert wait_until(lambda: len(our_inhibitors(system_bus)) < 2)
    assert our_inhibitors(system_bus) == [INHIBITOR], "the second client's inhibitor went too"

    # A client that never armed ends quietly and takes nothing with it.
    idle.quit()
    assert wait_until(lambda: helper.count(INVALIDATED) >= 1)
    assert our_inhibitors(system_bus) == [INHIBITOR]
    assert second.call("version") == "ok 2.1.0"

    second.kill()
    assert wait_until(lambda: our_inhibitors(system_bus) == [])
    first.quit()
    assert wait_until(lambda: helper.count(INVALIDATED) == (2 if let_go is disarm_first else 1))
    assert helper.count(SWITCH_LINE) == switches


def test_a_client_arming_again_still_holds_one_inhibitor_beside_anothers(logind, helper, clients,
                                                                         system_bus):
    first, second = clients(), clients()
    assert first.call("arm") == "ok"
    assert second.call("arm") == "ok"
    assert first.call("arm") == "ok"
    # The first one's earlier inhibitor went once its new one was held.
    assert wait_until(lambda: our_inhibitors(system_bus) == [INHIBITOR, INHIBITOR])
    assert second.call("disarm") == "ok"
    assert wait_until(lambda: our_inhibitors(system_bus) == [INHIBITOR])
    assert first.call("disarm") == "ok"
    assert wait_until(lambda: our_inhibitors(system_bus) == [])


def test_untrusted_client_is_denied_everything(logind, helper, clients, system_bus):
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
    # Answering another client, the helper has dealt with everything the stranger sent.
    assert clients().call("version") == "ok 2.1.0"
    assert our_inhibitors(system_bus) == []
    assert helper.count(INVALIDATED) == 1
    assert not any("disablesleep" in line or "displaysleepnow" in line for line in helper.lines())
    # The refusal names the process and the check it failed, and the caller is told the same.
    refusals = [line for line in helper.lines() if line.startswith("[roduvera-helper] refused")]
    assert len(refusals) == 1
    assert re.fullmatch(r"\[roduvera-helper\] refused caller :\S+: process \d+: its executable "
                        r"/\S*python\S* is not a trusted path", refusals[0]), refusals[0]
    cause = refusals[0].split(": ", 1)[1]
    assert caught.value.get_dbus_message() == "The roduvera helper refused this caller: " + cause


def test_logind_missing_fails_to_run_and_keeps_a_false_flag(helper, clients):
    client = clients()
    assert client.call("arm") == failed("failed to run pmset")
    assert any(line.startswith("[roduvera-helper] logind could not be asked for the sleep "
                               "inhibitor: org.freedesktop.DBus.Error.ServiceUnknown")
               for line in helper.lines()), helper.lines()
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
    assert helper.count(f"[roduvera-helper] logind refused the sleep inhibitor: {refusal} (not now)") == 1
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
    inhibits = logind_calls(system_bus, "Inhibit")
    slow.send("arm")
    assert wait_until(lambda: logind_calls(system_bus, "Inhibit") > inhibits), "the arm did not reach logind"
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
    # Closed for a moment: the helper hears both changes, in their order.
    lid(system_bus, True)
    lid(system_bus, False)


def open_lid_unannounced(system_bus, client, helper, start_helper):
    # Like logind itself, which does not signal every change of LidClosed.
    conn, _, mock = logind_manager(system_bus)
    try:
        mock.AddMethod("org.freedesktop.login1.Manager", "SetLidQuietly", "b", "",
                       'self.props["org.freedesktop.login1.Manager"]["LidClosed"] = args[0]')
        mock.SetLidQuietly(dbus.Boolean(True), dbus_interface="org.freedesktop.login1.Manager")
        # Open again once a poll of the helper's has found it closed: logind answers one call at
        # a time, so an ask it has begun after the closing is answered "closed".
        asked = lid_asks(system_bus)
        assert wait_until(lambda: lid_asks(system_bus) > asked, 5), "the helper did not poll the lid"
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
    panel = sysfs.backlight("intel_backlight", power=0)
    firmware = sysfs.backlight("acpi_video0", power=1)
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
    # At the next poll (once a second) at the latest; the bound leaves room for a busy machine.
    assert wait_until(lambda: panel.read_text().strip() == "0", 5)
    assert firmware.read_text().strip() == "1"
    assert not sysfs.record().exists()


def test_display_sleep_with_the_lid_open_lasts_until_it_has_been_closed(
    logind, sysfs, helper, clients, system_bus
):
    panel = sysfs.backlight("intel_backlight", power=0)
    lid(system_bus, False)
    assert clients().call("display") == "ok"
    # The helper asks about the lid at once and then once a second, each time after it has
    # dealt with the answer before: by its third ask it has twice been told the lid is open.
    assert wait_until(lambda: lid_asks(system_bus) >= 3, 10), "the helper did not poll the lid"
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


def test_bus_activation_starts_the_build_tree_helper(logind, polkit, sysfs, build_dir, system_bus,
                                                     clients):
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


# --- Hostile callers, load and faults ------------------------------------------------------


def helper_unique_name(system_bus):
    conn = system_bus.connection()
    try:
        return str(conn.get_name_owner(HELPER_NAME))
    finally:
        conn.close()


def send_signal(system_bus, destination, path, interface, member, signature, *args):
    """A stranger's signal, sent straight to destination."""
    conn = system_bus.connection()
    try:
        message = dbus.lowlevel.SignalMessage(path, interface, member)
        message.set_destination(destination)
        message.append(*args, signature=signature)
        conn.send_message(message)
        conn.flush()
    finally:
        conn.close()


def forge_client_gone(system_bus, client):
    send_signal(system_bus, helper_unique_name(system_bus), "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "NameOwnerChanged", "sss",
                client.unique_name, client.unique_name, "")


def forge_lid_open(system_bus, client):
    send_signal(system_bus, helper_unique_name(system_bus), "/org/freedesktop/login1",
                "org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{sv}as",
                "org.freedesktop.login1.Manager", {"LidClosed": dbus.Boolean(False)}, [])


def logind_log(system_bus):
    """What logind's stand-in has logged: each call it has begun, also while it is busy."""
    log = system_bus.dir / "mock-logind.log"
    return log.read_text(errors="replace") if log.exists() else ""


def lid_asks(system_bus):
    """How often logind has been asked whether the lid is closed."""
    return logind_log(system_bus).count("Get /org/freedesktop/login1 org.freedesktop.login1.Manager.LidClosed")


def logind_calls(system_bus, method):
    """How often logind's stand-in has begun a call of method (one it was given with AddMethod)."""
    return sum(1 for line in logind_log(system_bus).splitlines() if line.partition(" ")[2].startswith(method + " "))


def set_lid_quietly(system_bus, closed):
    """Changes LidClosed without a signal, as logind itself does for some changes."""
    conn, _, mock = logind_manager(system_bus)
    try:
        mock.AddMethod("org.freedesktop.login1.Manager", "SetLidQuietly", "b", "",
                       'self.props["org.freedesktop.login1.Manager"]["LidClosed"] = args[0]')
        mock.SetLidQuietly(dbus.Boolean(closed), dbus_interface="org.freedesktop.login1.Manager")
    finally:
        conn.close()


@pytest.fixture
def armed_in_the_dark(logind, sysfs, start_helper, clients, system_bus):
    """A helper armed by its client, the lid closed and the panel darkened on the client's
    request: (helper, client, the panel's bl_power)."""
    panel = sysfs.backlight("intel_backlight", power=0)
    lid(system_bus, True)
    helper = start_helper()
    client = clients()
    assert client.call("arm") == "ok"
    assert client.call("display") == "ok"
    return helper, client, panel


@pytest.mark.parametrize("forge", [forge_client_gone, forge_lid_open],
                         ids=["client-gone", "lid-open"])
def test_forged_signals_from_a_stranger_change_nothing(armed_in_the_dark, system_bus, forge):
    helper, client, panel = armed_in_the_dark
    asked = lid_asks(system_bus)
    forge(system_bus, client)
    # Past a lid poll, which finds the lid still closed: the helper asks again only once it has
    # dealt with the answer to the ask before.
    assert wait_until(lambda: lid_asks(system_bus) >= asked + 2, 10), "the helper did not poll the lid"
    # The forged signal was sent before this call, so it has been dealt with too.
    assert client.call("version") == "ok 2.1.0"
    assert SWITCH_LINE not in helper.lines() and INVALIDATED not in helper.lines()
    assert our_inhibitors(system_bus) == [INHIBITOR]
    assert panel.read_text().strip() == "4"
    # The connection is still the same one: its end still fires the switch.
    assert client.call("version") == "ok 2.1.0"
    # logind's own signal is still believed.
    lid(system_bus, False)
    assert wait_until(lambda: panel.read_text().strip() == "0")
    client.kill()
    assert helper.wait_for_line(SWITCH_LINE)


def test_a_second_instance_leaves_the_first_alone(armed_in_the_dark, sysfs, system_bus):
    helper, client, panel = armed_in_the_dark
    record = sysfs.record().read_text()
    second = subprocess.run([str(helper.binary)], env=helper_env(system_bus), capture_output=True,
                            text=True, timeout=20)
    assert second.returncode == 1
    assert "[roduvera-helper] cannot own the helper's bus name: File exists" in second.stderr
    assert panel.read_text().strip() == "4"
    assert sysfs.record().read_text() == record
    assert our_inhibitors(system_bus) == [INHIBITOR]
    assert client.call("version") == "ok 2.1.0"


def test_lid_reopened_soon_after_darkening_brings_the_panel_back_at_the_next_poll(
        logind, sysfs, helper, clients, system_bus):
    panel = sysfs.backlight("intel_backlight", power=0)
    set_lid_quietly(system_bus, True)
    client = clients()
    assert client.call("display") == "ok"
    # Opened at once. The helper asked logind about the lid before it answered, so logind
    # answers that ask "closed" before it takes the opening; only an ask after the opening
    # finds it open, and the first poll comes a second after the darkening.
    set_lid_quietly(system_bus, False)
    asked = lid_asks(system_bus)
    assert wait_until(lambda: panel.read_text().strip() == "0", 5)
    # Brought back by the first ask after the opening (it asks no more once the panel is back):
    # at the next poll, not a later one. Counting asks, not seconds, holds on a busy machine.
    assert lid_asks(system_bus) <= asked + 1, (lid_asks(system_bus), asked)
    assert not sysfs.record().exists()


def wakeups(pid):
    counts = {}
    for line in open(f"/proc/{pid}/status"):
        key, _, value = line.partition(":")
        if key.endswith("ctxt_switches"):
            counts[key] = int(value)
    return sum(counts.values())


def test_unrelated_connections_coming_and_going_do_not_wake_the_helper(logind, helper, clients,
                                                                        system_bus):
    client = clients()
    assert client.call("arm") == "ok"
    time.sleep(0.3)
    before = wakeups(helper.proc.pid)
    for _ in range(200):
        system_bus.connection().close()
    time.sleep(0.5)
    assert wakeups(helper.proc.pid) == before
    # Its own client's end still reaches it.
    client.kill()
    assert helper.wait_for_line(SWITCH_LINE)


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def test_arms_together_share_one_logind_call_and_each_client_holds_it(
        logind, helper, clients, system_bus):
    inhibits = slow_logind(system_bus, 0.4)
    a, b, c = clients(), clients(), clients()
    assert c.call("version") == "ok 2.1.0"
    asked = logind_calls(system_bus, "Inhibit")
    a.send("arm")
    b.send("arm")
    assert wait_until(lambda: logind_calls(system_bus, "Inhibit") > asked), "no arm reached logind"
    # Another client allowing sleep while logind is still being asked allows it for itself only.
    assert c.call("disarm") == "ok"
    assert (a.read(), b.read()) == ("ok", "ok")
    # One inhibitor for the two of them, held while either holds its copy.
    assert inhibits() == (1, 1)
    assert a.call("disarm") == "ok"
    assert inhibits() == (1, 1)
    assert b.call("disarm") == "ok"
    assert wait_until(lambda: inhibits() == (1, 0))
    # The next arm asks logind again and keeps what it gets.
    assert a.call("arm") == "ok"
    assert wait_until(lambda: inhibits() == (2, 1))


def polkit_mock(system_bus):
    conn = system_bus.connection()
    return conn, dbus.Interface(conn.get_object("org.freedesktop.PolicyKit1",
                                                "/org/freedesktop/PolicyKit1/Authority"),
                                "org.freedesktop.DBus.Mock")


def test_a_thousand_concurrent_clients_arming_and_disarming(logind, helper, build_dir, system_bus):
    inhibits = slow_logind(system_bus, 0.02)
    # polkit too takes its time, so that a thousand questions to it pile up.
    conn, polkit = polkit_mock(system_bus)
    polkit.SetDelay(0.002)
    conn.close()
    baseline = descriptors(helper.proc.pid)
    out = subprocess.run([str(build_dir / "tests" / "roduvera-test-client"), "--swarm", "1000"],
                         env=helper_env(system_bus), capture_output=True, text=True, timeout=120)
    assert out.stdout.split() == ["answered", "2000", "of", "2000", "errors", "0"], out.stderr
    calls, held = inhibits()
    # Arms that came together shared their logind call.
    assert 1 <= calls < 500
    assert held == 0
    # Every client's end was seen, also of those past the helper's own matches.
    assert wait_until(lambda: helper.count(INVALIDATED) == 1000, 5), helper.count(INVALIDATED)
    assert SWITCH_LINE not in helper.lines()
    assert wait_until(lambda: descriptors(helper.proc.pid) == baseline, 5), \
        f"{descriptors(helper.proc.pid)} descriptors, {baseline} before"
    assert helper.alive()


def place_in_session(system_bus, pid, session, active, seat="seat0", remote=False):
    conn, _, mock = logind_manager(system_bus)
    try:
        path = mock.AddSession(session, seat or "seat0", dbus.UInt32(os.getuid()), "tester",
                               active)
        props = dbus.Interface(conn.get_object("org.freedesktop.login1", path),
                               "org.freedesktop.DBus.Properties")
        props.Set("org.freedesktop.login1.Session", "Remote", dbus.Boolean(remote))
        if not seat:
            props.Set("org.freedesktop.login1.Session", "Seat",
                      dbus.Struct(("", dbus.ObjectPath("/")), signature="so"))
        mock.PlaceInSession(dbus.UInt32(pid), session)
    finally:
        conn.close()


def replace_file(path):
    """What a package upgrade does to an executable: a new file renamed over it. Running
    processes keep the old one, which their /proc/PID/exe then calls "(deleted)"."""
    import shutil
    fresh = path.with_name(path.name + ".dpkg-new")
    shutil.copy2(path, fresh)
    os.replace(fresh, path)


@pytest.fixture
def own_client_folder(request, build_dir):
    """The test client's folder of the build tree as this run's own copy: the other runs beside
    this one start clients from it too, and would be refused for a replacement made here."""
    with request.config._roduvera_root.own_copy(pathlib.Path(build_dir) / "tests", ["roduvera-test-client"]):
        yield


def test_a_restarted_helper_still_trusts_a_client_an_upgrade_replaced_under_it(
        own_client_folder, logind, start_helper, clients, build_dir, system_bus):
    """The package's configure step restarts the helper after it has replaced roduvera's
    executable: the application that was trusted before stays trusted, and one never found
    running the installed program is refused for it."""
    first = start_helper("before")
    trusted = clients()
    assert trusted.call("arm") == "ok"
    unchecked = clients()  # on the bus, but it has asked the helper nothing yet
    replace_file(pathlib.Path(build_dir) / "tests" / "roduvera-test-client")
    first.stop()
    assert wait_until(lambda: our_inhibitors(system_bus) == [], 5), "the old helper's holds go"

    second = start_helper("after")
    assert trusted.call("arm") == "ok"
    assert our_inhibitors(system_bus) == [INHIBITOR]
    pid = trusted.proc.pid
    assert second.count(f"[roduvera-helper] process {pid}: its executable "
                        f"{pathlib.Path(build_dir) / 'tests' / 'roduvera-test-client'} was replaced "
                        "since it started (an upgrade); trusted, as the helper before this one "
                        "found it") == 1
    refused = unchecked.call("arm")
    assert refused.startswith("error org.freedesktop.DBus.Error.AccessDenied") and \
        "was replaced or removed since it started" in refused, refused
    assert our_inhibitors(system_bus) == [INHIBITOR]


# The refusal names polkit's answer and what logind knows of the caller's session.
@pytest.mark.parametrize("session,cause", [
    (None, "not authorized: no login session"),
    (("3", False, "seat0", False), "not authorized: session 3 inactive on seat0"),
    (("7", True, "", True), "not authorized: session 7 active, remote, without a seat"),
], ids=["no-session", "inactive", "remote"])
def test_a_caller_polkit_refuses_gets_access_denied_and_nothing_runs(logind, helper, clients,
                                                                     system_bus, session, cause):
    privatebus.allow_keep_awake(system_bus.address, False)
    client = clients()
    if session:
        place_in_session(system_bus, client.proc.pid, session[0], session[1], session[2],
                         session[3])
    denied = f"error org.freedesktop.DBus.Error.AccessDenied The roduvera helper refused this " \
             f"caller: {cause}"
    for command in ["arm", "display", "version"]:
        assert client.call(command) == denied
    assert helper.count(f"[roduvera-helper] refused caller {client.unique_name}: {cause}") == 1
    client.quit()
    assert helper.wait_for_line(INVALIDATED)
    assert helper.count(INVALIDATED) == 1
    assert our_inhibitors(system_bus) == []
    assert not any("disablesleep" in line or "displaysleepnow" in line for line in helper.lines())


def test_a_missing_polkit_refuses_new_callers_and_stalls_no_one(logind, polkit, helper, clients):
    known = clients()
    assert known.call("arm") == "ok"
    polkit.terminate()
    polkit.wait(5)
    newcomer = clients()
    assert newcomer.call("arm") == ("error org.freedesktop.DBus.Error.AccessDenied The roduvera "
                                    "helper refused this caller: polkit could not be asked: "
                                    "org.freedesktop.DBus.Error.ServiceUnknown")
    assert known.call("disarm") == "ok"


def test_a_slow_polkit_holds_up_only_the_caller_it_is_asked_about(logind, helper, clients,
                                                                  system_bus):
    known = clients()
    assert known.call("version") == "ok 2.1.0"
    conn, polkit = polkit_mock(system_bus)
    polkit.SimulateHang(True)
    newcomer = clients()
    newcomer.send("arm")
    assert wait_until(lambda: bool(polkit.HaveHangingCalls()))
    started = time.monotonic()
    assert known.call("arm") == "ok"
    assert known.call("disarm") == "ok"
    assert time.monotonic() - started < 0.5
    polkit.ReleaseHangingCalls()
    assert newcomer.read() == "ok"
    conn.close()


@pytest.mark.parametrize("args,code,out,err", [
    (["--help"], 0, "Usage: roduvera-helper [--help | --version]", ""),
    (["--version"], 0, "roduvera-helper 2.1.0", ""),
    (["--frobnicate"], 2, "", "roduvera-helper: unknown option '--frobnicate' (try --help)"),
    (["serve"], 2, "", "roduvera-helper: unknown option 'serve' (try --help)"),
    (["--help", "-x"], 2, "", "roduvera-helper: unknown option '-x' (try --help)"),
])
def test_command_line(build_dir, workdir, args, code, out, err):
    # No bus to be found: an option handled before any bus is touched cannot fail on that.
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={workdir}/none")
    result = subprocess.run([str(build_dir / "helper" / "roduvera-helper"), *args], env=env,
                            capture_output=True, text=True, timeout=10)
    assert result.returncode == code
    assert result.stdout.splitlines()[:1] == ([out] if out else [])
    assert result.stderr.splitlines() == ([err] if err else [])
