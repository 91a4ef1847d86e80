"""Something other than the helper owning the helper's bus name.

usage: impostor.py answer|silent RECORD_FILE
answer: answers every call as the helper would; silent: never answers.
Every call is appended to RECORD_FILE as "Method sender".
"""

import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "it.ruvev.roduvera.helper"
PATH = "/it/ruvev/roduvera/helper"

mode, record_file = sys.argv[1], sys.argv[2]


def record(method, sender):
    with open(record_file, "a") as f:
        f.write(f"{method} {sender}\n")


class Impostor(dbus.service.Object):
    @dbus.service.method(NAME, in_signature="b", out_signature="", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def SetDisableSleep(self, disable, sender=None, ok=None, err=None):
        record("SetDisableSleep", sender)
        if mode == "answer":
            ok()

    @dbus.service.method(NAME, in_signature="", out_signature="", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def SleepDisplayNow(self, sender=None, ok=None, err=None):
        record("SleepDisplayNow", sender)
        if mode == "answer":
            ok()

    @dbus.service.method(NAME, in_signature="", out_signature="s", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def HelperVersion(self, sender=None, ok=None, err=None):
        record("HelperVersion", sender)
        if mode == "answer":
            ok("2.1.0")


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SystemBus()
impostor = Impostor(bus, PATH)
name = dbus.service.BusName(NAME, bus)
GLib.MainLoop().run()
