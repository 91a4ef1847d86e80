"""A dbus-daemon of our own, standing in for the system or the session bus.

It is a session-type bus, so it can start activatable services itself (a system-type bus needs
the setuid launch helper); what it starts finds it under the usual variable of the bus it
stands in for.
"""

import os
import pathlib
import select
import subprocess
import time

# Everyone may connect, own any name and talk to anyone: what the stand-in buses need.
ALLOW_ALL = """<policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>"""

# The limits raised far past the stock ones, so a test's many connections and match rules fit.
ROOMY_LIMITS = {
    "max_completed_connections": 10000,
    "max_incomplete_connections": 10000,
    "max_connections_per_user": 10000,
    "max_pending_service_starts": 10000,
    "max_names_per_connection": 50000,
    "max_match_rules_per_connection": 50000,
    "max_replies_per_connection": 50000,
}


def config(bus_type="session", policy=ALLOW_ALL, limits=ROOMY_LIMITS, include=None):
    """A bus configuration template, with {socket} and {servicedir} left to fill in: the bus
    type, its default policy, the limits it sets (the others keep dbus-daemon's defaults for the
    type) and a policy file to include."""
    lines = [f"  <type>{bus_type}</type>", "  <listen>unix:path={socket}</listen>", "  <auth>EXTERNAL</auth>",
             "  {servicedir}", f"  {policy}"]
    lines += [f'  <limit name="{name}">{value}</limit>' for name, value in limits.items()]
    if include:
        lines.append(f"  <include>{include}</include>")
    return ('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"\n'
            ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
            "<busconfig>\n" + "\n".join(lines) + "\n</busconfig>\n")


CONFIG = config()


def wait_for_name(address, name, timeout=10.0):
    """True once name has an owner on the bus at address, false after timeout seconds."""
    import dbus

    conn = dbus.bus.BusConnection(address)
    try:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if conn.name_has_owner(name):
                return True
            time.sleep(0.02)
        return False
    finally:
        conn.close()


def address_variable(name):
    """The variable programs find the bus under: that of the system bus for "system", else
    that of the session bus."""
    return "DBUS_SYSTEM_BUS_ADDRESS" if name == "system" else "DBUS_SESSION_BUS_ADDRESS"


def _read_line(fd, timeout):
    """The first line written to fd within timeout seconds; empty if it ends or times out first."""
    deadline = time.monotonic() + timeout
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return b""
        chunk = os.read(fd, 256)
        if not chunk:
            return b""
        line += chunk
    return line


def start(directory, name, servicedir=None, log=subprocess.DEVNULL, detach=False, config=CONFIG):
    """Starts the bus with its socket and config in directory; returns (process, address).

    name is "system" or "session": the bus it stands in for. config is the configuration
    template, with {socket} and {servicedir} to fill in."""
    directory = pathlib.Path(directory)
    socket = directory / f"{name}.sock"
    sd = f"<servicedir>{servicedir}</servicedir>" if servicedir else ""
    config_file = directory / f"{name}.conf"
    config_file.write_text(config.format(socket=socket, servicedir=sd))
    address = f"unix:path={socket}"
    env = dict(os.environ, **{address_variable(name): address})
    # dbus-daemon prints its address once it listens. Its socket file appears a moment earlier
    # (bound, not yet listening), and a client that connects in between is refused.
    ready, ready_out = os.pipe()
    try:
        proc = subprocess.Popen(["dbus-daemon", "--nofork", f"--config-file={config_file}", "--nosyslog",
                                 f"--print-address={ready_out}"],
                                stdout=log, stderr=subprocess.STDOUT if log is not subprocess.DEVNULL else None,
                                env=env, start_new_session=detach, pass_fds=(ready_out,))
    except BaseException:
        os.close(ready)
        raise
    finally:
        os.close(ready_out)
    try:
        if not _read_line(ready, 10.0):
            raise RuntimeError(f"dbus-daemon for the {name} bus did not start")
    except BaseException:  # not started, or interrupted while it starts: it is not left running
        proc.kill()
        proc.wait()
        raise
    finally:
        os.close(ready)
    return proc, address


KEEP_AWAKE = "it.ruvev.roduvera.helper.keep-awake"


def allow_keep_awake(address, allowed=True):
    """Makes dbusmock's polkitd on the bus at address grant (or refuse) the helper's action."""
    import dbus

    conn = dbus.bus.BusConnection(address)
    try:
        mock = dbus.Interface(conn.get_object("org.freedesktop.PolicyKit1",
                                              "/org/freedesktop/PolicyKit1/Authority"),
                              "org.freedesktop.DBus.Mock")
        mock.SetAllowed([KEEP_AWAKE] if allowed else [])
    finally:
        conn.close()
