"""What a running sandbox holds (status), and the shell lines that put a terminal in it (env)."""

import shlex

from sandboxing.base import STATE, app_environment, mock_iface, session_bus, stage, sysfs, system_bus


def print_status(state):
    sysbus = system_bus(state)
    import dbus
    logind = dbus.Interface(sysbus.get_object("org.freedesktop.login1", "/org/freedesktop/login1"),
                            "org.freedesktop.login1.Manager")
    print("logind inhibitors:")
    for what, who, why, mode, _uid, _pid in logind.ListInhibitors():
        print(f"  {what} {who} {mode}: {why}")
    ss = mock_iface(session_bus(state), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver")
    print("screensaver inhibitors:")
    for cookie, app, why in ss.ListInhibitors():
        print(f"  {cookie} {app}: {why}")
    bl = sysfs() / "class/backlight/intel_backlight/bl_power"
    print(f"backlight bl_power: {bl.read_text().strip()}")
    for title, name, prefix in (("roduvera", "roduvera.log", "[roduvera]"),
                                ("roduvera-helper", "system-bus.log", "[roduvera-helper]")):
        log = STATE / name
        if log.exists():
            lines = [l for l in log.read_text(errors="replace").splitlines() if l.startswith(prefix)]
            print(f"{title} log (last lines):")
            for line in lines[-10:]:
                print("  " + line)


def print_env(state):
    """Shell lines that give a terminal what the sandbox's roduvera gets, with the installed
    roduvera first on PATH and this sandbox's folder for later sandbox.py commands."""
    values, removed = app_environment(state)
    for name, value in values.items():
        print(f"export {name}={shlex.quote(value)}")
    print("unset " + " ".join(removed))
    print(f'export PATH={shlex.quote(str(stage() / "bin"))}:"$PATH"')
    print(f"export RODUVERA_SANDBOX_DIR={shlex.quote(str(STATE))}")
