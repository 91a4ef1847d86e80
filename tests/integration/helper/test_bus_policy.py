"""The installed bus policy on a bus that denies by default, as the system bus does: only root
may own the helper's name, and any user may call it."""

import os
import re
import pathlib
import subprocess

import pytest

import privatebus
from waiting import wait_until

SOURCE_DIR = pathlib.Path(os.environ.get("RODUVERA_SOURCE_DIR", pathlib.Path(__file__).parents[3]))
POLICY = SOURCE_DIR / "data" / "system" / "it.ruvev.roduvera.helper.conf"

# The system bus's own default: nobody may own a name or call a method unless a policy allows it.
DENY_BY_DEFAULT = """<policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>"""

# Runs as the given user: tries to own the name, or calls the helper.
SCRIPT = """
import sys, dbus
bus = dbus.bus.BusConnection(sys.argv[1])
if sys.argv[2] == "has":
    print("yes" if bus.name_has_owner("it.ruvev.roduvera.helper") else "no")
elif sys.argv[2] == "own":
    try:
        r = bus.request_name("it.ruvev.roduvera.helper", dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
        print("owned" if r == dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER else "taken")
    except dbus.exceptions.DBusException as e:
        print(e.get_dbus_name())
else:
    try:
        bus.call_blocking("it.ruvev.roduvera.helper", "/it/ruvev/roduvera/helper",
                          "it.ruvev.roduvera.helper", "HelperVersion", "", [])
        print("answered")
    except dbus.exceptions.DBusException as e:
        print(e.get_dbus_name(), e.get_dbus_message())
"""

pytestmark = pytest.mark.skipif(os.getuid() != 0, reason="needs root to act as another user")


@pytest.fixture
def policy_bus(workdir):
    # Reached by another user: its folder and socket open to all.
    os.chmod(workdir, 0o755)
    proc, address = privatebus.start(workdir, "policy", config=privatebus.config(
        "system", policy=DENY_BY_DEFAULT, limits={}, include=POLICY))
    os.chmod(workdir / "policy.sock", 0o777)
    yield address
    proc.terminate()
    proc.wait(5)


def as_user(user, address, action):
    args = ["/usr/bin/python3", "-c", SCRIPT, address, action]
    if user != "root":
        args = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + args
    out = subprocess.run(args, capture_output=True, text=True, timeout=10)
    return out.stdout.strip() or out.stderr.strip()


def test_only_root_may_own_the_name(policy_bus):
    assert as_user("nobody", policy_bus, "own") == "org.freedesktop.DBus.Error.AccessDenied"
    assert as_user("root", policy_bus, "own") == "owned"


def test_anyone_may_call_the_helper(policy_bus, build_dir):
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=policy_bus)
    helper = subprocess.Popen([str(build_dir / "helper" / "roduvera-helper")], env=env,
                              stderr=subprocess.DEVNULL)
    try:
        # Only asks whether the name is owned: taking it to find out would race the helper.
        wait_until(lambda: as_user("root", policy_bus, "has") == "yes", 10, 0.05)
        # The call reaches the helper, which answers a stranger itself.
        answer = as_user("nobody", policy_bus, "call")
        assert re.fullmatch(r"org\.freedesktop\.DBus\.Error\.AccessDenied The roduvera helper "
                            r"refused this caller: process \d+: its executable \S+ is not a "
                            r"trusted path", answer), answer
    finally:
        helper.terminate()
        helper.wait(10)
