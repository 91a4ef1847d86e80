"""The updater against the PackageKit stand-in on a private system bus: what the dialog says
and offers for an installed package with and without an update, for a copy not installed as a
package, when PackageKit fails (always in plain sentences) and without PackageKit; and the
installation of an update."""

import os
import pathlib
import subprocess

import dbus
import pytest

HERE = pathlib.Path(__file__).resolve().parent
MOCK_IFACE = "org.freedesktop.DBus.Mock"
PK = "org.freedesktop.PackageKit"
PK_PATH = "/org/freedesktop/PackageKit"

# PackageKit's filter bit fields: 1 << PK_FILTER_ENUM_NONE (1), 1 << PK_FILTER_ENUM_INSTALLED (2);
# transaction flag 1 << PK_TRANSACTION_FLAG_ENUM_ONLY_TRUSTED (1).
FILTER_NONE = 1 << 1
FILTER_INSTALLED = 1 << 2
ONLY_TRUSTED = 1 << 1

INSTALLED = "roduvera;2.1.0;amd64;installed:debian"
UPDATE = "roduvera;2.2.0;amd64;debian"
CHECK_FAILED = "Couldn\u2019t check for updates"
PROBLEM = ("The system\u2019s package manager ran into a problem. Try again later, or use your "
           "distribution\u2019s software updater.")


class PackageKit:
    def __init__(self, system_mocks, system_bus, installed=(), updates=()):
        system_mocks.spawn_template(str(HERE / "packagekit_standin.py"),
                                    {"installed": list(installed), "updates": list(updates)}, bus_name=PK)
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


CASES = [
    ("up to date", [INSTALLED], ["bash;5.2.15;amd64;debian"],
     "roduvera is up to date", "Version 2.1.0 is the newest your package sources offer.", ["OK"]),
    ("update available", [INSTALLED], [UPDATE, "roduvera-extras;9.0;all;debian"],
     "A new version of roduvera is available", "Version 2.2.0 is ready to install (you have 2.1.0).",
     ["Install Update", "Not Now"]),
    ("not a package", [], [UPDATE],
     "Updates come from where you got roduvera",
     "This copy of roduvera wasn\u2019t installed by the system\u2019s package manager, so it can\u2019t look for "
     "updates here.", ["OK"]),
]


@pytest.mark.parametrize("name,installed,updates,text,informative,buttons", CASES, ids=[c[0] for c in CASES])
def test_the_dialog_tells_what_packagekit_knows(packagekit, build_dir, system_bus, name, installed, updates,
                                                text, informative, buttons):
    pk = packagekit(installed, updates)
    assert check(build_dir, system_bus) == [(text, informative, buttons)]
    expected = [f"Resolve {FILTER_INSTALLED} roduvera"]
    if installed:
        expected.append(f"GetUpdates {FILTER_NONE}")
    assert pk.calls() == expected


def test_installing_the_update_goes_through_packagekit(packagekit, build_dir, system_bus):
    pk = packagekit([INSTALLED], [UPDATE])
    steps = check(build_dir, system_bus, "install", shots="updater-install")
    assert steps[-1] == ("roduvera was updated",
                         "Version 2.2.0 is installed. Quit roduvera and open it again to start using it.", ["OK"])
    assert pk.calls()[-1] == f"UpdatePackages {ONLY_TRUSTED} {UPDATE}"
    # The package is now the new version: a second check finds it up to date.
    assert check(build_dir, system_bus)[-1][:2] == (
        "roduvera is up to date", "Version 2.2.0 is the newest your package sources offer.")


# PackageKit's error codes: 2 no network, 26 cannot get lock, 13 dependency resolution failed.
FAILURES = [
    ("offline", "GetUpdates", 2, CHECK_FAILED,
     "Your package sources couldn\u2019t be reached. Check that you\u2019re online, then try again."),
    ("busy", "Resolve", 26, CHECK_FAILED,
     "Another program is installing or updating software right now. Try again when it has finished."),
    ("anything else", "GetUpdates", 13, CHECK_FAILED, PROBLEM),
    ("install refused", "UpdatePackages", 48, "Couldn\u2019t install the update",
     "Installing updates needs an administrator\u2019s permission, which wasn\u2019t given."),
]


@pytest.mark.parametrize("name,method,code,text,informative", FAILURES, ids=[f[0] for f in FAILURES])
def test_packagekit_failures_are_told_in_plain_sentences(packagekit, build_dir, system_bus, name, method, code,
                                                          text, informative):
    pk = packagekit([INSTALLED], [UPDATE])
    pk.mock.SetError(method, dbus.UInt32(code))
    steps = check(build_dir, system_bus, "install")
    assert steps[-1] == (text, informative, ["OK"])
    assert all("details for the logs" not in s[1] for s in steps), "PackageKit's own text is not shown"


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
