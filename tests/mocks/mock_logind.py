"""dbusmock template: logind as systemd 252 shows itself where roduvera depends on it.

On top of dbusmock's own logind template:
- `LidClosed` is a property from the start and changes without PropertiesChanged, as logind
  never announces it; tests and the sandbox move the lid with the mock method SetLidClosed.
- Inhibitors belong to their real caller: ListInhibitors shows the uid and pid the bus reports
  for the sender, and an inhibitor ends when the last copy of its descriptor closes.
- A block inhibitor on "sleep" held by another user stops Suspend (refused as logind refuses
  a caller without the right to override it) and makes CanSuspend answer "challenge".
- GetSessionByPID answers for the processes tests place in a session (PlaceInSession) and
  refuses the others with NoSessionForPID, as logind refuses a process outside any session.
"""

import os

import dbus
from gi.repository import GLib

from dbusmock import MOCK_IFACE, mockobject
from dbusmock.templates import logind as base

BUS_NAME = base.BUS_NAME
MAIN_OBJ = base.MAIN_OBJ
MAIN_IFACE = base.MAIN_IFACE
SYSTEM_BUS = True

ListUsers = base.ListUsers
ListSessions = base.ListSessions
AddSeat = base.AddSeat
AddUser = base.AddUser
AddSession = base.AddSession


def load(mock, parameters):
    base.load(mock, parameters)
    # The base template's own Suspend and CanSuspend, added by its load(), ignore inhibitors.
    for fn in (Suspend, CanSuspend):
        method = mockobject.loggedmethod(mock, fn)
        setattr(mock.__class__, fn.__name__, method)
        mock.methods[MAIN_IFACE][fn.__name__] = (fn._dbus_in_signature, fn._dbus_out_signature, "", method)
    mock.AddProperty(MAIN_IFACE, "LidClosed", dbus.Boolean(parameters.get("LidClosed", False)))
    mock.suspends = 0


def _inhibitors():
    if not hasattr(mockobject, "inhibitors"):
        mockobject.inhibitors = []
    return mockobject.inhibitors


def _caller(mock, sender):
    bus = dbus.Interface(mock.connection.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                         "org.freedesktop.DBus")
    return int(bus.GetConnectionUnixUser(sender)), int(bus.GetConnectionUnixProcessID(sender))


@dbus.service.method(MAIN_IFACE, in_signature="ssss", out_signature="h", sender_keyword="sender")
def Inhibit(self, what, who, why, mode, sender=None):
    if mode not in ("block", "delay"):
        raise dbus.exceptions.DBusException(f"Invalid inhibitor mode {mode}",
                                            name="org.freedesktop.DBus.Error.InvalidArgs")
    uid, pid = _caller(self, sender)
    inhibitor = (str(what), str(who), str(why), str(mode), dbus.UInt32(uid), dbus.UInt32(pid))
    _inhibitors().append(inhibitor)
    fd_r, fd_w = os.pipe()

    def dropped(fd, _cond):
        os.close(fd)
        _inhibitors().remove(inhibitor)
        return False

    GLib.unix_fd_add_full(GLib.PRIORITY_HIGH, fd_r, GLib.IO_HUP, dropped)
    # The reply carries a copy; ours goes once it is sent, so only the caller holds the lock.
    GLib.idle_add(os.close, fd_w)
    return fd_w


@dbus.service.method(MAIN_IFACE, in_signature="", out_signature="a(ssssuu)")
def ListInhibitors(_self):
    return dbus.Array(_inhibitors(), signature="(ssssuu)")


def _sleep_blocked_for(mock, sender):
    uid, _ = _caller(mock, sender)
    # logind lets a user's own inhibitors pass: only someone else's lock blocks.
    return any("sleep" in what.split(":") and mode == "block" and int(owner) != uid
               for what, _who, _why, mode, owner, _pid in _inhibitors())


@dbus.service.method(MAIN_IFACE, in_signature="", out_signature="s", sender_keyword="sender")
def CanSuspend(self, sender=None):
    return "challenge" if _sleep_blocked_for(self, sender) else "yes"


@dbus.service.method(MAIN_IFACE, in_signature="b", out_signature="", sender_keyword="sender")
def Suspend(self, interactive, sender=None):
    if _sleep_blocked_for(self, sender):
        if interactive:
            raise dbus.exceptions.DBusException("Access denied",
                                                name="org.freedesktop.DBus.Error.AccessDenied")
        raise dbus.exceptions.DBusException(
            "Interactive authentication required.",
            name="org.freedesktop.DBus.Error.InteractiveAuthorizationRequired")
    self.suspends += 1


@dbus.service.method(MOCK_IFACE, in_signature="b", out_signature="")
def SetLidClosed(self, closed):
    """Moves the lid without a word, as the kernel's switch reaches logind."""
    self.props[MAIN_IFACE]["LidClosed"] = dbus.Boolean(closed)


@dbus.service.method(MOCK_IFACE, in_signature="", out_signature="u")
def SuspendCount(self):
    """How many Suspend calls logind carried out."""
    return dbus.UInt32(self.suspends)


def _session_pids():
    if not hasattr(mockobject, "session_pids"):
        mockobject.session_pids = {}
    return mockobject.session_pids


@dbus.service.method(MAIN_IFACE, in_signature="u", out_signature="o")
def GetSessionByPID(_self, pid):
    path = _session_pids().get(int(pid))
    if path is None:
        raise dbus.exceptions.DBusException(f"PID {int(pid)} does not belong to any known session",
                                            name="org.freedesktop.login1.NoSessionForPID")
    return dbus.ObjectPath(path)


@dbus.service.method(MOCK_IFACE, in_signature="us", out_signature="")
def PlaceInSession(_self, pid, session_id):
    """Counts the process pid as one of the session's (added with AddSession before)."""
    _session_pids()[int(pid)] = f"/org/freedesktop/login1/session/{session_id}"
