#!/usr/bin/python3
"""Measures roduvera in the sandbox beside a minimal Qt 6 tray program and beside logind's own
clients (see app-bench.sh).

    bench/app_bench.py [--build DIR] [--sample SECONDS] [--launches N] [--rounds N] [--smoke]

Memory is the resident set (VmRSS) and the proportional set (Pss, shared pages split among their
users). Wakeups are the voluntary context switches of the main thread, and of all threads, per
minute: each time a thread sleeps and is woken it adds one, so a blocking D-Bus call counts as a
wakeup of its own. CPU time is the time all the process's threads ran, per minute of wall time,
taken over the same samples. Off and On are each measured beside the minimal tray program,
sampled at the same time, so both see the same machine. Timer expirations are the main loop's
polls that ended by their time-out (strace), which tells the timers apart from answers and
events arriving.

Turning keep-awake on is timed twice against what a script could do without roduvera, each pair
interleaved round by round so that both see the same machine:
  - TurnOn on roduvera's session-bus interface, answered once the helper holds logind's lock,
    against a client calling logind's Inhibit for the same lock itself (one bus connection each,
    opened beforehand);
  - `roduvera run -- true` with roduvera running, against `systemd-inhibit
    --what=handle-lid-switch true`, each a process of its own.
Goal: roduvera takes at most twice as long (the ratio of the medians).

The sandbox's tray is a StatusNotifierWatcher and host (scripts/sandboxtray.py): a program's icon
is in the tray once the watcher lists an item of that process, and keep-awake is turned on
through the item's exported menu (com.canonical.dbusmenu), as a desktop's panel does it.

--smoke runs everything once and briefly (a few seconds): it proves the benchmark still works
against a build, and its figures mean nothing."""

import argparse
import json
import math
import os
import pathlib
import signal
import statistics
import subprocess
import sys
import time

import dbus

TOP = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TOP / "tests" / "integration"))
from waiting import wait_until  # noqa: E402

SANDBOX = TOP / "scripts" / "sandbox.py"
WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
APP_NAME = "it.ruvev.roduvera"
LOGIND = ("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager")
CONTROL = (APP_NAME, "/it/ruvev/roduvera", "it.ruvev.roduvera.Control")
# The lock the helper takes for roduvera, and the one the direct client takes.
LID_LOCK = "sleep:handle-lid-switch"
BENCH_WHO = "roduvera-bench"

# Goals per minute: Off is the thermal guard's 5 s sampling and little else; On adds the lid's
# one-second poll at no more than two wakeups a poll.
OFF_WAKEUPS_GOAL, ON_WAKEUPS_GOAL, CPU_ON_OVER_OFF_GOAL = 13, 144, 2.0
# Turning on through roduvera against doing it by hand, as the ratio of the medians.
TURN_ON_GOAL = 2.0


def options():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=pathlib.Path, default=TOP / "build" / "bench",
                        help="a test build without sanitizers, installed (default build/bench)")
    parser.add_argument("--sample", type=float, default=60.0, help="seconds per wakeup sample (60)")
    parser.add_argument("--launches", type=int, default=5, help="launches of each program (5)")
    parser.add_argument("--rounds", type=int, default=100, help="timed rounds of each comparison (100)")
    parser.add_argument("--smoke", action="store_true",
                        help="one launch, 0.5 s samples, 3 rounds: proves the benchmark runs")
    opts = parser.parse_args()
    # How long a program runs before it is measured, and the pause after one has ended.
    opts.settle, opts.pause = 10.0, 0.3
    if opts.smoke:
        opts.sample, opts.launches, opts.rounds, opts.settle, opts.pause = 0.5, 1, 3, 0.2, 0.05
    opts.build = opts.build.resolve()
    return opts


def sandbox(build, *args):
    subprocess.run([sys.executable, str(SANDBOX), *args], check=True, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, RODUVERA_BUILD_DIR=str(build)))


