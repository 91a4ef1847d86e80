"""The command line against the sandbox: the real roduvera started by its own client, the real
helper on the private system bus, dbusmock's logind, UPower and systemd."""

import json
import os
import re
import signal
import subprocess
import threading
import time

import dbus
import pytest

import buildconfig
from test_e2e import BUILD, Sandbox, lid_inhibited

BATTERY_REFUSAL = ("Your laptop is on battery. Plug it in, or turn on “Keep going on battery power” in "
                   "Settings.")


class Cli:
    """roduvera's command line with the environment of a desktop session in the sandbox."""

    def __init__(self, sb):
        self.sb = sb
        state = sb.state
        self.binary = str(buildconfig.constant(BUILD, "kInstallPrefix") / "bin" / "roduvera")
        self.env = dict(os.environ)
        self.env.pop("JOURNAL_STREAM", None)
        self.env.pop("DISPLAY", None)
        self.env.update({
            "DBUS_SYSTEM_BUS_ADDRESS": state["system_bus"],
            "DBUS_SESSION_BUS_ADDRESS": state["session_bus"],
            "XDG_CONFIG_HOME": str(sb.dir / "config"),
            "XDG_RUNTIME_DIR": str(sb.dir / "runtime"),
            "QT_QPA_PLATFORM": "offscreen",  # the application the client starts draws nowhere
            "ASAN_OPTIONS": "detect_leaks=0",
            # The application the client starts samples the heat five times a second: a test
            # that heats the machine waits for a sample, not for the 5-second ones.
            "RODUVERA_TEST_THERMAL_INTERVAL_MS": "200",
        })

    def __call__(self, *args, timeout=60):
        return subprocess.run([self.binary, *args], env=self.env, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=timeout)

    def start(self, *args):
        return subprocess.Popen([self.binary, *args], env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)

    def tool(self, *args):
        return subprocess.run(list(args), env=self.env, capture_output=True, text=True, timeout=30)

    def session(self):
        return dbus.bus.BusConnection(self.sb.state["session_bus"])

    def app_pid(self):
        conn = self.session()
        try:
            bus = dbus.Interface(conn.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                                 "org.freedesktop.DBus")
            # One call: the application may let go of its name between two.
            try:
                return int(bus.GetConnectionUnixProcessID("it.ruvev.roduvera"))
            except dbus.DBusException as e:
                if e.get_dbus_name() == "org.freedesktop.DBus.Error.NameHasNoOwner":
                    return None
                raise
        finally:
            conn.close()

    def stop_app(self):
        pid = self.app_pid()
        if pid is not None:
            os.kill(pid, signal.SIGTERM)
            self.sb.wait(lambda: self.app_pid() is None, timeout=20, what="roduvera to quit")

    def wait_reason(self, reason):
        """The helper lets go of its inhibitor before the application hears its answer."""
        self.sb.wait(lambda: self.status()["lastReason"] == reason, what=f"the reason {reason!r}")

    def status(self):
        out = self("status", "--json")
        assert out.returncode == 0, out.stderr
        return json.loads(out.stdout)


class Lines:
    """Reads a stream line by line in the background."""

    def __init__(self, stream):
        self.lines = []
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for line in stream:
            self.lines.append(line.rstrip("\n"))

    def join(self):
        self._thread.join(10)
        return self.lines


@pytest.fixture(scope="module")
def sandbox(tmp_path_factory):
    sb = Sandbox(tmp_path_factory.mktemp("cli") / "sandbox")
    sb.ctl("start", "--no-app")
    cli = Cli(sb)
    try:
        yield sb, cli
    finally:
        cli.stop_app()
        sb.ctl("stop", check=False)


@pytest.fixture
def cli(sandbox):
    sb, cli = sandbox
    yield cli
    # Every test leaves keep-awake off, on mains, cool.
    sb.ctl("power", "plug")
    if cli.app_pid() is not None:
        cli("off")
    sb.wait(lambda: not lid_inhibited(sb) and not cli.status()["on"], timeout=20,
            what="keep-awake off after the test")


def helper_round_trip(sb):
    """A call to the helper and its answer: the helper has dealt with what the application sent
    it before (the application sends its calls as it decides, before it answers anything else)."""
    try:
        sb.system_call("it.ruvev.roduvera.helper", "/", "org.freedesktop.DBus.Peer", "Ping")
    except dbus.DBusException as e:  # refused to a caller it does not serve, but answered
        assert e.get_dbus_name() != "org.freedesktop.DBus.Error.NoReply", e


