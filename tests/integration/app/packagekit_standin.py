'''PackageKit 1.2 as roduvera's updater uses it: CreateTransaction on the daemon, and on each
transaction Resolve, GetUpdates and UpdatePackages. As the real daemon does, a transaction
method returns at once and the answer follows as signals: Package for each package, ErrorCode
when it fails, then Finished (exit 1 success, 2 failed) and Destroy.

Parameters:
  installed: [package id]   installed now, e.g. "roduvera;2.1.0;amd64;installed:debian"
  updates:   [package id]   updates the package sources offer, e.g. "roduvera;2.2.0;amd64;debian"

Controls on the mock interface:
  SetPackages(installed as, updates as)
  SetError(method s, code u)    that transaction method fails with PackageKit's error code;
                                method "" heals it
  GetTransactionCalls() -> as   the transaction calls so far, as "Method arg ..."
'''

import dbus
from gi.repository import GLib

from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.PackageKit'
MAIN_OBJ = '/org/freedesktop/PackageKit'
MAIN_IFACE = 'org.freedesktop.PackageKit'
SYSTEM_BUS = True
TX_IFACE = 'org.freedesktop.PackageKit.Transaction'

# PackageKit's enumerations, as far as they are used here.
FILTER_INSTALLED = 1 << 2
INFO_INSTALLED, INFO_AVAILABLE, INFO_NORMAL, INFO_UPDATING, INFO_FINISHED = 1, 2, 5, 11, 18
EXIT_SUCCESS, EXIT_FAILED = 1, 2
ERROR_PACKAGE_NOT_FOUND = 8


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, {
        'VersionMajor': dbus.UInt32(1),
        'VersionMinor': dbus.UInt32(2),
        'VersionMicro': dbus.UInt32(6),
        'BackendName': 'aptcc',
        'Locked': False,
        'NetworkState': dbus.UInt32(2),
    })
    mock.installed = [str(i) for i in parameters.get('installed', [])]
    mock.updates = [str(i) for i in parameters.get('updates', [])]
    mock.error = None
    mock.transactions = 0
    mock.tx_calls = []
    mock.pk_run = lambda tx, method, args: _run(mock, tx, method, args)


def _name(package_id):
    return package_id.split(';')[0]


def _answer(mock, method, args):
    """The (info, package id) pairs a method reports, or the error code it fails with."""
    if method == 'Resolve':
        flt, names = int(args[0]), [str(n) for n in args[1]]
        found = [(INFO_INSTALLED, i) for i in mock.installed if _name(i) in names]
        if not flt & FILTER_INSTALLED:
            found += [(INFO_AVAILABLE, i) for i in mock.updates if _name(i) in names]
        return found
    if method == 'GetUpdates':
        return [(INFO_NORMAL, i) for i in mock.updates]
    # UpdatePackages: each id must be an offered update; it replaces the installed version.
    ids = [str(i) for i in args[1]]
    if any(i not in mock.updates for i in ids):
        return ERROR_PACKAGE_NOT_FOUND
    done = []
    for i in ids:
        mock.updates.remove(i)
        mock.installed = [p for p in mock.installed if _name(p) != _name(i)]
        name, version, arch, origin = i.split(';')
        mock.installed.append(f'{name};{version};{arch};installed:{origin}')
        done += [(INFO_UPDATING, i), (INFO_FINISHED, i)]
    return done


def _run(mock, tx, method, args):
    mock.tx_calls.append(' '.join([method] + [_show(a) for a in args]))

    def answer():
        if mock.error is not None and mock.error[0] == method:
            result = mock.error[1]
        else:
            result = _answer(mock, method, args)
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
        ('Resolve', 'tas', '', _tx_method('Resolve')),
        ('GetUpdates', 't', '', _tx_method('GetUpdates')),
        ('UpdatePackages', 'tas', '', _tx_method('UpdatePackages')),
    ])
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
