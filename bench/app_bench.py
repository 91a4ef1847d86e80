#!/usr/bin/python3
"""Measures roduvera in the sandbox beside a minimal Qt 6 tray program (see app-bench.sh).

Memory is the resident set (VmRSS) and the proportional set (Pss, shared pages split among their
users). Wakeups are the voluntary context switches of the main thread, and of all threads, per
minute: each time a thread sleeps and is woken it adds one, so a blocking D-Bus call counts as a
wakeup of its own. CPU time is the time all the process's threads ran, per minute of wall time,
taken over the same samples. Off and On are each measured beside the minimal tray program,
sampled at the same time, so both see the same machine. Timer expirations are the main loop's polls that ended by their time-out
(strace), which tells the timers apart from answers and events arriving.

The sandbox's tray is a StatusNotifierWatcher and host (scripts/sandboxtray.py): a program's icon
is in the tray once the watcher lists an item of that process, and keep-awake is turned on
through the item's exported menu (com.canonical.dbusmenu), as a desktop's panel does it."""

import json
import os
import pathlib
import signal
import statistics
import subprocess
import sys
import time

import dbus

TOP, BUILD, SAMPLE = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), int(sys.argv[3])
sys.path.insert(0, str(TOP / "tests" / "integration"))
from waiting import wait_until  # noqa: E402

SANDBOX = TOP / "scripts" / "sandbox.py"
STATE = pathlib.Path(os.environ["RODUVERA_SANDBOX_DIR"])
APP = BUILD / "stage" / "bin" / "roduvera"
MINI = BUILD / "mini-tray" / "mini-tray"
LAUNCHES = 5
WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"


def sandbox(*args):
    subprocess.run([sys.executable, str(SANDBOX), *args], check=True, stdout=subprocess.DEVNULL)


