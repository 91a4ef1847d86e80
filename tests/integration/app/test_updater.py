"""The updater against a PackageKit stand-in on a private system bus: what the dialog says for
an installed package with and without an update, for a copy not installed as a package, for a
PackageKit error and without PackageKit."""

import os
import subprocess

import dbus
import pytest

MOCK_IFACE = "org.freedesktop.DBus.Mock"
PK = "org.freedesktop.PackageKit"
PK_PATH = "/org/freedesktop/PackageKit"
TX = "org.freedesktop.PackageKit.Transaction"

# PackageKit's filter bit fields: 1 << PK_FILTER_ENUM_NONE (1), 1 << PK_FILTER_ENUM_INSTALLED (2).
FILTER_NONE = 1 << 1
FILTER_INSTALLED = 1 << 2


def emit_packages(ids):
    """Method code emitting one Package signal per id, then Finished."""
    code = "".join(f"self.EmitSignal('{TX}', 'Package', 'uss', [dbus.UInt32(1), '{i}', 'summary']); "
                   for i in ids)
    return code + f"self.EmitSignal('{TX}', 'Finished', 'uu', [dbus.UInt32(1), dbus.UInt32(3)])"


def emit_error(text):
    return (f"self.EmitSignal('{TX}', 'ErrorCode', 'us', [dbus.UInt32(13), '{text}']); "
            f"self.EmitSignal('{TX}', 'Finished', 'uu', [dbus.UInt32(3), dbus.UInt32(3)])")


@pytest.fixture
def packagekit(system_mocks, system_bus):
    system_mocks.spawn_object(PK, PK_PATH, PK)
    conn = system_bus.connection()
    mock = dbus.Interface(conn.get_object(PK, PK_PATH), MOCK_IFACE)
    mock.AddMethod(PK, "CreateTransaction", "", "o",
                   "self.n = getattr(self, 'n', 0) + 1; "
                   "ret = dbus.ObjectPath('/org/freedesktop/PackageKit/Transaction/%d' % self.n)")

    def offer(resolve, get_updates):
        for n in (1, 2):
            mock.AddObject(f"{PK_PATH}/Transaction/{n}", TX, {}, [
                ("Resolve", "tas", "", resolve),
                ("GetUpdates", "t", "", get_updates),
            ])
        return conn

    return offer


def check(build_dir, system_bus):
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=system_bus.address, QT_QPA_PLATFORM="offscreen",
               ASAN_OPTIONS="detect_leaks=0")
    out = subprocess.run([str(build_dir / "tests" / "integration" / "app" / "roduvera-updater-probe")],
                         env=env, capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stdout + out.stderr
    text, _, informative = out.stdout.rstrip("\n").partition("\t")
    return text, informative


def calls(conn, n):
    obj = dbus.Interface(conn.get_object(PK, f"{PK_PATH}/Transaction/{n}"), MOCK_IFACE)
    return [(str(c[1]), [a for a in c[2]]) for c in obj.GetCalls()]


CASES = [
    ("up to date", ["roduvera;2.1.0;amd64;installed:debian"], ["bash;5.2.15;amd64;debian"],
     "roduvera is up to date", "Version 2.1.0 is the newest your package sources offer."),
    ("update available", ["roduvera;2.1.0;amd64;installed:debian"],
     ["roduvera;2.2.0;amd64;debian", "roduvera-extras;9.0;all;debian"],
     "A new version of roduvera is available",
     "Version 2.2.0 is ready to install (you have 2.1.0). Install it with your system\u2019s software updater."),
    ("not a package", [], ["roduvera;2.2.0;amd64;debian"],
     "Updates come from where you got roduvera",
     "This copy of roduvera wasn\u2019t installed by the system\u2019s package manager, so it can\u2019t look for "
     "updates here."),
]


@pytest.mark.parametrize("name,installed,updates,text,informative", CASES, ids=[c[0] for c in CASES])
def test_the_dialog_tells_what_packagekit_knows(packagekit, build_dir, system_bus, name, installed, updates,
                                                text, informative):
    conn = packagekit(emit_packages(installed), emit_packages(updates))
    assert check(build_dir, system_bus) == (text, informative)
    resolve = calls(conn, 1)
    assert resolve == [("Resolve", [FILTER_INSTALLED, ["roduvera"]])]
    if installed:
        assert calls(conn, 2) == [("GetUpdates", [FILTER_NONE])]


def test_a_packagekit_error_is_shown_with_its_details(packagekit, build_dir, system_bus):
    packagekit(emit_packages(["roduvera;2.1.0;amd64;installed:debian"]), emit_error("Cannot reach the mirror"))
    assert check(build_dir, system_bus) == ("Couldn\u2019t check for updates", "Cannot reach the mirror")


def test_without_packagekit_updates_come_from_the_package_manager(system_bus, build_dir):
    assert check(build_dir, system_bus) == (
        "Updates come from your system\u2019s package manager",
        "Update roduvera the way you installed it: with your distribution\u2019s software updater or package "
        "manager.")
