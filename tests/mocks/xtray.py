"""Whether an X screen has a system tray: an application finds the tray by the owner of the
tray selection, which a tray host takes after mapping its window."""

import ctypes
import time


def _x11():
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XGetSelectionOwner.restype = ctypes.c_ulong
    x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x11


def tray_selection_owned(display):
    x11 = _x11()
    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        return False
    try:
        return x11.XGetSelectionOwner(connection, x11.XInternAtom(connection, b"_NET_SYSTEM_TRAY_S0", 0)) != 0
    finally:
        x11.XCloseDisplay(connection)


def wait_for_tray(display, timeout=10.0):
    """True once the screen's tray selection has an owner, False after timeout seconds."""
    deadline = time.monotonic() + timeout
    while not tray_selection_owned(display):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True