class Bench:
    def __init__(self):
        sandbox("start", "--xvfb")
        self.state = json.loads((STATE / "state.json").read_text())
        # Our own launches replace the one the sandbox made.
        os.killpg(self.state["app_pid"], signal.SIGTERM)
        time.sleep(1)
        self.env = dict(os.environ)
        self.env.pop("JOURNAL_STREAM", None)
        self.env.update({
            "DBUS_SYSTEM_BUS_ADDRESS": self.state["system_bus"],
            "DBUS_SESSION_BUS_ADDRESS": self.state["session_bus"],
            "DISPLAY": self.state["display"],
            "XDG_CONFIG_HOME": str(STATE / "config"),
            "XDG_RUNTIME_DIR": str(STATE / "runtime"),
            "QT_QPA_PLATFORM": "xcb",
        })
        conf = STATE / "config" / "it.ruvev.roduvera"
        conf.mkdir(parents=True, exist_ok=True)
        # A user who went through onboarding before: no window at launch.
        (conf / "roduvera.conf").write_text("[General]\nseenWelcome=true\nhelperApprovedOnce=true\n")
        self.system = dbus.bus.BusConnection(self.state["system_bus"])
        self.session = dbus.bus.BusConnection(self.state["session_bus"])

    def stop(self):
        sandbox("stop")

    # tray

    def tray_item(self, pid):
        """The status-notifier item (service, path) the process registered, if any."""
        watcher = dbus.Interface(self.session.get_object(WATCHER, "/StatusNotifierWatcher"), dbus.PROPERTIES_IFACE)
        bus = dbus.Interface(self.session.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                             "org.freedesktop.DBus")
        for entry in watcher.Get(WATCHER, "RegisteredStatusNotifierItems"):
            service, _, path = str(entry).partition("/")
            try:
                if int(bus.GetConnectionUnixProcessID(service)) == pid:
                    return service, "/" + path
            except dbus.DBusException:
                continue  # gone since the watcher listed it
        return None

    def choose(self, pid, title):
        """Chooses the item titled title in the process's tray menu, over its dbusmenu."""
        service, path = self.tray_item(pid)
        item = dbus.Interface(self.session.get_object(service, path), dbus.PROPERTIES_IFACE)
        menu = dbus.Interface(self.session.get_object(service, item.Get(ITEM, "Menu")), "com.canonical.dbusmenu")
        no_data = dbus.Int32(0, variant_level=1)
        menu.AboutToShow(dbus.Int32(0))
        menu.Event(dbus.Int32(0), "opened", no_data, dbus.UInt32(0))
        _revision, layout = menu.GetLayout(dbus.Int32(0), dbus.Int32(-1), dbus.Array([], signature="s"))
        ids = [int(cid) for cid, props, _children in layout[2]
               if str(props.get("label", "")).replace("_", "") == title]
        if not ids:
            raise RuntimeError(f"the tray menu has no item {title!r}")
        menu.Event(dbus.Int32(ids[0]), "clicked", no_data, dbus.UInt32(0))
        menu.Event(dbus.Int32(0), "closed", no_data, dbus.UInt32(0))

    # processes

    def launch(self, binary):
        start = time.monotonic()
        proc = subprocess.Popen([str(binary)], env=self.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        if not wait_until(lambda: self.tray_item(proc.pid), 30, 0.005):
            raise RuntimeError(f"{binary} showed no tray icon")
        return proc, time.monotonic() - start

    def end(self, proc):
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        wait_until(lambda: not self.session.name_has_owner("it.ruvev.roduvera"), 5)
        time.sleep(0.3)

    def inhibitors(self):
        logind = dbus.Interface(self.system.get_object("org.freedesktop.login1", "/org/freedesktop/login1"),
                                "org.freedesktop.login1.Manager")
        return {str(what) for what, *_ in logind.ListInhibitors()}


def memory(pid):
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    rss = int(next(l for l in status.splitlines() if l.startswith("VmRSS:")).split()[1])
    rollup = pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text()
    pss = int(next(l for l in rollup.splitlines() if l.startswith("Pss:")).split()[1])
    return rss / 1024, pss / 1024


def switches(pid):
    out = {}
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            status = (task / "status").read_text()
            name = (task / "comm").read_text().strip()
        except FileNotFoundError:
            continue
        v = int(next(l for l in status.splitlines() if l.startswith("voluntary_ctxt_switches:")).split()[1])
        out[int(task.name)] = (name, v)
    return out


# Goals per minute: Off is the thermal guard's 5 s sampling and little else; On adds the lid's
# one-second poll at no more than two wakeups a poll.
OFF_WAKEUPS_GOAL, ON_WAKEUPS_GOAL, CPU_ON_OVER_OFF_GOAL = 13, 144, 2.0


def cpu_seconds(pid):
    """Time on the CPU of all the process's threads, to the nanosecond (utime and stime in
    /proc/PID/stat count whole clock ticks, too coarse for a process this quiet)."""
    total = 0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except FileNotFoundError:
            continue
    return total / 1e9


def wakeups(pids, seconds):
    """Per process: (main thread, all threads, by thread, CPU ms) per minute over one sample."""
    before = {pid: (switches(pid), cpu_seconds(pid)) for pid in pids}
    time.sleep(seconds)
    after = {pid: (switches(pid), cpu_seconds(pid)) for pid in pids}
    per_minute = 60.0 / seconds
    out = {}
    for pid in pids:
        (b, b_cpu), (a, a_cpu) = before[pid], after[pid]
        main = (a[pid][1] - b[pid][1]) * per_minute
        threads = {}
        for tid, (name, v) in a.items():
            if tid in b:
                threads[f"{name}[{tid}]"] = (v - b[tid][1]) * per_minute
        out[pid] = (main, sum(threads.values()), threads, (a_cpu - b_cpu) * 1000 * per_minute)
    return out


def timer_expirations(pid, seconds):
    """Polls of the main thread that ended by time-out, per minute, and all its polls."""
    out = STATE / f"strace-{pid}.txt"
    subprocess.run(["timeout", "-s", "INT", str(seconds), "strace", "-qq", "-p", str(pid), "-e",
                    "trace=poll,ppoll", "-o", str(out)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    lines = out.read_text().splitlines()
    timeouts = sum(1 for line in lines if line.rstrip().endswith("= 0 (Timeout)"))
    finished = sum(1 for line in lines if " = " in line)
    per_minute = 60.0 / seconds
    return timeouts * per_minute, finished * per_minute


def main():
    b = Bench()
    try:
        # Launch to tray icon.
        times = {"roduvera": [], "mini-tray": []}
        for _ in range(LAUNCHES):
            for binary, name in ((APP, "roduvera"), (MINI, "mini-tray")):
                proc, elapsed = b.launch(binary)
                times[name].append(elapsed)
                b.end(proc)

        # Off and On.
        mini, _ = b.launch(MINI)
        app, _ = b.launch(APP)
        time.sleep(10)
        mini_mem = memory(mini.pid)
        off_mem = memory(app.pid)
        sample = wakeups([app.pid, mini.pid], SAMPLE)
        off_wake, mini_off = sample[app.pid], sample[mini.pid]
        off_timers = timer_expirations(app.pid, SAMPLE)

        b.choose(app.pid, "Keep my laptop awake")
        if not wait_until(lambda: {"idle", "sleep:handle-lid-switch"} <= b.inhibitors(), 15, 0.1):
            raise RuntimeError(f"roduvera did not turn on: {b.inhibitors()}")
        time.sleep(10)
        on_mem = memory(app.pid)
        sample = wakeups([app.pid, mini.pid], SAMPLE)
        on_wake, mini_on = sample[app.pid], sample[mini.pid]
        on_timers = timer_expirations(app.pid, SAMPLE)
        b.end(app)
        b.end(mini)
    finally:
        b.stop()

    def ms(values):
        return f"median {statistics.median(values) * 1000:.0f} ms (min {min(values) * 1000:.0f}, " \
               f"max {max(values) * 1000:.0f}, {len(values)} launches)"

    print("Launch to tray icon")
    print(f"  roduvera   {ms(times['roduvera'])}")
    print(f"  mini-tray  {ms(times['mini-tray'])}")
    print("Memory (VmRSS / Pss)")
    print(f"  roduvera Off  {off_mem[0]:.1f} MiB / {off_mem[1]:.1f} MiB")
    print(f"  roduvera On   {on_mem[0]:.1f} MiB / {on_mem[1]:.1f} MiB")
    print(f"  mini-tray     {mini_mem[0]:.1f} MiB / {mini_mem[1]:.1f} MiB")
    print(f"Wakeups per minute (main thread / all threads) and CPU time per minute, sampled over {SAMPLE} s")
    print(f"  roduvera Off  {off_wake[0]:.0f} / {off_wake[1]:.0f}   CPU {off_wake[3]:.1f} ms")
    print(f"  roduvera On   {on_wake[0]:.0f} / {on_wake[1]:.0f}   CPU {on_wake[3]:.1f} ms")
    print(f"  mini-tray     {mini_off[0]:.0f} / {mini_off[1]:.0f}   CPU {mini_off[3]:.1f} ms (beside Off)")
    print(f"  mini-tray     {mini_on[0]:.0f} / {mini_on[1]:.0f}   CPU {mini_on[3]:.1f} ms (beside On)")

    def verdict(ok):
        return "met" if ok else "MISSED"

    ratio = on_wake[3] / off_wake[3] if off_wake[3] else float("inf")
    print("Goals (all threads)")
    print(f"  Off <= {OFF_WAKEUPS_GOAL} wakeups/min: {off_wake[1]:.0f}, {verdict(off_wake[1] <= OFF_WAKEUPS_GOAL)}")
    print(f"  On <= {ON_WAKEUPS_GOAL} wakeups/min: {on_wake[1]:.0f}, {verdict(on_wake[1] <= ON_WAKEUPS_GOAL)}")
    print(f"  CPU On <= {CPU_ON_OVER_OFF_GOAL:g} x Off: {ratio:.2f} x, {verdict(ratio <= CPU_ON_OVER_OFF_GOAL)}")
    print(f"Main-loop timer expirations per minute (all polls in brackets), sampled over {SAMPLE} s")
    print(f"  roduvera Off  {off_timers[0]:.0f} ({off_timers[1]:.0f})")
    print(f"  roduvera On   {on_timers[0]:.0f} ({on_timers[1]:.0f})")
    for label, (_m, _t, threads, _cpu) in (("Off", off_wake), ("On", on_wake)):
        busy = ", ".join(f"{k} {v:.0f}" for k, v in sorted(threads.items()) if v)
        print(f"  roduvera {label} by thread: {busy}")


if __name__ == "__main__":
    main()
