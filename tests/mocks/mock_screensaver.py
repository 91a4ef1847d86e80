'''dbusmock template: the session's org.freedesktop.ScreenSaver as KDE's and Xfce's screen savers
offer it to applications: Inhibit hands out a cookie for (application, reason), UnInhibit takes
it back (an unknown cookie is passed over). The service itself lists nothing; the mock
interface does, for the sandbox's status and the tests.

Parameters:
  first_cookie: the first cookie handed out (default 1); each later one is the next number

Controls on the mock interface:
  ListInhibitors() -> a(uss)   the inhibitions held now: (cookie, application, reason)
'''

import dbus

from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.ScreenSaver'
MAIN_OBJ = '/org/freedesktop/ScreenSaver'
MAIN_IFACE = 'org.freedesktop.ScreenSaver'
SYSTEM_BUS = False


def load(mock, parameters):
    mock.next_cookie = int(parameters.get('first_cookie', 1))
    mock.inhibitions = {}


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='u')
def Inhibit(self, application, reason):
    cookie = self.next_cookie
    self.next_cookie += 1
    self.inhibitions[cookie] = (str(application), str(reason))
    return dbus.UInt32(cookie)


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='')
def UnInhibit(self, cookie):
    self.inhibitions.pop(int(cookie), None)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(uss)')
def ListInhibitors(self):
    return dbus.Array([(dbus.UInt32(cookie), application, reason)
                       for cookie, (application, reason) in self.inhibitions.items()], signature='(uss)')
