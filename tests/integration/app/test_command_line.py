"""roduvera's arguments are read before anything else: no display, no bus needed to answer."""

import os
import pathlib
import subprocess

import pytest

BUILD = pathlib.Path(os.environ["RODUVERA_BUILD_DIR"])
APP = BUILD / "app" / "roduvera"


def roduvera(*args, path=None, **extra_env):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "JOURNAL_STREAM")}
    if path is not None:
        env["PATH"] = path
    env.update(extra_env)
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
     "roduvera: unknown duration soon; use 1s to 8784h (366 days), such as 90m, 2h or 1h30m "
     "(see roduvera --help)"),
    (["run", "--for", "367d", "--", "true"],
     "roduvera: unknown duration 367d; use 1s to 8784h (366 days), such as 90m, 2h or 1h30m "
     "(see roduvera --help)"),
    (["on", "--for", "8784h1s"],
     "roduvera: duration 8784h1s is out of range; use 1s to 8784h (366 days), such as 90m, 2h "
     "or 1h30m (see roduvera --help)"),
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


# What the tray application loads and the command line's client must not: the graphical toolkit
# and the libraries it brings along, most of the time a start takes.
TOOLKIT = ("libQt6Gui.so", "libQt6Widgets.so", "libQt6Svg.so", "libxcb.so", "libX11.so", "libEGL.so",
           "libfontconfig.so", "libfreetype.so")


@pytest.mark.parametrize("args", [["status"], ["run", "--", "true"], ["--version"]])
def test_the_command_line_starts_without_the_graphical_toolkit(args):
    # The dynamic loader names every library it loads, and why.
    out = roduvera(*args, LD_DEBUG="files")
    loaded = [line.split("file=", 1)[1].split()[0] for line in out.stderr.splitlines() if "file=" in line]
    assert any(name.startswith("libQt6Core.so") for name in loaded), out.stderr
    assert [name for name in loaded if name.startswith(TOOLKIT)] == []


@pytest.fixture
def commands(tmp_path):
    """A folder of things that look like commands: a script that runs, one that may not be run,
    a folder, and a name found only in a later PATH entry."""
    (tmp_path / "first").mkdir()
    (tmp_path / "later").mkdir()
    runs = tmp_path / "later" / "tool"
    runs.write_text("#!/bin/sh\nexit 3\n")
    runs.chmod(0o755)
    (tmp_path / "first" / "tool").write_text("#!/bin/sh\nexit 4\n")  # not executable: skipped
    (tmp_path / "plain").write_text("#!/bin/sh\nexit 5\n")
    (tmp_path / "folder").mkdir()
    (tmp_path / "first" / "onlyhere").write_text("#!/bin/sh\n")
    return tmp_path


@pytest.mark.parametrize("command, status, line", [
    ("/nonexistent/tool", 127, "roduvera: /nonexistent/tool: No such file or directory"),
    ("no-such-tool-anywhere", 127, "roduvera: no-such-tool-anywhere: command not found"),
    ("{dir}/plain", 126, "roduvera: {dir}/plain: Permission denied"),
    ("{dir}/folder", 126, "roduvera: {dir}/folder: Is a directory"),
    ("onlyhere", 126, "roduvera: onlyhere: Permission denied"),
])
def test_run_refuses_a_command_that_cannot_run_before_anything_else(commands, command, status, line):
    # No session bus: the command is checked first, as a shell would, and nothing is turned on.
    path = f"{commands}/first:{commands}/later:/usr/bin:/bin"
    out = roduvera("run", "--", command.format(dir=commands), path=path)
    assert (out.returncode, out.stdout, out.stderr) == (status, "", line.format(dir=commands) + "\n")


def test_run_finds_a_command_in_a_later_path_entry(commands):
    # Past the first PATH entry's copy that may not be run; then the missing bus stops it.
    out = roduvera("run", "--", "tool", path=f"{commands}/first:{commands}/later:/usr/bin:/bin")
    assert out.returncode == 125
    assert out.stderr.startswith("roduvera: no session bus to reach the application on (")