class Bench:
    def __init__(self, build, pause):
        self.build = build
        self.pause = pause
        self.state_dir = pathlib.Path(os.environ["RODUVERA_SANDBOX_DIR"])
        self.app = build / "stage" / "bin" / "roduvera"
        self.mini = build / "bench" / "mini-tray" / "mini-tray"
        for binary in (self.app, self.mini):
            if not binary.exists():
                sys.exit(f"app_bench: {binary} is missing; build with bench/build.sh")
        sandbox(build, "start", "--xvfb")
        self.state = json.loads((self.state_dir / "state.json").read_text())
        # Our own launches replace the one the sandbox made.
        os.killpg(self.state["app_pid"], signal.SIGTERM)
        if not wait_until(lambda: not alive(self.state["app_pid"]), 15):
            raise RuntimeError("the sandbox's roduvera did not quit")
        self.env = dict(os.environ)
        self.env.pop("JOURNAL_STREAM", None)
        self.env.update({
            "DBUS_SYSTEM_BUS_ADDRESS": self.state["system_bus"],
            "DBUS_SESSION_BUS_ADDRESS": self.state["session_bus"],
            "DISPLAY": self.state["display"],
            "XDG_CONFIG_HOME": str(self.state_dir / "config"),
            "XDG_RUNTIME_DIR": str(self.state_dir / "runtime"),
            "QT_QPA_PLATFORM": "xcb",
            # A build with sanitizers (the suite's short run) leaves its leaks unreported.
            "ASAN_OPTIONS": "detect_leaks=0",
        })
        self.system = dbus.bus.BusConnection(self.state["system_bus"])
        self.session = dbus.bus.BusConnection(self.state["session_bus"])
        conf = self.state_dir / "config" / "it.ruvev.roduvera"
        conf.mkdir(parents=True, exist_ok=True)
        # A user who went through onboarding before: no window at launch.
        (conf / "roduvera.conf").write_text("[General]\nseenWelcome=true\nhelperApprovedOnce=true\n")
        self.logind = dbus.Interface(self.system.get_object(*LOGIND[:2]), LOGIND[2])

    def stop(self):
        sandbox(self.build, "stop")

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
        if proc.args[0] == str(self.app):
            wait_until(lambda: not self.session.name_has_owner(APP_NAME), 5)
        time.sleep(self.pause)

    def inhibitors(self):
        return [(str(what), str(who)) for what, who, *_ in self.logind.ListInhibitors()]

    def held(self):
        return {what for what, _who in self.inhibitors()}

    def settled(self):
        """Waits until no lock of roduvera's or of this benchmark's is held, and a moment more
        for the answers still under way (the screen saver's) to arrive."""
        if not wait_until(lambda: not [i for i in self.inhibitors() if i[1] in (APP_NAME, BENCH_WHO)], 10, 0.002):
            raise RuntimeError(f"locks still held: {self.inhibitors()}")
        time.sleep(0.02)


def alive(pid):
    """Whether the process runs still (an ended one that its parent has not reaped yet does not)."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return False
    return stat.rpartition(")")[2].split()[0] not in ("Z", "X")


def memory(pid):
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    rss = int(next(line for line in status.splitlines() if line.startswith("VmRSS:")).split()[1])
    rollup = pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text()
    pss = int(next(line for line in rollup.splitlines() if line.startswith("Pss:")).split()[1])
    return rss / 1024, pss / 1024


def switches(pid):
    out = {}
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            status = (task / "status").read_text()
            name = (task / "comm").read_text().strip()
        except FileNotFoundError:
            continue
        v = int(next(line for line in status.splitlines() if line.startswith("voluntary_ctxt_switches:")).split()[1])
        out[int(task.name)] = (name, v)
    return out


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


def timer_expirations(state_dir, pid, seconds):
    """Polls of the main thread that ended by time-out, per minute, and all its polls."""
    out = state_dir / f"strace-{pid}.txt"
    subprocess.run(["timeout", "-s", "INT", str(seconds), "strace", "-qq", "-p", str(pid), "-e",
                    "trace=poll,ppoll", "-o", str(out)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    lines = out.read_text().splitlines() if out.exists() else []
    timeouts = sum(1 for line in lines if line.rstrip().endswith("= 0 (Timeout)"))
    finished = sum(1 for line in lines if " = " in line)
    per_minute = 60.0 / seconds
    return timeouts * per_minute, finished * per_minute


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def turn_on_rounds(b, rounds):
    """TurnOn against logind's Inhibit called directly: the seconds each took, per round."""
    control = dbus.Interface(b.session.get_object(*CONTROL[:2]), CONTROL[2])
    times = {"TurnOn": [], "Inhibit": []}
    for _ in range(rounds):
        elapsed, (on, reason) = timed(control.TurnOn)
        # Its answer means the helper holds the lock by then.
        if not on or LID_LOCK not in b.held():
            raise RuntimeError(f"TurnOn answered ({bool(on)}, {str(reason)!r}) with {b.inhibitors()} held")
        times["TurnOn"].append(elapsed)
        control.TurnOff()
        b.settled()

        elapsed, fd = timed(lambda: b.logind.Inhibit(LID_LOCK, BENCH_WHO, "timing logind's own answer", "block"))
        times["Inhibit"].append(elapsed)
        os.close(fd.take())
        b.settled()
    return times


def run_rounds(b, rounds):
    """`roduvera run -- true` against `systemd-inhibit --what=handle-lid-switch true`."""
    commands = {"run": [str(b.app), "run", "--", "true"],
                "systemd-inhibit": ["systemd-inhibit", "--what=handle-lid-switch", "true"]}
    times = {name: [] for name in commands}
    for _ in range(rounds):
        for name, command in commands.items():
            elapsed, result = timed(lambda: subprocess.run(command, env=b.env, capture_output=True, text=True,
                                                           timeout=60))
            if result.returncode != 0:
                raise RuntimeError(f"{' '.join(command)} ended with {result.returncode}: {result.stderr.strip()}")
            times[name].append(elapsed)
            b.settled()
    return times


def p90(values):
    ordered = sorted(values)
    return ordered[max(0, math.ceil(0.9 * len(ordered)) - 1)]


