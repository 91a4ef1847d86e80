"""What the tray says against what the helper holds, while the helper stops, stalls or refuses:
the sandbox with the real binaries, and the real helper frozen or killed underneath them."""

import contextlib
import os
import signal
import subprocess
import time

import dbus
import pytest

from test_e2e import BUILD, Sandbox, arm, lid_inhibited, sandbox, sandbox_sampling  # noqa: F401 (the fixtures)

ON = "On — you can close the lid"
OFF = "Off — your laptop will sleep normally"
TOGGLE = "Keep my laptop awake"
HEAT_LINE = "[roduvera] roduvera turned off: Stopped because your laptop was getting too warm."


def tray_menu(sb):
    """The tray item's exported menu, as a desktop's panel reaches it."""
    conn = dbus.bus.BusConnection(sb.state["session_bus"])
    watcher = dbus.Interface(conn.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher"),
                             dbus.PROPERTIES_IFACE)
    items = watcher.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")
    service, _, path = str(items[0]).partition("/")
    item = dbus.Interface(conn.get_object(service, "/" + path), dbus.PROPERTIES_IFACE)
    menu_path = item.Get("org.kde.StatusNotifierItem", "Menu")
    return dbus.Interface(conn.get_object(service, menu_path), "com.canonical.dbusmenu")


def menu_says(sb):
    """(the toggle's check mark, the status line) as the menu shows them when it opens."""
    menu = tray_menu(sb)
    menu.AboutToShow(dbus.Int32(0))
    _revision, layout = menu.GetLayout(dbus.Int32(0), dbus.Int32(-1), dbus.Array([], signature="s"))
    labels = [(str(props.get("label", "")).replace("_", ""), int(props.get("toggle-state", -1)))
              for _id, props, _children in layout[2] if props.get("type") != "separator"]
    toggle = next(state for label, state in labels if label == TOGGLE)
    status = labels[[label for label, _ in labels].index(TOGGLE) + 1][0]
    return toggle == 1, status


def lid_holders(sb):
    """The processes holding a lid inhibitor for roduvera."""
    conn = dbus.bus.BusConnection(sb.state["system_bus"])
    try:
        manager = dbus.Interface(conn.get_object("org.freedesktop.login1", "/org/freedesktop/login1"),
                                 "org.freedesktop.login1.Manager")
        return [int(pid) for what, who, _why, _mode, _uid, pid in manager.ListInhibitors()
                if (str(what), str(who)) == ("sleep:handle-lid-switch", "it.ruvev.roduvera")]
    finally:
        conn.close()


def roduvera(sb, *args, timeout=30):
    """The command line, as a script in the sandbox's session runs it."""
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=sb.state["session_bus"],
               DBUS_SYSTEM_BUS_ADDRESS=sb.state["system_bus"])
    return subprocess.run([str(BUILD / "stage" / "bin" / "roduvera"), *args], env=env,
                          capture_output=True, text=True, timeout=timeout)


@contextlib.contextmanager
def stopped(pid):
    """The process frozen (SIGSTOP) until the block ends, whatever happens inside it."""
    os.kill(pid, signal.SIGSTOP)
    try:
        yield
    finally:
        os.kill(pid, signal.SIGCONT)


