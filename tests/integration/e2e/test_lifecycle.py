"""Starting and stopping the sandbox: a start that fails part-way, or is interrupted, stops what
it had started and leaves no state behind; stop ends every process it recorded, even one slow
to end or deaf to SIGTERM, and needs nothing of the build tree the sandbox was started from."""

import json
import os
import pathlib
import shutil
import signal
import subprocess

import pytest

from test_e2e import SANDBOX, Sandbox
from waiting import wait_until

PYTHON = "/usr/bin/python3"
DBUS_DAEMON = shutil.which("dbus-daemon")


def sandbox_processes(directory):
    """The live processes of the sandbox in directory, by pid: each inherits its
    RODUVERA_SANDBOX_DIR (the helper and the accessibility registry from the bus that started
    them)."""
    mark = f"RODUVERA_SANDBOX_DIR={directory}".encode()
    found = {}
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            environ = pathlib.Path(entry.path, "environ").read_bytes().split(b"\0")
            stat = pathlib.Path(entry.path, "stat").read_text()
        except OSError:
            continue
        if mark in environ and stat[stat.rindex(")") + 2] not in "ZX":
            found[int(entry.name)] = stat[stat.index("(") + 1:stat.rindex(")")]
    return found


def executable(path, body):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n" + body + "\n")
    path.chmod(0o755)


def fake_build(root, app=None):
    """A build tree with nothing built: its constants point into it, its stage holds a helper
    that nothing activates here and, given app (a shell script's body), the application."""
    build = root / "build"
    stage, fakeroot = build / "stage", build / "fakeroot"
    constants = (("kInstallPrefix", stage), ("kSysfsRoot", fakeroot / "sys"),
                 ("kAcpiLidRoot", fakeroot / "proc/acpi/button/lid"), ("kRunDir", fakeroot / "run/roduvera-helper"))
    header = build / "generated/roduvera/BuildConfig.h"
    header.parent.mkdir(parents=True)
    header.write_text("".join(f'inline constexpr std::string_view {name} = "{path}";\n' for name, path in constants))
    (stage / "share/dbus-1/system-services").mkdir(parents=True)
    executable(stage / "libexec/roduvera-helper", "exit 1")
    if app is not None:
        executable(stage / "bin/roduvera", app)
    return build


# X servers that never listen. Each leaves a process in its group for the start to end too.
XVFB_EXITS = """# The display pipe (-displayfd N) closed first: the start hears at once that no display came.
eval "exec $2>&-"
sleep 600 </dev/null >/dev/null 2>&1 &
echo "Xvfb: cannot open the screen" >&2
exit 1"""
XVFB_HANGS = "exec sleep 600"

# A bus with two more processes in its group: one that takes half a second to end on SIGTERM,
# one deaf to it. Their numbers go to the file stragglers in the sandbox's folder.
BUS_WITH_STRAGGLERS = f"""sh -c 'trap "sleep 0.5; exit 0" TERM; while :; do sleep 0.1; done' \\
    </dev/null >/dev/null 2>&1 &
echo $! >> "$RODUVERA_SANDBOX_DIR/stragglers"
(trap "" TERM; exec sleep 600) </dev/null >/dev/null 2>&1 &
echo $! >> "$RODUVERA_SANDBOX_DIR/stragglers"
exec {DBUS_DAEMON} "$@"
"""


@pytest.fixture
def make_sandbox(tmp_path):
    """A sandbox of this test's own on the given build, with the given programs first on PATH;
    whatever a failing test leaves of it is ended afterwards."""
    made = []

    def make(build, **programs):
        sb = Sandbox(tmp_path / "sandbox")
        sb.env["RODUVERA_BUILD_DIR"] = str(build)
        sb.env.pop("DISPLAY", None)
        if programs:
            for name, body in programs.items():
                executable(tmp_path / "bin" / name, body)
            sb.env["PATH"] = f"{tmp_path / 'bin'}:{sb.env['PATH']}"
        made.append(sb)
        return sb

    yield make
    for sb in made:
        sb.ctl("stop", check=False)
        for pid in sandbox_processes(sb.dir):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def recorded(sb):
    """The processes the sandbox's state file records, [] while there is none."""
    try:
        return json.loads((sb.dir / "state.json").read_text()).get("processes", [])
    except (OSError, ValueError):
        return []