def holds_become(cli, count, what):
    """Waits until the application counts count holds: it has dealt with the end of the others,
    and what that made it ask of the helper has reached the helper."""
    cli.sb.wait(lambda: cli.status()["holds"] == count, what=what)
    helper_round_trip(cli.sb)


def gate(tmp_path, name):
    """A command that says it started, waits for the file name in tmp_path, then says done."""
    path = tmp_path / name
    return path, ["sh", "-c", f'echo started; while [ ! -e "{path}" ]; do sleep 0.05; done; echo done']


def test_status_and_off_need_no_running_application(cli):
    cli.stop_app()
    out = cli("status")
    assert (out.returncode, out.stdout) == (0, "off — roduvera is not running\n")
    assert cli.status() == {"on": False, "running": False, "lastReason": None, "holds": 0,
                            "timeLeft": None}
    assert cli("off").returncode == 0
    assert cli.app_pid() is None, "neither starts the application"


def test_on_starts_the_application_and_the_bus_tools_drive_it(cli):
    cli.stop_app()
    out = cli("on")
    assert (out.returncode, out.stderr) == (0, "")
    assert cli.app_pid() is not None
    cli.sb.wait(lambda: lid_inhibited(cli.sb), what="the helper's lid inhibitor")

    intro = cli.tool("gdbus", "introspect", "--session", "--dest", "it.ruvev.roduvera",
                     "--object-path", "/it/ruvev/roduvera")
    assert intro.returncode == 0, intro.stderr
    for text in ("interface it.ruvev.roduvera.Control", "TurnOn(out b on,", "Hold(in  u seconds,",
                 "TurnedOff(s reason);", "readonly b On = true;", "readonly u Holds = 0;",
                 "readonly u TimeLeft = 0;"):
        assert text in intro.stdout

    obj = ("it.ruvev.roduvera", "/it/ruvev/roduvera", "it.ruvev.roduvera.Control")
    assert cli.tool("busctl", "--user", "get-property", *obj, "On").stdout == "b true\n"
    assert cli.tool("busctl", "--user", "call", *obj, "TurnOff").returncode == 0
    cli.sb.wait(lambda: not lid_inhibited(cli.sb), what="the inhibitor to go")
    # The helper lets go of the inhibitor before the application hears its answer.
    cli.sb.wait(lambda: cli.tool("busctl", "--user", "get-property", *obj, "LastReason").stdout ==
                's "Stopped because you turned it off."\n', what="LastReason")
    assert cli.tool("busctl", "--user", "call", *obj, "TurnOn").stdout == 'bs true ""\n'
    assert lid_inhibited(cli.sb)


def test_on_and_off_announce_the_change_of_on(cli):
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    assert cli("on").returncode == 0  # the application runs
    conn = dbus.bus.BusConnection(cli.sb.state["session_bus"], mainloop=DBusGMainLoop())
    changes = []
    conn.add_signal_receiver(lambda iface, changed, _inv: changes.append((str(iface), dict(changed))),
                             "PropertiesChanged", "org.freedesktop.DBus.Properties",
                             "it.ruvev.roduvera", "/it/ruvev/roduvera")
    try:
        def wait_for(n):
            end = time.monotonic() + 20
            while len(changes) < n and time.monotonic() < end:
                GLib.MainContext.default().iteration(False)
                time.sleep(0.01)
        conn.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetId", "", [])  # the match rule is in place
        assert cli("off").returncode == 0
        wait_for(1)
        # LastReason changes only when the sentence does.
        assert len(changes) == 1 and changes[0][0] == "it.ruvev.roduvera.Control"
        assert changes[0][1]["On"] == False  # noqa: E712 (a dbus.Boolean)
        assert changes[0][1].get("LastReason", "Stopped because you turned it off.") == \
            "Stopped because you turned it off."
        assert cli("on").returncode == 0
        wait_for(2)
        assert changes[1] == ("it.ruvev.roduvera.Control", {"On": True})
        assert len(changes) == 2
    finally:
        conn.close()


