'''systemd with unit files: the dbusmock systemd template, plus the unit-file calls the
helper's registration makes (GetUnitFileState, UnmaskUnitFiles, MaskUnitFiles, Reload) and a
StopUnit that knows unit files.

Parameters:
  unit_files: {name: state}   unit files that exist, with their state when not masked
  masked:     {name: "masked" | "masked-runtime"}
  interactive_only: true   polkit says "auth_admin" to the caller, as to a desktop user: the
                           calls that change units are refused with
                           InteractiveAuthorizationRequired unless the call allows interactive
                           authorization (systemd then lets polkit ask the session's agent,
                           here taken as answered yes). Like systemd, StopUnit (a job) lets
                           polkit ask whether or not the call allows it.

Controls on the mock interface:
  AddMockUnit(name)                 a loaded unit with a static unit file
  SetUnitFile(name, state)          state "" removes the file
  SetMasked(name, kind)             kind "" unmasks
  SetFailure(method, error, text)   method fails with that D-Bus error; error "" heals it
  SetInteractiveOnly(on)            as the parameter interactive_only, from now on
  GetUnitCalls() -> as              the calls made so far, as "Method arg ..."
  GetPrompts() -> as                the calls for which polkit would have asked the agent
'''

import dbus

from dbusmock import MOCK_IFACE
from dbusmock.templates import systemd as base
from dbusmock.templates.systemd import (BUS_NAME, MAIN_IFACE, MAIN_OBJ, SYSTEM_BUS,  # noqa: F401
                                        PATH_PREFIX, StartUnit, GetUnit)

CONFIG = '/etc/systemd/system/'


def load(mock, parameters):
    base.load(mock, parameters)
    mock.unit_files = dict(parameters.get('unit_files', {}))
    mock.masked = dict(parameters.get('masked', {}))
    mock.failures = {}
    mock.unit_calls = []
    mock.interactive_only = bool(parameters.get('interactive_only', False))
    mock.prompts = []


def _enter(mock, method, *args):
    mock.unit_calls.append(' '.join([method] + [str(a) for a in args]))
    if method in mock.failures:
        name, text = mock.failures[method]
        raise dbus.exceptions.DBusException(text, name=name)


def _authorize(mock, message, method, asks_anyway=False):
    if not mock.interactive_only:
        return
    if message.get_allow_interactive_authorization() or asks_anyway:
        mock.prompts.append(method)
        return
    raise dbus.exceptions.DBusException(
        'Interactive authentication required.',
        name='org.freedesktop.DBus.Error.InteractiveAuthorizationRequired')


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='s')
def GetUnitFileState(self, name):
    _enter(self, 'GetUnitFileState', name)
    name = str(name)
    if name in self.masked:
        return self.masked[name]
    if name in self.unit_files:
        return self.unit_files[name]
    raise dbus.exceptions.DBusException('No such file or directory',
                                        name='org.freedesktop.DBus.Error.FileNotFound')


@dbus.service.method(MAIN_IFACE, in_signature='asb', out_signature='a(sss)',
                     message_keyword='message')
def UnmaskUnitFiles(self, files, runtime, message):
    _enter(self, 'UnmaskUnitFiles', ','.join(files), bool(runtime))
    _authorize(self, message, 'UnmaskUnitFiles')
    changes = []
    for name in map(str, files):
        if self.masked.pop(name, None) is not None:
            changes.append(('unlink', CONFIG + name, ''))
    return dbus.Array(changes, signature='(sss)')


@dbus.service.method(MAIN_IFACE, in_signature='asbb', out_signature='a(sss)',
                     message_keyword='message')
def MaskUnitFiles(self, files, runtime, force, message):
    _enter(self, 'MaskUnitFiles', ','.join(files), bool(runtime), bool(force))
    _authorize(self, message, 'MaskUnitFiles')
    changes = []
    for name in map(str, files):
        self.masked[name] = 'masked-runtime' if runtime else 'masked'
        changes.append(('symlink', CONFIG + name, '/dev/null'))
    return dbus.Array(changes, signature='(sss)')


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='',
                     message_keyword='message')
def Reload(self, message):
    _enter(self, 'Reload')
    _authorize(self, message, 'Reload')


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o',
                     message_keyword='message')
def StopUnit(self, name, mode, message):
    _enter(self, 'StopUnit', name, mode)
    _authorize(self, message, 'StopUnit', asks_anyway=True)
    name = str(name)
    if name not in self.unit_files and name not in self.masked:
        raise dbus.exceptions.DBusException(f'Unit {name} not loaded.',
                                            name='org.freedesktop.systemd1.NoSuchUnit')
    job_id = self.next_job_id
    self.next_job_id += 1
    return dbus.ObjectPath(f'{PATH_PREFIX}/job/{job_id}')


@dbus.service.method(MOCK_IFACE, in_signature='s')
def AddMockUnit(self, name):
    '''A loaded unit, as the systemd template adds it; it has a (static) unit file.'''
    base.AddMockUnit(self, name)
    self.unit_files.setdefault(str(name), 'static')


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')
def SetUnitFile(self, name, state):
    if state:
        self.unit_files[str(name)] = str(state)
    else:
        self.unit_files.pop(str(name), None)


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')
def SetMasked(self, name, kind):
    if kind:
        self.masked[str(name)] = str(kind)
    else:
        self.masked.pop(str(name), None)


@dbus.service.method(MOCK_IFACE, in_signature='sss', out_signature='')
def SetFailure(self, method, error, text):
    if error:
        self.failures[str(method)] = (str(error), str(text))
    else:
        self.failures.pop(str(method), None)


@dbus.service.method(MOCK_IFACE, in_signature='b', out_signature='')
def SetInteractiveOnly(self, on):
    self.interactive_only = bool(on)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def GetPrompts(self):
    return dbus.Array(self.prompts, signature='s')


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def GetUnitCalls(self):
    return dbus.Array(self.unit_calls, signature='s')