def assert_nothing_left(sb):
    assert not (sb.dir / "state.json").exists()
    assert sandbox_processes(sb.dir) == {}


@pytest.mark.parametrize("xvfb, app, message, started", [
    (XVFB_EXITS, "exit 1", "Xvfb did not start (see {dir}/xvfb.log); stopped what it had started",
     ("system-bus.log", "session-bus.log", "mock-logind.log", "mock-screensaver.log", "at-spi.log", "xvfb.log")),
    (None, 'echo "roduvera: cannot start" >&2; exit 1',
     "roduvera ended before its tray icon showed (see {dir}/roduvera.log); stopped what it had started",
     ("system-bus.log", "mock-packagekit.log", "at-spi.log", "xvfb.log", "tray.log", "roduvera.log")),
    (None, None, "roduvera is not installed in {build}/stage; build and start it with scripts/run.sh", ()),
], ids=["xvfb-exits", "app-ends-at-once", "app-missing"])
def test_a_start_that_fails_part_way_leaves_nothing_running(tmp_path, make_sandbox, xvfb, app, message, started):
    build = fake_build(tmp_path, app)
    sb = make_sandbox(build, **({"Xvfb": xvfb} if xvfb else {}))
    result = sb.ctl("start", "--xvfb", check=False)
    assert result.returncode == 1, result.stderr
    for log in started:  # what had started before the failure
        assert (sb.dir / log).exists(), log
    assert_nothing_left(sb)
    assert (result.stdout, result.stderr) == ("", f"sandbox: {message.format(dir=sb.dir, build=build)}\n")


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM], ids=["ctrl-c", "sigterm"])
def test_an_interrupted_start_leaves_nothing_running(tmp_path, make_sandbox, number):
    sb = make_sandbox(fake_build(tmp_path, "exit 1"), Xvfb=XVFB_HANGS)
    start = subprocess.Popen([PYTHON, str(SANDBOX), "start", "--xvfb"], env=sb.env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        # Its X server never tells its display: the start waits for it until interrupted.
        assert wait_until(lambda: any(p["name"] == "Xvfb" for p in recorded(sb)), timeout=20), \
            f"Xvfb not recorded: {recorded(sb)}"
        assert {p["pid"] for p in recorded(sb)} <= sandbox_processes(sb.dir).keys()
        start.send_signal(number)
        out, err = start.communicate(timeout=30)
    finally:
        if start.poll() is None:
            start.kill()
            start.wait()
    assert (start.returncode, out) == (1, "")
    assert err == f"sandbox: start interrupted (logs in {sb.dir}); stopped what it had started\n"
    assert_nothing_left(sb)


def test_stop_waits_for_slow_processes_and_kills_those_deaf_to_sigterm(tmp_path, make_sandbox):
    sb = make_sandbox(fake_build(tmp_path), **{"dbus-daemon": BUS_WITH_STRAGGLERS})
    sb.ctl("start", "--no-app")
    stragglers = [int(pid) for pid in (sb.dir / "stragglers").read_text().split()]
    assert len(stragglers) == 4  # two for each bus
    assert set(stragglers) <= sandbox_processes(sb.dir).keys()
    result = sb.ctl("stop")
    assert (result.stdout, result.stderr) == ("sandbox: stopped\n", "")
    assert_nothing_left(sb)


def test_stop_needs_nothing_of_a_build_tree_deleted_since_the_start(tmp_path, make_sandbox):
    build = fake_build(tmp_path)
    sb = make_sandbox(build)
    sb.ctl("start", "--no-app")
    assert sandbox_processes(sb.dir)
    shutil.rmtree(build)
    sb.env.pop("RODUVERA_BUILD_DIR")  # the state names the build tree, as after scripts/run.sh
    result = sb.ctl("stop")
    assert (result.stdout, result.stderr) == ("sandbox: stopped\n", "")
    assert_nothing_left(sb)