def test_run_holds_the_inhibitor_while_the_command_runs(cli, tmp_path):
    done, command = gate(tmp_path, "done")
    run = cli.start("run", "--", *command)
    cli.sb.wait(lambda: lid_inhibited(cli.sb), what="the lid inhibitor while the command runs")
    assert run.poll() is None
    done.touch()
    assert run.wait(20) == 0
    assert run.stdout.read() == "started\ndone\n"
    cli.sb.wait(lambda: not lid_inhibited(cli.sb), what="the inhibitor to go after the command")
    cli.wait_reason("Stopped because the command it was kept on for ended.")


def test_a_run_right_after_another_is_kept_awake_throughout(cli, tmp_path):
    done, command = gate(tmp_path, "done")
    assert cli("run", "--", "true").returncode == 0  # its turn-off is still on the way
    run = cli.start("run", "--", *command)
    assert run.stdout.readline() == "started\n"
    holds_become(cli, 1, "the first run's hold to end")
    assert lid_inhibited(cli.sb), "on while the second command runs"
    assert cli.status()["on"] is True
    done.touch()
    assert run.wait(20) == 0
    cli.sb.wait(lambda: not lid_inhibited(cli.sb), what="the inhibitor to go after the command")


def test_run_passes_on_the_commands_exit_status_and_signals(cli):
    assert cli("run", "--", "sh", "-c", "exit 7").returncode == 7

    run = cli.start("run", "--", "sh", "-c", "echo started; exec sleep 30")
    assert run.stdout.readline() == "started\n"
    run.send_signal(signal.SIGTERM)
    assert run.wait(20) == 128 + signal.SIGTERM, "SIGTERM reached sleep, as a shell passes it on"
    cli.sb.wait(lambda: not lid_inhibited(cli.sb), what="the inhibitor to go")


def test_a_command_that_cannot_run_fails_before_anything_turns_on(cli, tmp_path):
    cli.stop_app()
    plain = tmp_path / "plain"
    plain.write_text("#!/bin/sh\n")
    arms = cli.sb.helper_log().count("[roduvera-helper] disablesleep")
    for command, status, line in (
            ("/nonexistent/tool", 127, "roduvera: /nonexistent/tool: No such file or directory\n"),
            (str(plain), 126, f"roduvera: {plain}: Permission denied\n"),
            (str(tmp_path), 126, f"roduvera: {tmp_path}: Is a directory\n")):
        out = cli("run", "--", command)
        assert (out.returncode, out.stderr) == (status, line)
    assert cli.app_pid() is None, "the application was not started"
    assert cli.sb.helper_log().count("[roduvera-helper] disablesleep") == arms, "the helper was not asked"


def test_ctrl_c_at_the_terminal_reaches_the_command_once_and_run_waits_for_it(cli):
    import pty
    script = ('n=0; trap "n=\\$((n+1))" INT; echo ready; '
              'while [ $n -eq 0 ]; do sleep 0.05; done; sleep 0.5; echo "got $n"; exit 5')
    pid, master = pty.fork()
    if pid == 0:  # the child: a session with the pty as its terminal, as in a terminal window
        os.execve(cli.binary, [cli.binary, "run", "--", "sh", "-c", script], cli.env)
    output = b""
    try:
        def read_until(text):
            nonlocal output
            end = time.monotonic() + 20
            while text not in output and time.monotonic() < end:
                try:
                    output += os.read(master, 1024)
                except OSError:
                    break
            assert text in output, output
        read_until(b"ready")
        cli.sb.wait(lambda: lid_inhibited(cli.sb), what="the lid inhibitor")
        os.write(master, b"\x03")  # the terminal's interrupt character
        read_until(b"got")
        read_until(b"\n")
        _, status = os.waitpid(pid, 0)
    finally:
        os.close(master)
    assert b"got 1" in output, "the interrupt reached the command"
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 5, "run waited for it and gave its status"
    cli.sb.wait(lambda: not lid_inhibited(cli.sb), what="the inhibitor to go")


def test_keep_awake_already_on_stays_on_after_run(cli):
    assert cli("on").returncode == 0
    disarms = cli.sb.helper_log().count("[roduvera-helper] disablesleep -> 0")
    assert cli("run", "--", "true").returncode == 0
    holds_become(cli, 0, "the run's hold to end")  # a turn-off would have reached the helper by now
    assert cli.sb.helper_log().count("[roduvera-helper] disablesleep -> 0") == disarms
    assert lid_inhibited(cli.sb)
    assert cli.status()["on"] is True


