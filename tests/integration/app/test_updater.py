"""The updater against the PackageKit stand-in on a private system bus, for what the real
packagekitd cannot be made to show (tests/system runs the rest against it): a copy not installed
as a package, PackageKit busy or failing in a way of its own (always told in plain sentences),
a PackageKit without transactions, and none at all."""

import os
import pathlib
import subprocess

import dbus
import pytest

MOCK_IFACE = "org.freedesktop.DBus.Mock"
PK = "org.freedesktop.PackageKit"
PK_PATH = "/org/freedesktop/PackageKit"

# PackageKit's filter bit field 1 << PK_FILTER_ENUM_INSTALLED (2).
FILTER_INSTALLED = 1 << 2

INSTALLED = "roduvera;2.1.0-1;amd64;manual:local"
UPDATE = "roduvera;2.1.1-1;amd64;local"
CHECK_FAILED = "Couldn\u2019t check for updates"
PROBLEM = ("The system\u2019s package manager ran into a problem. Try again later, or use your "
           "distribution\u2019s software updater.")


class PackageKit:
    def __init__(self, system_mocks, system_bus, installed=(), updates=()):
        system_mocks.spawn_template("packagekit", {"installed": list(installed), "updates": list(updates)})
        conn = system_bus.connection()
        self.mock = dbus.Interface(conn.get_object(PK, PK_PATH), MOCK_IFACE)

    def calls(self):
        return [str(c) for c in self.mock.GetTransactionCalls()]


@pytest.fixture
def packagekit(system_mocks, system_bus):
    return lambda installed=(), updates=(): PackageKit(system_mocks, system_bus, installed, updates)


def check(build_dir, system_bus, *args, shots=None):
    """What the dialog says after each step: (text, informative, buttons)."""
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=system_bus.address, QT_QPA_PLATFORM="offscreen",
               ASAN_OPTIONS="detect_leaks=0")
    if shots:
        args = (args[0] if args else "check", str(pathlib.Path(build_dir) / "screenshots" / shots))
    out = subprocess.run([str(build_dir / "tests" / "integration" / "app" / "roduvera-updater-probe"), *args],
                         env=env, capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stdout + out.stderr
    steps = []
    for line in out.stdout.rstrip("\n").splitlines():
        text, informative, buttons = line.split("\t")
        steps.append((text, informative, buttons.split("|")))
    return steps


def test_a_copy_not_installed_as_a_package_is_told_where_updates_come_from(packagekit, build_dir, system_bus):
    # The system tests run the installed package; a copy from elsewhere is only to be had here.
    pk = packagekit([], [UPDATE])
    assert check(build_dir, system_bus) == [(
        "Updates come from where you got roduvera",
        "This copy of roduvera wasn\u2019t installed by the system\u2019s package manager, so it can\u2019t look for "
        "updates here.", ["OK"])]
    assert pk.calls() == [f"Resolve {FILTER_INSTALLED} roduvera"]


# What packagekitd does not do on cue: another program holding the package manager's lock
# (26), and a failure of its own kind (13, dependency resolution). Everything else the updater
# meets, packagekitd itself shows in tests/system.
FAILURES = [
    ("busy", "Resolve", 26,
     "Another program is installing or updating software right now. Try again when it has finished."),
    ("anything else", "GetUpdates", 13, PROBLEM),
]


@pytest.mark.parametrize("name,method,code,informative", FAILURES, ids=[f[0] for f in FAILURES])
def test_packagekit_failures_are_told_in_plain_sentences(packagekit, build_dir, system_bus, name, method, code,
                                                          informative):
    pk = packagekit([INSTALLED], [UPDATE])
    pk.mock.SetError(method, dbus.UInt32(code))
    steps = check(build_dir, system_bus, "install")
    assert steps[-1] == (CHECK_FAILED, informative, ["OK"])
    assert all("details for the logs" not in s[1] for s in steps), "PackageKit's own text is not shown"
    assert pk.calls()[-1].split()[0] == method


def test_a_packagekit_without_the_transaction_methods_is_a_plain_failure(system_mocks, system_bus, build_dir):
    # What an older stand-in offered: transactions that do not exist.
    system_mocks.spawn_object(PK, PK_PATH, PK)
    mock = dbus.Interface(system_bus.connection().get_object(PK, PK_PATH), MOCK_IFACE)
    mock.AddMethod(PK, "CreateTransaction", "", "o", "ret = dbus.ObjectPath('/org/freedesktop/PackageKit/T/1')")
    assert check(build_dir, system_bus) == [(CHECK_FAILED, PROBLEM, ["OK"])]


def test_without_packagekit_updates_come_from_the_package_manager(system_bus, build_dir):
    assert check(build_dir, system_bus) == [(
        "Updates come from your system\u2019s package manager",
        "Update roduvera the way you installed it: with your distribution\u2019s software updater or package "
        "manager.", ["OK"])]
