"""Opens of the files in folders, seen through inotify (the standard library has no binding, so
ctypes calls libc): whether a program reads a file, and how often."""

import ctypes
import ctypes.util
import os
import select
import struct

IN_OPEN = 0x00000020
IN_NONBLOCK = 0o4000
IN_CLOEXEC = 0o2000000
_EVENT = struct.Struct("iIII")  # wd, mask, cookie, len; the name follows

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)


class OpenWatch:
    """Every open in the folders given to watch() from then on, as (folder, name) pairs; the name
    is "" for the folder itself. inotify folds an event into an identical one not yet read, so a
    count of opens is a lower bound unless read between them."""

    def __init__(self):
        self.fd = _libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        self.folders = {}

    def watch(self, folder):
        wd = _libc.inotify_add_watch(self.fd, os.fsencode(str(folder)), IN_OPEN)
        if wd < 0:
            raise OSError(ctypes.get_errno(), f"inotify_add_watch {folder}")
        self.folders[wd] = str(folder)

    def opened(self, timeout=0.0):
        """The opens that arrive within timeout seconds (those already there at once)."""
        found = []
        if not select.select([self.fd], [], [], timeout)[0]:
            return found
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return found
            offset = 0
            while offset < len(data):
                wd, _mask, _cookie, length = _EVENT.unpack_from(data, offset)
                name = data[offset + _EVENT.size:offset + _EVENT.size + length].rstrip(b"\0")
                found.append((self.folders.get(wd, "?"), os.fsdecode(name)))
                offset += _EVENT.size + length

    def close(self):
        os.close(self.fd)

    def __enter__(self):
        return self

    def __exit__(self, *_exc):
        self.close()
