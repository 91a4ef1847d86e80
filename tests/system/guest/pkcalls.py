#!/usr/bin/python3
"""The PackageKit calls roduvera's updater makes, one transaction each, and what comes back of
what the updater reads: the method's reply (or its D-Bus error's name), each Package signal
(info, package id), ErrorCode (code) and Finished (exit). One line each, so that the answers
of the real packagekitd and of the project's stand-in can be compared line for line.

  pkcalls.py [--address ADDRESS] CALL…      (the system bus unless ADDRESS is given)

  resolve NAME     Resolve(installed, [NAME])
  refresh          RefreshCache(false)
  updates          GetUpdates(none)
  update ID        SetHints(["interactive=true"]), then UpdatePackages(only-trusted, [ID])
"""

import sys

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PK = "org.freedesktop.PackageKit"
TRANSACTION = "org.freedesktop.PackageKit.Transaction"
# Bit fields of PackageKit's enumerations, as roduvera sends them.
FILTER_NONE, FILTER_INSTALLED = 1 << 1, 1 << 2
ONLY_TRUSTED = 1 << 1
TIMEOUT_S = 300


def call(bus, method, args):
    """Runs one transaction; returns its lines."""
    path = dbus.Interface(bus.get_object(PK, "/org/freedesktop/PackageKit"), PK).CreateTransaction()
    lines = []
    loop = GLib.MainLoop()
    receivers = [
        bus.add_signal_receiver(lambda info, pid, _summary: lines.append(f"{method}: Package {int(info)} {pid}"),
                                "Package", TRANSACTION, PK, path),
        bus.add_signal_receiver(lambda code, _details: lines.append(f"{method}: ErrorCode {int(code)}"),
                                "ErrorCode", TRANSACTION, PK, path),
        bus.add_signal_receiver(lambda exit, _runtime: (lines.append(f"{method}: Finished {int(exit)}"),
                                                        loop.quit()),
                                "Finished", TRANSACTION, PK, path),
    ]

    def replied(*_):
        lines.append(f"{method}: reply")

    def refused(error):
        lines.append(f"{method}: error {error.get_dbus_name()}")
        loop.quit()

    tx = dbus.Interface(bus.get_object(PK, path), TRANSACTION)
    if method == "UpdatePackages":
        # As the updater does: someone is there to type the administrator's password.
        tx.SetHints(["interactive=true"])
    getattr(tx, method)(*args, reply_handler=replied, error_handler=refused, timeout=TIMEOUT_S)
    GLib.timeout_add_seconds(TIMEOUT_S, loop.quit)
    loop.run()
    for r in receivers:
        r.remove()
    return lines


def main(argv):
    DBusGMainLoop(set_as_default=True)
    if argv[:1] == ["--address"]:
        bus = dbus.bus.BusConnection(argv[1])
        argv = argv[2:]
    else:
        bus = dbus.SystemBus()
    calls = {
        "resolve": lambda name: ("Resolve", [dbus.UInt64(FILTER_INSTALLED), [name]]),
        "refresh": lambda: ("RefreshCache", [False]),
        "updates": lambda: ("GetUpdates", [dbus.UInt64(FILTER_NONE)]),
        "update": lambda package_id: ("UpdatePackages", [dbus.UInt64(ONLY_TRUSTED), [package_id]]),
    }
    while argv:
        what = argv.pop(0)
        wants = calls[what].__code__.co_argcount
        args, argv = argv[:wants], argv[wants:]
        for line in call(bus, *calls[what](*args)):
            print(line, flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