def verdict(ok):
    return "met" if ok else "MISSED"


def main():
    opts = options()
    b = Bench(opts.build, opts.pause)
    try:
        # Launch to tray icon.
        times = {"roduvera": [], "mini-tray": []}
        for _ in range(opts.launches):
            for binary, name in ((b.app, "roduvera"), (b.mini, "mini-tray")):
                proc, elapsed = b.launch(binary)
                times[name].append(elapsed)
                b.end(proc)

        # Off and On.
        mini, _ = b.launch(b.mini)
        app, _ = b.launch(b.app)
        time.sleep(opts.settle)
        mini_mem = memory(mini.pid)
        off_mem = memory(app.pid)
        sample = wakeups([app.pid, mini.pid], opts.sample)
        off_wake, mini_off = sample[app.pid], sample[mini.pid]
        off_timers = timer_expirations(b.state_dir, app.pid, opts.sample)

        b.choose(app.pid, "Keep my laptop awake")
        if not wait_until(lambda: {"idle", LID_LOCK} <= b.held(), 15, 0.1):
            raise RuntimeError(f"roduvera did not turn on: {b.inhibitors()}")
        time.sleep(opts.settle)
        on_mem = memory(app.pid)
        sample = wakeups([app.pid, mini.pid], opts.sample)
        on_wake, mini_on = sample[app.pid], sample[mini.pid]
        on_timers = timer_expirations(b.state_dir, app.pid, opts.sample)
        b.end(mini)

        # Turning on, against logind's own clients, with roduvera running and off.
        b.choose(app.pid, "Keep my laptop awake")
        b.settled()
        load_before = os.getloadavg()[0]
        turn_on = turn_on_rounds(b, opts.rounds)
        run = run_rounds(b, opts.rounds)
        load_after = os.getloadavg()[0]
        b.end(app)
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
    print(f"Wakeups per minute (main thread / all threads) and CPU time per minute, sampled over {opts.sample:g} s")
    print(f"  roduvera Off  {off_wake[0]:.0f} / {off_wake[1]:.0f}   CPU {off_wake[3]:.1f} ms")
    print(f"  roduvera On   {on_wake[0]:.0f} / {on_wake[1]:.0f}   CPU {on_wake[3]:.1f} ms")
    print(f"  mini-tray     {mini_off[0]:.0f} / {mini_off[1]:.0f}   CPU {mini_off[3]:.1f} ms (beside Off)")
    print(f"  mini-tray     {mini_on[0]:.0f} / {mini_on[1]:.0f}   CPU {mini_on[3]:.1f} ms (beside On)")

    ratio = on_wake[3] / off_wake[3] if off_wake[3] else float("inf")
    print("Goals (all threads)")
    print(f"  Off <= {OFF_WAKEUPS_GOAL} wakeups/min: {off_wake[1]:.0f}, {verdict(off_wake[1] <= OFF_WAKEUPS_GOAL)}")
    print(f"  On <= {ON_WAKEUPS_GOAL} wakeups/min: {on_wake[1]:.0f}, {verdict(on_wake[1] <= ON_WAKEUPS_GOAL)}")
    print(f"  CPU On <= {CPU_ON_OVER_OFF_GOAL:g} x Off: {ratio:.2f} x, {verdict(ratio <= CPU_ON_OVER_OFF_GOAL)}")
    print(f"Main-loop timer expirations per minute (all polls in brackets), sampled over {opts.sample:g} s")
    print(f"  roduvera Off  {off_timers[0]:.0f} ({off_timers[1]:.0f})")
    print(f"  roduvera On   {on_timers[0]:.0f} ({on_timers[1]:.0f})")
    for label, (_m, _t, threads, _cpu) in (("Off", off_wake), ("On", on_wake)):
        busy = ", ".join(f"{k} {v:.0f}" for k, v in sorted(threads.items()) if v)
        print(f"  roduvera {label} by thread: {busy}")

    print(f"Turning keep-awake on, {opts.rounds} rounds of each, interleaved "
          f"(load average {load_before:.1f} before, {load_after:.1f} after, {os.cpu_count()} cores)")
    pairs = (("TurnOn over the session bus", turn_on["TurnOn"], "logind's Inhibit, called directly",
              turn_on["Inhibit"]),
             ("roduvera run -- true", run["run"], "systemd-inhibit --what=handle-lid-switch true",
              run["systemd-inhibit"]))
    for ours_label, ours, theirs_label, theirs in pairs:
        for label, values in ((ours_label, ours), (theirs_label, theirs)):
            print(f"  {label:46} median {statistics.median(values) * 1000:7.2f} ms   "
                  f"p90 {p90(values) * 1000:7.2f} ms")
        ratio = statistics.median(ours) / statistics.median(theirs)
        print(f"    ratio of the medians {ratio:.2f} x (of the p90s {p90(ours) / p90(theirs):.2f} x); "
              f"goal <= {TURN_ON_GOAL:g} x: {verdict(ratio <= TURN_ON_GOAL)}")


if __name__ == "__main__":
    main()
