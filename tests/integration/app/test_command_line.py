"""roduvera's arguments are read before anything else: no display, no bus needed to answer."""

import os
import pathlib
import subprocess

import pytest

BUILD = pathlib.Path(os.environ["RODUVERA_BUILD_DIR"])
APP = BUILD / "app" / "roduvera"


def roduvera(*args):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "JOURNAL_STREAM")}
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/bus"
    env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/bus"
    env["ASAN_OPTIONS"] = "detect_leaks=0"
    return subprocess.run([str(APP), *args], env=env, capture_output=True, text=True, timeout=30)


def test_help_documents_every_command_without_a_display():
    out = roduvera("--help")
    assert (out.returncode, out.stderr) == (0, "")
    assert out.stdout.startswith("Usage: roduvera [COMMAND]\n")
    for command in ("on [--for DURATION]", "off", "status [--json]", "run [--for DURATION] -- CMD"):
        assert command in out.stdout


def test_version_without_a_display():
    out = roduvera("--version")
    assert (out.returncode, out.stderr) == (0, "")
    assert out.stdout.startswith("roduvera ") and out.stdout.count("\n") == 1


@pytest.mark.parametrize("args, line", [
    (["--frobnicate"], "roduvera: unknown option --frobnicate (see roduvera --help)"),
    (["-platform", "offscreen"], "roduvera: unknown option -platform (see roduvera --help)"),
    (["on", "--for", "soon"],
     "roduvera: unknown duration soon; use one such as 90m, 2h or 1h30m (see roduvera --help)"),
    (["run", "make"],
     "roduvera: put -- before the command to run: roduvera run -- make (see roduvera --help)"),
])
def test_mistakes_are_one_line_and_exit_2(args, line):
    out = roduvera(*args)
    assert (out.returncode, out.stdout, out.stderr) == (2, "", line + "\n")


@pytest.mark.parametrize("args, status", [(["on"], 2), (["off"], 2), (["status"], 2),
                                          (["run", "--", "true"], 125)])
def test_no_session_bus_is_one_line(args, status):
    out = roduvera(*args)
    assert out.returncode == status
    assert out.stderr.startswith("roduvera: no session bus to reach the application on (")
    assert out.stderr.count("\n") == 1
