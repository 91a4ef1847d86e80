"""A fake root of the test run's own.

The test build's programs read and write one fake root whose path is compiled in (the build
tree's `fakeroot`). Each test run (one pytest process) gets an empty directory of its own mounted
over that path in a mount namespace of its own, which every program the run starts inherits; so
suites run side by side without seeing one another's sysfs tree or run directory. As root the
mount namespace alone is enough; a normal user gets it inside a user namespace that maps the
user to itself, so owners and peer credentials stay what the programs expect.

Where the kernel or a container refuses namespaces, the run takes an exclusive lock on the
shared root instead and runs after the others."""

import contextlib
import ctypes
import fcntl
import os
import pathlib
import shutil
import tempfile

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 0x40000
MNT_DETACH = 2


def _libc():
    return ctypes.CDLL(None, use_errno=True)


def _check(result, what):
    if result != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"{what}: {os.strerror(err)}")


def _enter_namespaces(libc):
    uid, gid = os.getuid(), os.getgid()
    if uid == 0:
        _check(libc.unshare(CLONE_NEWNS), "unshare(CLONE_NEWNS)")
        return
    _check(libc.unshare(CLONE_NEWUSER | CLONE_NEWNS), "unshare(CLONE_NEWUSER|CLONE_NEWNS)")
    try:
        pathlib.Path("/proc/self/setgroups").write_text("deny")
        pathlib.Path("/proc/self/uid_map").write_text(f"{uid} {uid} 1")
        pathlib.Path("/proc/self/gid_map").write_text(f"{gid} {gid} 1")
    except OSError as e:
        # Inside a namespace without the user's own identity nothing would run as it should.
        raise RuntimeError(f"cannot map the user into the new user namespace: {e}") from e


class PrivateRoot:
    """Holds the run's own fake root (or, failing namespaces, the lock on the shared one)."""

    def __init__(self, build_dir):
        self.target = pathlib.Path(build_dir) / "fakeroot"
        self.target.mkdir(parents=True, exist_ok=True)
        self._dir = None
        self._lock = None
        libc = _libc()
        try:
            _enter_namespaces(libc)
            # Nothing mounted here may show outside, nor anything from outside arrive here.
            _check(libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None), "mount --make-rprivate /")
            self._dir = tempfile.TemporaryDirectory(prefix="roduvera-root-")
            _check(libc.mount(self._dir.name.encode(), str(self.target).encode(), None, MS_BIND, None),
                   "mount --bind")
            self.private = True
        except OSError as e:
            if self._dir:
                self._dir.cleanup()
                self._dir = None
            self.reason = str(e)
            self._lock = open(pathlib.Path(build_dir) / "fakeroot.lock", "w")
            fcntl.flock(self._lock, fcntl.LOCK_EX)
            self.private = False

    @contextlib.contextmanager
    def own_copy(self, folder, names):
        """folder, for this run alone while the block lasts, as a copy holding the named files of
        it: a test may replace them without a run beside it meeting the replacement. A run
        without a namespace of its own holds the lock every other run waits for, so there the
        folder itself serves."""
        if not self.private:
            yield
            return
        folder = pathlib.Path(folder)
        with tempfile.TemporaryDirectory(prefix="roduvera-own-") as copy:
            for name in names:
                shutil.copy2(folder / name, pathlib.Path(copy) / name)
            libc = _libc()
            _check(libc.mount(copy.encode(), str(folder).encode(), None, MS_BIND, None), "mount --bind")
            try:
                yield
            finally:
                _check(libc.umount2(str(folder).encode(), MNT_DETACH), "umount")

    def close(self):
        if self._dir:
            self._dir.cleanup()
        if self._lock:
            self._lock.close()