def test_overlapping_runs_stay_on_until_the_last_ends(cli, tmp_path):
    first_done, first = gate(tmp_path, "first")
    second_done, second = gate(tmp_path, "second")
    a = cli.start("run", "--", *first)
    assert a.stdout.readline() == "started\n"
    b = cli.start("run", "--", *second)
    assert b.stdout.readline() == "started\n"
    disarms = cli.sb.helper_log().count("[roduvera-helper] disablesleep -> 0")

    second_done.touch()
    assert b.wait(20) == 0
    holds_become(cli, 1, "the second run's hold to end")  # a turn-off would have reached the helper by now
    assert lid_inhibited(cli.sb), "the first run still holds it"
    assert cli.sb.helper_log().count("[roduvera-helper] disablesleep -> 0") == disarms

    first_done.touch()
    assert a.wait(20) == 0
    cli.sb.wait(lambda: not lid_inhibited(cli.sb), what="the inhibitor to go after the last run")


def test_a_refused_run_on_battery_exits_125_without_running_the_command(cli, tmp_path):
    cli.sb.ctl("power", "unplug")
    marker = tmp_path / "ran"
    out = cli("run", "--", "touch", str(marker))
    assert out.returncode == 125
    assert out.stderr == f"roduvera: {BATTERY_REFUSAL}\n"
    assert not marker.exists()
    assert not lid_inhibited(cli.sb)
    refused = cli("on")
    assert (refused.returncode, refused.stderr) == (2, f"roduvera: {BATTERY_REFUSAL}\n")


def test_on_for_turns_off_by_itself(cli):
    assert cli("on", "--for", "2s").returncode == 0
    assert lid_inhibited(cli.sb)
    cli.sb.wait(lambda: not lid_inhibited(cli.sb), timeout=15, what="the time limit to turn it off")
    cli.wait_reason("Stopped because the time was up.")
    assert cli.status() == {"on": False, "running": True,
                            "lastReason": "Stopped because the time was up.", "holds": 0,
                            "timeLeft": None}


# 2³² ms and 704 ms more: what an int of milliseconds keeps of it is 704 ms.
WRAPPING_LIMIT = "1193h2m48s"
WRAPPING_SECONDS = 4294968


@pytest.mark.parametrize("how", ["on", "run"])
def test_a_long_for_is_still_on_after_its_first_seconds(cli, tmp_path, how):
    run = None
    if how == "on":
        assert cli("on", "--for", WRAPPING_LIMIT).returncode == 0
    else:
        done, command = gate(tmp_path, "done")
        run = cli.start("run", "--for", WRAPPING_LIMIT, "--", *command)
        assert run.stdout.readline() == "started\n"
    try:
        cli.sb.wait(lambda: lid_inhibited(cli.sb), what="the lid inhibitor")
        # Three seconds on the application's own clock, which counts its time left: a limit
        # wrapped round in 32-bit milliseconds would have ended within the first second.
        cli.sb.wait(lambda: cli.status()["timeLeft"] <= WRAPPING_SECONDS - 3, timeout=20,
                    what="three seconds of the limit to pass")
        helper_round_trip(cli.sb)
        assert lid_inhibited(cli.sb), "still on"
        status = cli.status()
        assert status["on"] is True
        assert WRAPPING_SECONDS - 30 < status["timeLeft"] <= WRAPPING_SECONDS - 3
    finally:
        if run is not None:
            done.touch()
            assert run.wait(20) == 0


def test_status_counts_the_runs_and_the_time_left(cli, tmp_path):
    first_done, first = gate(tmp_path, "first")
    second_done, second = gate(tmp_path, "second")
    a = cli.start("run", "--for", "2h", "--", *first)
    b = None
    try:
        assert a.stdout.readline() == "started\n"
        status = cli.status()
        assert (status["on"], status["holds"]) == (True, 1)
        assert 7200 - 30 < status["timeLeft"] <= 7200
        text = cli("status").stdout
        assert re.fullmatch(r"on — held by 1 run; (2h|1h59m[0-9]+s) left(; last turned off: .*)?\n", text), text

        b = cli.start("run", "--", *second)
        assert b.stdout.readline() == "started\n"
        status = cli.status()
        assert (status["holds"], status["timeLeft"]) == (2, None), "the second run has no limit"
        assert cli("status").stdout.startswith("on — held by 2 runs")
        obj = ("it.ruvev.roduvera", "/it/ruvev/roduvera", "it.ruvev.roduvera.Control")
        assert cli.tool("busctl", "--user", "get-property", *obj, "Holds").stdout == "u 2\n"

        second_done.touch()
        assert b.wait(20) == 0
        cli.sb.wait(lambda: cli.status()["holds"] == 1, what="one hold left")
        assert 7200 - 60 < cli.status()["timeLeft"] <= 7200
    finally:
        first_done.touch()
        second_done.touch()
        assert a.wait(20) == 0
        assert b is None or b.wait(20) == 0


