"""The processes of a sandbox: each runs in a process group (a session) of its own, recorded in
the state file with the start time of its leader, so a stop ends the whole group, and never a
later process that was given the same number."""

import contextlib
import os
import pathlib
import signal
import subprocess

import privatebus

from sandboxing.base import STATE, STATE_FILE, save_state, wait_until


def process_stat(pid):
    """(state, process group, start time) of the process, None once it is gone."""
    try:
        text = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return fields[0], int(fields[2]), int(fields[19])


class Interruptions:
    """Ctrl-C, SIGTERM and SIGHUP during a start, raised once as KeyboardInterrupt; held back
    while a process is spawned and recorded, so that none runs unrecorded."""

    SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

    def __init__(self):
        self._holding = False
        self._pending = False
        for number in self.SIGNALS:
            signal.signal(number, self._arrived)

    def _arrived(self, _number, _frame):
        if self._holding:
            self._pending = True
        else:
            self.ignore()
            raise KeyboardInterrupt

    @contextlib.contextmanager
    def held(self):
        self._holding = True
        try:
            yield
        finally:
            self._holding = False
            if self._pending:
                self.ignore()
                raise KeyboardInterrupt

    def ignore(self):
        """From now on the start only stops what it started: no signal cuts that short."""
        for number in self.SIGNALS:
            signal.signal(number, signal.SIG_IGN)


class Launch:
    """The processes a start spawns, each written to the state file the moment it is spawned:
    wherever the start stops, every process it leaves is on record."""

    def __init__(self, state, interruptions):
        self.state = state
        self.interruptions = interruptions

    def popen(self, name, args, **options):
        """Starts args in a session of its own and records it under name."""
        with self.interruptions.held():
            proc = subprocess.Popen(args, start_new_session=True, **options)
            self.record(name, proc.pid)
        return proc

    def spawn(self, name, args, env, logname):
        with open(STATE / logname, "w") as log:
            return self.popen(name, args, env=env, stdout=log, stderr=subprocess.STDOUT).pid

    def bus(self, name, servicedir=None):
        """Starts the private bus standing in for name; returns its address."""
        with open(STATE / f"{name}-bus.log", "w") as log, self.interruptions.held():
            proc, address = privatebus.start(STATE, name, servicedir, log=log, detach=True)
            self.record(f"the {name} bus", proc.pid)
        return address

    def record(self, name, pid):
        stat = process_stat(pid)
        self.state["processes"].append({"name": name, "pid": pid, "started": stat and stat[2]})
        save_state(self.state)


def running(processes):
    """The recorded process groups that still have a process running (a zombie has ended, though
    its group lasts until its parent reaps it)."""
    present = []
    for process in processes:
        try:
            os.killpg(process["pid"], 0)
            present.append(process)
        except ProcessLookupError:
            pass
        except PermissionError:
            present.append(process)
    if not present:
        return []
    live = set()
    for entry in os.scandir("/proc"):
        stat = process_stat(entry.name) if entry.name.isdigit() else None
        if stat and stat[0] not in ("Z", "X"):
            live.add(stat[1])
    return [p for p in present if p["pid"] in live]


def still_ours(process):
    """Whether the group is the one the sandbox started: its leader, while it lives, started
    when recorded. (A group's number is given to a new process only once the group is empty.)"""
    stat = process_stat(process["pid"])
    return stat is None or process.get("started") in (None, stat[2])


def signal_groups(processes, number):
    for process in processes:
        try:
            os.killpg(process["pid"], number)
        except (ProcessLookupError, PermissionError):
            pass


def stop_processes(processes, grace=4.0):
    """Ends the recorded process groups, the last started first: SIGTERM, up to grace seconds
    for them to end, then SIGKILL for what is left. Returns those still running after that."""
    groups = [p for p in reversed(processes) if still_ours(p)]
    signal_groups(groups, signal.SIGTERM)
    if not wait_until(lambda: not running(groups), grace):
        signal_groups(running(groups), signal.SIGKILL)
        wait_until(lambda: not running(groups), 1.0)
    left = running(groups)
    return [p for p in processes if p in left]


def named(processes):
    return ", ".join(f"{p['name']} (process group {p['pid']})" for p in processes)


def stop_recorded(state):
    """Stops the processes the state records and returns those it could not stop: the state
    file goes, or keeps only them. (One written by an earlier version of this script lists only
    their numbers.)"""
    processes = state.get("processes") or [{"name": f"process group {pid}", "pid": pid}
                                           for pid in state.get("pids", [])]
    left = stop_processes(processes)
    if left:
        state["processes"] = left
        save_state(state)
    else:
        STATE_FILE.unlink(missing_ok=True)
    return left
