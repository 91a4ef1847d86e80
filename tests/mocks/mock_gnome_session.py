'''dbusmock template: GNOME's session manager (org.gnome.SessionManager) as far as applications
inhibit through it: Inhibit(application id, toplevel window, reason, flags) hands out a cookie,
Uninhibit takes it back (an unknown cookie is passed over). Its own GetInhibitors lists object
paths; the mock interface lists the inhibitions themselves, for the tests.

Controls on the mock interface:
  ListInhibitors() -> a(ususu)   the inhibitions held now: (cookie, application id, toplevel
                                 window, reason, flags)
'''

import dbus

from dbusmock import MOCK_IFACE

BUS_NAME = 'org.gnome.SessionManager'
MAIN_OBJ = '/org/gnome/SessionManager'
MAIN_IFACE = 'org.gnome.SessionManager'
SYSTEM_BUS = False

# The first cookie it hands out; each later one is the next number.
FIRST_COOKIE = 1001


def load(mock, _parameters):
    mock.next_cookie = FIRST_COOKIE
    mock.inhibitions = {}


@dbus.service.method(MAIN_IFACE, in_signature='susu', out_signature='u')
def Inhibit(self, application, toplevel, reason, flags):
    cookie = self.next_cookie
    self.next_cookie += 1
    self.inhibitions[cookie] = (str(application), int(toplevel), str(reason), int(flags))
    return dbus.UInt32(cookie)


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='')
def Uninhibit(self, cookie):
    self.inhibitions.pop(int(cookie), None)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(ususu)')
def ListInhibitors(self):
    return dbus.Array([(dbus.UInt32(cookie), application, dbus.UInt32(toplevel), reason, dbus.UInt32(flags))
                       for cookie, (application, toplevel, reason, flags) in self.inhibitions.items()],
                      signature='(ususu)')