def test_on_for_shows_its_time_left(cli):
    assert cli("on", "--for", "90m").returncode == 0
    status = cli.status()
    assert (status["on"], status["holds"]) == (True, 0)
    assert 5400 - 30 < status["timeLeft"] <= 5400
    text = cli("status").stdout
    assert re.fullmatch(r"on — (1h30m|1h29m[0-9]+s) left(; last turned off: .*)?\n", text), text


def test_run_says_when_its_time_is_up_and_the_command_goes_on(cli, tmp_path):
    done, command = gate(tmp_path, "done")
    run = cli.start("run", "--for", "2s", "--", *command)
    errors = Lines(run.stderr)
    try:
        assert run.stdout.readline() == "started\n"
        sentence = "roduvera: Stopped because the time was up."
        cli.sb.wait(lambda: sentence in errors.lines, timeout=15, what="the reason on stderr")
        assert not lid_inhibited(cli.sb)
        assert run.poll() is None, "the command goes on"
    finally:
        done.touch()
        assert run.wait(20) == 0
    assert errors.join() == [sentence]
    assert cli.status()["lastReason"] == "Stopped because the time was up."


def test_run_says_when_off_ends_it_and_the_command_goes_on(cli, tmp_path):
    done, command = gate(tmp_path, "done")
    run = cli.start("run", "--", *command)
    errors = Lines(run.stderr)
    sentence = "roduvera: Stopped because you turned it off."
    try:
        assert run.stdout.readline() == "started\n"
        cli.sb.wait(lambda: lid_inhibited(cli.sb), what="the lid inhibitor")
        assert cli("off").returncode == 0
        cli.sb.wait(lambda: sentence in errors.lines, timeout=15, what="the reason on stderr")
        # On again by hand and off again: each time it says so, the same sentence included.
        assert cli("on").returncode == 0
        assert cli("off").returncode == 0
        cli.sb.wait(lambda: errors.lines.count(sentence) == 2, timeout=15, what="the second reason")
        assert run.poll() is None
    finally:
        done.touch()
        assert run.wait(20) == 0
    assert errors.join() == [sentence, sentence]


def children(pid):
    path = f"/proc/{pid}/task/{pid}/children"
    return [int(p) for p in open(path).read().split()]


def test_a_run_client_that_dies_does_not_keep_it_on(cli):
    run = cli.start("run", "--", "sh", "-c", "echo started; exec sleep 30")
    assert run.stdout.readline() == "started\n"
    sleeper = children(run.pid)
    run.kill()  # no Release: only the bus sees it go
    run.wait(10)
    for pid in sleeper:
        os.kill(pid, signal.SIGTERM)
    cli.sb.wait(lambda: not lid_inhibited(cli.sb), what="the inhibitor to go with the client")
    cli.wait_reason("Stopped because the command it was kept on for ended.")


# Last: the machine stays warm for the thermal guard until its next sample.
def test_heat_during_run_prints_the_reason_and_the_command_finishes(cli, tmp_path):
    done, command = gate(tmp_path, "done")
    run = cli.start("run", "--", *command)
    errors = Lines(run.stderr)
    cli.sb.wait(lambda: lid_inhibited(cli.sb), what="the lid inhibitor")
    try:
        cli.sb.ctl("thermal", "2")
        sentence = "roduvera: Stopped because your laptop was getting too warm."
        cli.sb.wait(lambda: sentence in errors.lines, timeout=30, what="the reason on stderr")
        assert not lid_inhibited(cli.sb)
        assert run.poll() is None, "the command goes on"
        done.touch()
        assert run.wait(20) == 0
        assert run.stdout.read() == "started\ndone\n"
        assert errors.join() == [sentence]
    finally:
        cli.sb.ctl("thermal", "0")