def stays(predicate, seconds):
    """Whether predicate holds at every look for the given time."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not predicate():
            return False
        time.sleep(0.05)
    return True


def thaw_and_settle(sb, helper, quiet=1.5, timeout=20):
    """Lets the frozen helper run again (SIGCONT) and waits for it to settle: it serves what waited for it
    (which may take the block for a moment), then a stretch of quiet seconds follows in which it
    logs nothing more and nothing holds the lid switch. False when no such stretch comes."""
    before = len(sb.helper_log())
    os.kill(helper, signal.SIGCONT)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        log = sb.helper_log()
        # Every connection the application closed meanwhile gets its line once the helper runs.
        if len(log) > before and stays(lambda: not lid_inhibited(sb) and sb.helper_log() == log,
                                       quiet):
            return True
        time.sleep(0.05)
    return False


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "SIGKILL"])
def test_a_helper_stopped_while_on_holds_the_block_again_within_two_seconds(sandbox, sig):
    arm(sandbox)
    old = sandbox.helper_pid()
    assert lid_holders(sandbox) == [old]
    os.kill(old, sig)
    stopped_at = time.monotonic()
    # The next call starts a new helper; the application arms on it by itself.
    sandbox.wait(lambda: any(pid != old for pid in lid_holders(sandbox)), timeout=10,
                 what="a new helper to hold the lid inhibitor")
    took = time.monotonic() - stopped_at
    new = sandbox.helper_pid()
    assert new != old and lid_holders(sandbox) == [new]
    assert took < 2.0, f"held again {took:.2f} s after the helper stopped"
    print(f"held again by the new helper {took:.2f} s after the old one stopped")
    assert menu_says(sandbox) == (True, ON)
    log = sandbox.app_log()
    assert "[roduvera] helper stopped while on — arming its successor" in log
    assert "[roduvera] helper back — keep-awake is held again" in log
    assert sandbox.popups() == [], "no window, no alert"
    assert roduvera(sandbox, "status").stdout == "on\n"


def test_a_heat_auto_disarm_the_stalled_helper_misses_still_ends_the_block(sandbox_sampling):
    sandbox = sandbox_sampling(200)  # the heat is seen within a fifth of a second, not five
    arm(sandbox)
    helper = sandbox.helper_pid()
    with stopped(helper):
        sandbox.ctl("thermal", "2")
        sandbox.wait(lambda: HEAT_LINE in sandbox.app_log(), timeout=20, what="the turned-off line")
        assert menu_says(sandbox) == (False, OFF)
        assert lid_inhibited(sandbox), "the frozen helper still holds it"
    # Running again, the helper finds the application's connection gone and lets go.
    sandbox.wait(lambda: not lid_inhibited(sandbox), timeout=5, what="the inhibitor to go")
    assert stays(lambda: not lid_inhibited(sandbox), 1.0)
    assert menu_says(sandbox) == (False, OFF)


def test_off_while_the_helper_is_stalled_mid_arm_ends_off_and_released(sandbox):
    arm(sandbox)
    sandbox.menu(TOGGLE)  # off again; the helper now runs and answers
    sandbox.wait(lambda: not lid_inhibited(sandbox), timeout=10, what="the inhibitor to go")
    helper = sandbox.helper_pid()
    with stopped(helper):
        sandbox.menu(TOGGLE)  # its arming request waits for the frozen helper
        # The click has been dealt with, and the arming request sent, once the application
        # answers a call that came after it.
        assert roduvera(sandbox, "status").returncode == 0
        started = time.monotonic()
        off = roduvera(sandbox, "off")
        took = time.monotonic() - started
        assert off.returncode == 0, off.stderr
        assert took < 2.0, f"off took {took:.2f} s"
        assert menu_says(sandbox) == (False, OFF)
        assert roduvera(sandbox, "status").stdout.startswith("off")
    # The helper answers the arming once it runs again (taking the block for a moment); the
    # application gives it back.
    sandbox.wait(lambda: sandbox.helper_log().count("[roduvera-helper] disablesleep -> 1") == 2,
                 timeout=10, what="the late arming")
    sandbox.wait(lambda: not lid_inhibited(sandbox), timeout=5, what="the inhibitor to go")
    assert stays(lambda: not lid_inhibited(sandbox), 1.0)
    assert menu_says(sandbox) == (False, OFF)
    assert "[roduvera] the helper confirmed an arming that was called off" in sandbox.app_log()


# A helper that accepts every call and answers none: the real one, frozen. The first arming ends
# unanswered after the helper's time-out and starts recovery, whose attempts each wait as long.
# The test build's application waits seconds for each answer instead of 25 (its schedule of
# attempts then still lasts far longer than recovery's bound), and its clock may run CLOCK_RATE
# times as fast, so that its 2 minutes pass in seconds.
#
# In the first two tests the helper runs again before the attempt under way when the wait ended
# has timed out; in the third only after it.
CLOCK_RATE = 12


@pytest.fixture
def sandbox_hastened(tmp_path):
    """Starts the sandbox with the helper's time-out shortened to helper_timeout_s and, if
    asked, the application's clock running CLOCK_RATE times as fast."""
    started = []

    def start(helper_timeout_s, fast_clock=False):
        sb = Sandbox(tmp_path / "sandbox")
        started.append(sb)
        sb.helper_timeout_s = helper_timeout_s
        sb.env["RODUVERA_TEST_HELPER_TIMEOUT_MS"] = str(helper_timeout_s * 1000)
        if fast_clock:
            sb.env["RODUVERA_TEST_CLOCK_RATE"] = str(CLOCK_RATE)
        sb.ctl("start", "--xvfb")
        return sb

    yield start
    for sb in started:
        sb.ctl("stop", check=False)


def frozen_into_recovery(sb):
    """Freezes the helper and arms: (the helper's pid, the monotonic time at which the
    application was seen to begin recovery)."""
    arm(sb)
    sb.menu(TOGGLE)
    sb.wait(lambda: not lid_inhibited(sb), timeout=10, what="the inhibitor to go")
    helper = sb.helper_pid()
    os.kill(helper, signal.SIGSTOP)
    asked = time.monotonic()
    sb.menu(TOGGLE)
    sb.wait(lambda: "[roduvera] helper unreachable — reconnecting" in sb.app_log(), timeout=sb.helper_timeout_s + 15,
            what="recovery to start")
    began = time.monotonic()
    # Not before the helper's time-out: the arming waited for its answer.
    assert began - asked > sb.helper_timeout_s - 0.5, f"recovery began {began - asked:.1f} s after the arming"
    sb.wait_popups(1, "the preparing window")
    return helper, began


