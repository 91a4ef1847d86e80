"""What every part of the sandbox uses: where it lives, the build it runs, its state file, its
buses, and how a command fails."""

import json
import os
import pathlib
import time

import buildconfig
import fakesysfs

TOP = pathlib.Path(__file__).resolve().parents[2]
STATE = pathlib.Path(os.environ.get("RODUVERA_SANDBOX_DIR", f"/tmp/roduvera-sandbox-{os.getuid()}"))
STATE_FILE = STATE / "state.json"
RUN_COMMAND = "scripts/run.sh"


def build_dir():
    """The build the sandbox runs: the one it was started from, else RODUVERA_BUILD_DIR, else the
    run command's build (build/run), else the test build (build/test)."""
    if "RODUVERA_BUILD_DIR" in os.environ:
        return pathlib.Path(os.environ["RODUVERA_BUILD_DIR"]).resolve()
    try:
        return pathlib.Path(json.loads(STATE_FILE.read_text())["build"])
    except (OSError, ValueError, KeyError):
        pass
    for name in ("run", "test"):
        if (TOP / "build" / name / "generated").is_dir():
            return TOP / "build" / name
    return TOP / "build" / "run"


BUILD = build_dir()
PYTHON = "/usr/bin/python3"


class Failure(Exception):
    """A command that cannot go on: it ends with its message as one line on stderr, and code."""

    def __init__(self, message, code=1):
        super().__init__(message)
        self.code = code


def fail(message, code=1):
    raise Failure(message, code)


def build_constant(name):
    try:
        return buildconfig.constant(BUILD, name)
    except OSError:
        fail(f"no roduvera build in {BUILD}; build and start it with {RUN_COMMAND}")
    except KeyError:
        fail(f"{name} not found in the build's constants in {BUILD}")


def stage():
    return build_constant("kInstallPrefix")


def sysfs():
    return build_constant("kSysfsRoot")


def acpi_lid():
    return build_constant("kAcpiLidRoot")


def sysfs_tree():
    """The sandbox's fake sysfs tree, where the build reads it."""
    return fakesysfs.FakeSysfs(sysfs())


def lid_tree():
    """The sandbox's ACPI lid, where the build reads it."""
    return fakesysfs.FakeAcpiLid(acpi_lid())


def save_state(state):
    """Writes the state file whole (beside it, then renamed over it): a stop reading it meanwhile
    never finds it half written."""
    temp = STATE_FILE.with_name(STATE_FILE.name + ".new")
    temp.write_text(json.dumps(state))
    os.replace(temp, STATE_FILE)


def load_state():
    try:
        return json.loads(STATE_FILE.read_text())
    except (OSError, ValueError):
        fail(f"the sandbox is not running; start it with {RUN_COMMAND}")


def wait_until(predicate, timeout):
    """Whether predicate turned true within timeout seconds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def system_bus(state):
    import dbus
    return dbus.bus.BusConnection(state["system_bus"])


def session_bus(state):
    import dbus
    return dbus.bus.BusConnection(state["session_bus"])


def mock_iface(conn, name, path):
    import dbus
    return dbus.Interface(conn.get_object(name, path), "org.freedesktop.DBus.Mock")


def app_environment(state):
    """What the sandbox's roduvera gets on top of the caller's environment: (the variables it
    sets, the variables it removes)."""
    values = {
        "DBUS_SYSTEM_BUS_ADDRESS": state["system_bus"],
        "DBUS_SESSION_BUS_ADDRESS": state["session_bus"],
        "XDG_CONFIG_HOME": str(STATE / "config"),
        "XDG_RUNTIME_DIR": str(STATE / "runtime"),
        "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
        "ASAN_OPTIONS": "detect_leaks=0",
    }
    # Qt finds the sandbox's accessibility bus through the session bus. Named outright in
    # AT_SPI_BUS_ADDRESS, Qt 6.4 connects to it but never turns its bridge on; and a desktop's
    # own must not be reached.
    removed = ["WAYLAND_DISPLAY", "AT_SPI_BUS_ADDRESS"]
    if "display" in state:
        values.update({"DISPLAY": state["display"], "QT_QPA_PLATFORM": "xcb"})
    else:
        # Started with --no-app: an application started from the terminal draws nowhere.
        values["QT_QPA_PLATFORM"] = "offscreen"
        removed.append("DISPLAY")
    return values, removed
