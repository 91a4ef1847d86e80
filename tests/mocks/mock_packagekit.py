'''PackageKit 1.2 (Debian 12's packagekitd with its apt backend) as roduvera's updater uses it,
for the sandbox and for what the real daemon cannot be made to do in a test: CreateTransaction on the daemon, and on
each transaction SetHints, Resolve, RefreshCache, GetUpdates and UpdatePackages. As the real
daemon does, a transaction method returns at once and the answer follows as signals: Package
for each package, ErrorCode when it fails, then Finished (exit 1 success, 2 failed) and
Destroy. tests/system holds its answers beside packagekitd's, call for call.

What it does as packagekitd does:
- package ids as the apt backend words them: installed "roduvera;2.1.0-1;amd64;manual:local",
  on offer "roduvera;2.1.1-1;amd64;local";
- GetUpdates' info carries the update's severity in its upper 16 bits (normal: 5 | 5 << 16);
- UpdatePackages asks the administrator (the polkit agent) only in a transaction hinted
  "interactive=true"; without the hint a user's update fails with NotAuthorized at once. It
  finishes with success, installing nothing, when the version asked for is no longer on offer.

Parameters:
  installed: [package id]   installed now
  updates:   [package id]   updates the package sources offer
  administrator: "right"    what the administrator types when asked: "right" (default) or
                            "wrong" (then NotAuthorized, as a refused password is)

Controls on the mock interface:
  SetPackages(installed as, updates as)
  SetError(method s, code u)    that transaction method fails with PackageKit's error code;
                                method "" heals it
  GetTransactionCalls() -> as   the transaction calls so far, as "Method arg ..."
'''

import dbus
from gi.repository import GLib

from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.freedesktop.PackageKit'
MAIN_OBJ = '/org/freedesktop/PackageKit'
MAIN_IFACE = 'org.freedesktop.PackageKit'
SYSTEM_BUS = True
TX_IFACE = 'org.freedesktop.PackageKit.Transaction'

# PackageKit's enumerations, as far as they are used here.
FILTER_INSTALLED = 1 << 2
INFO_INSTALLED, INFO_AVAILABLE, INFO_NORMAL, INFO_UPDATING, INFO_FINISHED = 1, 2, 5, 11, 18
EXIT_SUCCESS, EXIT_FAILED = 1, 2
ERROR_PACKAGE_NOT_FOUND, ERROR_NOT_AUTHORIZED = 8, 48


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, {
        'VersionMajor': dbus.UInt32(1),
        'VersionMinor': dbus.UInt32(2),
        'VersionMicro': dbus.UInt32(6),
        'BackendName': 'apt',
        'Locked': False,
        'NetworkState': dbus.UInt32(2),
    })
    mock.installed = [str(i) for i in parameters.get('installed', [])]
    mock.updates = [str(i) for i in parameters.get('updates', [])]
    mock.administrator = parameters.get('administrator', 'right')
    mock.error = None
    mock.transactions = 0
    mock.tx_calls = []
    mock.pk_run = lambda tx, method, args: _run(mock, tx, method, args)


def _name(package_id):
    return package_id.split(';')[0]


def _answer(mock, tx, method, args):
    """The (info, package id) pairs a method reports, or the error code it fails with."""
    if method == 'Resolve':
        flt, names = int(args[0]), [str(n) for n in args[1]]
        found = [(INFO_INSTALLED, i) for i in mock.installed if _name(i) in names]
        if not flt & FILTER_INSTALLED:
            found += [(INFO_AVAILABLE, i) for i in mock.updates if _name(i) in names]
        return found
    if method == 'RefreshCache':
        return []
    if method == 'GetUpdates':
        return [(INFO_NORMAL | INFO_NORMAL << 16, i) for i in mock.updates]
    # UpdatePackages: the administrator's permission first; a package nobody knows is not found,
    # a version no longer on offer is passed over, with success; an offered update replaces the
    # installed version.
    if 'interactive=true' not in tx.pk_hints or mock.administrator != 'right':
        return ERROR_NOT_AUTHORIZED
    ids = [str(i) for i in args[1]]
    known = {_name(p) for p in mock.installed + mock.updates}
    if any(_name(i) not in known for i in ids):
        return ERROR_PACKAGE_NOT_FOUND
    done = []
    for i in (i for i in ids if i in mock.updates):
        mock.updates.remove(i)
        mock.installed = [p for p in mock.installed if _name(p) != _name(i)]
        name, version, arch, origin = i.split(';')
        mock.installed.append(f'{name};{version};{arch};manual:{origin}')
        done += [(INFO_UPDATING, i), (INFO_FINISHED, i)]
    return done


def _run(mock, tx, method, args):
    if method == 'SetHints':
        tx.pk_hints |= {str(h) for h in args[0]}
        return
    mock.tx_calls.append(' '.join([method] + [_show(a) for a in args]))

    def answer():
        if mock.error is not None and mock.error[0] == method:
            result = mock.error[1]
        else:
            result = _answer(mock, tx, method, args)
        if isinstance(result, int):
            tx.EmitSignal(TX_IFACE, 'ErrorCode', 'us', [dbus.UInt32(result), 'details for the logs'])
            tx.EmitSignal(TX_IFACE, 'Finished', 'uu', [dbus.UInt32(EXIT_FAILED), dbus.UInt32(20)])
        else:
            for info, package_id in result:
                tx.EmitSignal(TX_IFACE, 'Package', 'uss', [dbus.UInt32(info), package_id, 'Keeps a laptop awake'])
            tx.EmitSignal(TX_IFACE, 'Finished', 'uu', [dbus.UInt32(EXIT_SUCCESS), dbus.UInt32(20)])
        tx.EmitSignal(TX_IFACE, 'Destroy', '', [])
        return False

    GLib.timeout_add(10, answer)


def _show(arg):
    if isinstance(arg, (list, dbus.Array)):
        return ','.join(str(a) for a in arg)
    return str(arg)


def _tx_method(name):
    return f"objects['{MAIN_OBJ}'].pk_run(self, '{name}', args)"


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='o')
def CreateTransaction(self):
    self.transactions += 1
    path = f'{MAIN_OBJ}/Transaction/{self.transactions}'
    self.AddObject(path, TX_IFACE, {'Role': dbus.UInt32(0), 'Status': dbus.UInt32(1),
                                    'Percentage': dbus.UInt32(101)}, [
        ('SetHints', 'as', '', _tx_method('SetHints')),
        ('Resolve', 'tas', '', _tx_method('Resolve')),
        ('RefreshCache', 'b', '', _tx_method('RefreshCache')),
        ('GetUpdates', 't', '', _tx_method('GetUpdates')),
        ('UpdatePackages', 'tas', '', _tx_method('UpdatePackages')),
    ])
    mockobject.objects[path].pk_hints = set()
    return dbus.ObjectPath(path)


@dbus.service.method(MOCK_IFACE, in_signature='asas', out_signature='')
def SetPackages(self, installed, updates):
    self.installed = [str(i) for i in installed]
    self.updates = [str(i) for i in updates]


@dbus.service.method(MOCK_IFACE, in_signature='su', out_signature='')
def SetError(self, method, code):
    self.error = (str(method), int(code)) if method else None


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def GetTransactionCalls(self):
    return self.tx_calls