def test_closing_the_waiting_window_ends_the_wait_off_and_nothing_stays_held(sandbox_hastened):
    # The first attempt, under way when the window closes, waits 12 s for its answer.
    sandbox = sandbox_hastened(12)
    helper, _ = frozen_into_recovery(sandbox)
    try:
        sandbox.screenshot("20-preparing-waiting")
        assert menu_says(sandbox) == (False, "Reconnecting roduvera’s helper…")
        sandbox.ctl("close")  # the title bar's close button
        sandbox.wait_popups(0, "the window to go")
        assert menu_says(sandbox) == (False, OFF)
        # Running again, the helper serves what was waiting for it; the late yes is given back
        # and the closed connections lift what they held.
        assert thaw_and_settle(sandbox, helper), f"helper log:\n{sandbox.helper_log()}"
    finally:
        os.kill(helper, signal.SIGCONT)  # a second time is harmless
    assert menu_says(sandbox) == (False, OFF)


def test_an_attempt_that_timed_out_after_the_wait_ended_leaves_nothing_held(sandbox_hastened):
    # The attempt under way when the window closes gives up unanswered with the helper still
    # frozen. The helper, running again, then grants what that attempt asked: its answer reaches
    # nobody, so only the end of the attempt's connection can lift what it grants.
    timeout = 4
    sandbox = sandbox_hastened(timeout)
    helper, began = frozen_into_recovery(sandbox)
    try:
        # Recovery's first attempt goes out 0.6 s after its registration step, which the
        # systemd stand-in answers at once: the window closes with that attempt under way.
        time.sleep(max(0.0, began + 2 - time.monotonic()))
        sandbox.ctl("close")
        sandbox.wait_popups(0, "the window to go")
        assert menu_says(sandbox) == (False, OFF)
        # Past the attempt's own time-out, the helper still frozen.
        time.sleep(max(0.0, began + 0.6 + timeout + 2 - time.monotonic()))
        assert thaw_and_settle(sandbox, helper), f"helper log:\n{sandbox.helper_log()}"
    finally:
        os.kill(helper, signal.SIGCONT)  # a second time is harmless
    assert menu_says(sandbox) == (False, OFF)
    assert not lid_inhibited(sandbox)


def test_a_helper_that_never_answers_ends_recovery_in_the_failure_face_within_two_minutes(sandbox_hastened):
    # The bound comes 10 s after recovery began, in the second attempt, which waits until 16 s.
    sandbox = sandbox_hastened(8, fast_clock=True)
    helper, began = frozen_into_recovery(sandbox)
    try:
        line = "[roduvera] the helper did not answer within 2 minutes — giving up"
        sandbox.wait(lambda: line in sandbox.app_log(), timeout=150 / CLOCK_RATE + 10, what="the bound")
        # Counted on the application's clock. Seen from here, both ends may come late by the
        # time a look at the log takes, times the clock's rate: the bounds leave room for that.
        took = (time.monotonic() - began) * CLOCK_RATE
        assert 100 < took < 140, f"recovery ended after {took:.0f} s of the application's clock"
        print(f"failure face {took:.0f} s of the application's clock after recovery began")
        sandbox.wait_popups(1, "the failure face")
        sandbox.screenshot("21-preparing-failed-after-bound")
        assert menu_says(sandbox) == (False, OFF)
        sandbox.press("Cancel")  # the failure face's own button
        sandbox.wait_popups(0, "the window to go")
        assert thaw_and_settle(sandbox, helper), f"helper log:\n{sandbox.helper_log()}"
    finally:
        os.kill(helper, signal.SIGCONT)  # a second time is harmless


def test_a_session_the_helper_refuses_gets_one_alert_naming_the_cause(sandbox):
    # The helper asks polkit once per client connection: a new helper meets a new connection.
    arm(sandbox)
    sandbox.menu(TOGGLE)
    sandbox.wait(lambda: not lid_inhibited(sandbox), timeout=10, what="the inhibitor to go")
    os.kill(sandbox.helper_pid(), signal.SIGKILL)
    conn = dbus.bus.BusConnection(sandbox.state["system_bus"])
    try:
        polkit = dbus.Interface(conn.get_object("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority"),
                                "org.freedesktop.DBus.Mock")
        polkit.SetAllowed(dbus.Array([], signature="s"))  # as for an inactive or remote session
    finally:
        conn.close()
    sandbox.menu(TOGGLE)
    sandbox.wait_popups(1, "the alert")
    shot = sandbox.screenshot("22-refused-session-alert")
    assert shot.exists()
    log = sandbox.app_log()
    assert "[roduvera] roduvera’s helper refused this session: " in log
    assert "reconnecting" not in log, "no recovery"
    assert not lid_inhibited(sandbox)
    sandbox.press("OK")
    sandbox.wait_popups(0, "the alert to go")
    assert menu_says(sandbox) == (False, OFF)
    # The command line gets the same cause.
    on = roduvera(sandbox, "on")
    assert on.returncode == 2
    assert on.stderr.startswith("roduvera: roduvera’s helper refused this session (“"), on.stderr
    assert "start roduvera from an active local desktop session" in on.stderr
