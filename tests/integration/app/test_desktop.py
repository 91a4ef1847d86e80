"""The real roduvera at home on a Linux desktop: a clear word instead of a crash where there is
no display."""

import fcntl
import os
import subprocess

import dbus
import pytest

from app_fixtures import (APP_BUS_NAME, MOCK_IFACE, helper, launch, machine, screen,  # noqa: F401
                          screenshots_dir, tray_item, tray_watcher)
from waiting import wait_until

ANOTHER = "[roduvera] another instance is already running \u2014 exiting this one"
NO_DISPLAY = ("[roduvera] no display could be opened: the tray application needs a graphical session "
              "(from a terminal, use roduvera on, off, status or run)")
NO_SCREEN_SERVICE = ("[roduvera] this desktop session offers no way to keep the screen on; it may still "
                     "turn off while keep-awake is on")
DISPLAY_NAME = "it.ruvev.roduvera: keep the screen on while armed"
ON = "On \u2014 you can close the lid"
OFF = "Off \u2014 your laptop will sleep normally"
ABOUT = "^About roduvera$"


def approved_before(workdir, extra=""):
    conf = workdir / "config" / "it.ruvev.roduvera"
    conf.mkdir(parents=True, exist_ok=True)
    (conf / "roduvera.conf").write_text("[General]\nseenWelcome=true\nhelperApprovedOnce=true\n" + extra)


def owner_of(session_bus, name):
    conn = session_bus.connection()
    try:
        return str(conn.get_name_owner(name)) if conn.name_has_owner(name) else None
    finally:
        conn.close()


# Without a display


def headless(build_dir, workdir, system_bus, session_bus, *args, display=None, timeout=30):
    """roduvera as an SSH shell runs it: no display (or one that cannot be opened), the
    platform Qt would choose by itself."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "JOURNAL_STREAM")}
    runtime = workdir / "runtime"
    runtime.mkdir(exist_ok=True)
    os.chmod(runtime, 0o700)
    env.update({
        "DBUS_SYSTEM_BUS_ADDRESS": system_bus.address,
        "DBUS_SESSION_BUS_ADDRESS": session_bus.address if session_bus else "unix:path=/nonexistent",
        "XDG_CONFIG_HOME": str(workdir / "config"),
        "XDG_RUNTIME_DIR": str(runtime),
        "ASAN_OPTIONS": "detect_leaks=0",
    })
    if display:
        env["DISPLAY"] = display
    return subprocess.run([str(build_dir / "app" / "roduvera"), *args], env=env, capture_output=True, text=True,
                          timeout=timeout)


@pytest.mark.parametrize("display", [None, ":999"], ids=["no DISPLAY", "a display that is not there"])
def test_without_a_display_one_line_and_exit_1(display, build_dir, workdir, system_bus, session_bus, machine):
    out = headless(build_dir, workdir, system_bus, session_bus, display=display)
    assert (out.returncode, out.stdout, out.stderr) == (1, "", NO_DISPLAY + "\n")
    # It leaves nothing behind that would turn a later copy away.
    assert owner_of(session_bus, APP_BUS_NAME) is None


@pytest.mark.parametrize("session", ["bus", "lock"])
def test_a_second_copy_without_a_display_leaves_with_0(session, build_dir, workdir, system_bus, session_bus,
                                                       machine, launch):
    bus = session_bus if session == "bus" else None
    first = launch(platform="offscreen", session=bus)
    if bus:
        assert wait_until(lambda: owner_of(session_bus, APP_BUS_NAME), 20), first.lines
    else:
        assert wait_until(lambda: lock_held(workdir / "runtime" / "it.ruvev.roduvera.lock"), 20), first.lines
    out = headless(build_dir, workdir, system_bus, bus)
    assert (out.returncode, out.stdout, out.stderr) == (0, "", ANOTHER + "\n")
    assert first.proc.poll() is None


def lock_held(path):
    try:
        with open(path) as f:
            fcntl.flock(f, fcntl.LOCK_SH | fcntl.LOCK_NB)
            return False
    except BlockingIOError:
        return True
    except FileNotFoundError:
        return False


def test_terminal_commands_need_no_display(build_dir, workdir, system_bus, session_bus, machine, helper,
                                           launch):
    approved_before(workdir)
    app = launch(platform="offscreen")
    assert wait_until(lambda: owner_of(session_bus, APP_BUS_NAME), 20), app.lines
    for args, text in [(["status"], "off\n"), (["on"], ""), (["status"], "on\n"), (["off"], ""),
                       (["status"], "off \u2014 Stopped because you turned it off.\n")]:
        out = headless(build_dir, workdir, system_bus, session_bus, *args)
        assert (args, out.returncode, out.stdout) == (args, 0, text), out.stderr
        assert "qt.qpa" not in out.stderr and NO_DISPLAY not in out.stderr
