"""What the system checks share, on the host and in the lid guest: a report of PASS/FAIL
lines, waiting for a condition, commands on a machine, and the desktop session of the test
user (uid 1000, "tester") with roduvera in it."""

import shlex
import subprocess
import time

UNIT = "it.ruvev.roduvera.helper.service"
STATE = "/tmp/system-session"  # the session's own folder (guest/session.sh)
GUEST_DIR = "/mnt/system"  # tests/system, read-only, in the container and the guest
PRODUCT_DIR = "/mnt/product"  # the folder of the .deb under test


class Report:
    """PASS/FAIL lines as the checks go, and the summary line last."""

    def __init__(self, sink=None):
        self.passed = 0
        self.failed = 0
        self.sink = sink

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
        detail = " | ".join(str(detail).split("\n")) if detail else ""
        self.line(f"{'PASS' if ok else 'FAIL'}  {name}{' — ' + detail if detail else ''}")
        return ok

    def line(self, text):
        print(text, flush=True)
        if self.sink:
            with open(self.sink, "a") as f:
                f.write(text + "\n")

    def summary(self):
        return f"{self.passed} passed, {self.failed} failed"


def wait_for(seconds, predicate, interval=0.1):
    """True as soon as predicate() is; False when seconds have gone by without."""
    end = time.monotonic() + seconds
    while True:
        if predicate():
            return True
        if time.monotonic() > end:
            return False
        time.sleep(interval)


class Machine:
    """Runs shell commands on a machine: prefix is how to get there ([] when already on it)."""

    def __init__(self, prefix=()):
        self.prefix = list(prefix)

    def run(self, command, timeout=60):
        try:
            done = subprocess.run(self.prefix + ["/bin/bash", "-c", command], capture_output=True,
                                  text=True, timeout=timeout, stdin=subprocess.DEVNULL)
            return done.returncode, (done.stdout + done.stderr).strip()
        except subprocess.TimeoutExpired:
            return 124, f"timed out after {timeout} s: {command}"

    def out(self, command, timeout=60):
        return self.run(command, timeout)[1]

    def ok(self, command, timeout=60):
        return self.run(command, timeout)[0] == 0

    def journal(self, *args):
        return self.out("journalctl --no-pager -o cat " + " ".join(args))


class Desktop:
    """A test user's seat0 session (tester's, unless told otherwise): Xvfb, xfce4-panel with its
    status tray, roduvera, and a runner for commands that have to come from inside the session
    (polkit and logind judge a caller by its session). The seat's newest session is its active
    one."""

    def __init__(self, machine, user="tester", state=STATE, display=":1"):
        self.m = machine
        self.user = user
        self.state = state
        self.display = display

    def start(self, extra_env=()):
        env = " ".join(f"-E {e}" for e in extra_env)
        self.m.run(f"systemd-run --quiet --uid={self.user} -p PAMName=login "
                   f"-E XDG_SESSION_TYPE=x11 -E XDG_SESSION_CLASS=user -E XDG_SEAT=seat0 {env} "
                   f"--unit=system-desktop-{self.user} {GUEST_DIR}/guest/session.sh "
                   f"{self.state} {self.display}")
        return wait_for(60, lambda: self.m.ok(f"test -e {self.state}/ready"))

    def session_id(self):
        """logind's id of this session, as the session itself was told it (empty once the
        session has gone)."""
        sid = self.m.out(f"cat {self.state}/session 2>/dev/null")
        return sid if sid and self.m.ok(f"loginctl show-session {sid} -p Id >/dev/null 2>&1") \
            else ""

    def session(self):
        """loginctl's view of the session: its properties as one sorted line."""
        return self.m.out(f"loginctl show-session '{self.session_id()}' -p Class -p Type -p Seat "
                          "-p Active -p Remote | sort | xargs")

    def activate(self):
        """Makes this session the seat's active one, as switching users does."""
        sid = self.session_id()
        return self.m.ok(f"loginctl activate {sid}") and wait_for(
            5, lambda: self.m.out("loginctl show-seat seat0 -p ActiveSession --value") == sid)

    def run(self, command, timeout=60):
        """Runs command in the session as its user; (status, output)."""
        quoted = shlex.quote(command)
        return self.m.run(f"{GUEST_DIR}/guest/insession.sh {quoted} {timeout} {self.state}",
                          timeout + 5)

    def launch(self, agent=None):
        """Starts /usr/bin/roduvera; with agent ("right" or "wrong"), a polkit agent for it
        where the administrator types that password."""
        self.m.run(f"touch {self.state}/req/start-app{'-' + agent if agent else ''}.sh")

    def start_app(self, agent=None):
        """launch(agent); true once the tray icon shows."""
        self.launch(agent)
        return wait_for(60, self.tray_icon) and (time.sleep(0.5) or True)

    def tray_icon(self):
        """roduvera's item is registered with the panel's status tray."""
        return "StatusNotifierItem-" in self.run(
            "busctl --user get-property org.kde.StatusNotifierWatcher /StatusNotifierWatcher "
            "org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems", 10)[1]

    def windows(self, name):
        """roduvera's visible windows titled name."""
        return self.m.out(f"DISPLAY={self.display} xdotool search --onlyvisible --name "
                          f"{shlex.quote('^' + name + '$')}").split()

    def app_pid(self):
        return self.m.out(f"cat {self.state}/roduvera.pid")

    def app_alive(self, pid):
        return bool(pid) and self.m.ok(f"kill -0 {pid}")

    def stop_app(self):
        """Ends the running roduvera, if any (SIGTERM)."""
        pid = self.app_pid()
        if self.app_alive(pid):
            self.m.run(f"kill {pid}")
            wait_for(10, lambda: not self.app_alive(pid))

    def menu(self, item):
        """Opens the menu the panel shows for roduvera's icon and picks item (1 = keep awake,
        5 = uninstall; 0 leaves it open)."""
        return self.m.run(f"DISPLAY={self.display} {GUEST_DIR}/guest/tray.sh {item}")

    def key(self, name, window=None):
        """Types the keys name, into window (focused first) when given."""
        focus = f"xdotool windowfocus --sync {window} && sleep 0.3 && " if window else ""
        self.m.run(f"export DISPLAY={self.display}; {focus}xdotool key {name}")

    def app_log(self, since=0):
        """What roduvera wrote to its stderr since the byte offset since."""
        return self.m.out(f"tail -c +{since + 1} {self.state}/roduvera.stderr")

    def app_log_size(self):
        return int(self.m.out(f"stat -c %s {self.state}/roduvera.stderr") or 0)

    def app_journal(self):
        """roduvera's lines in tester's journal."""
        return self.m.journal("_UID=1000 -t roduvera")

    def agent_log(self):
        return self.m.out(f"cat {self.state}/agent.log")

    def stop_agent(self):
        self.m.run(f"kill $(cat {self.state}/agent.pid) 2>/dev/null; rm -f {self.state}/agent.pid "
                   f"{self.state}/agent.ready")


class Logind:
    """What real logind says about inhibitors."""

    def __init__(self, machine):
        self.m = machine

    def inhibitors(self):
        return self.m.out("systemd-inhibit --list --no-pager --no-legend")

    def lid_held(self):
        """The helper's block inhibitor, held by roduvera-helper as root."""
        # WHO UID USER PID COMM WHAT WHY… MODE
        return any(f[:3] == ["it.ruvev.roduvera", "0", "root"] and f[4:6] == [
            "roduvera-helper", "sleep:handle-lid-switch"] and f[-1] == "block"
                   for f in map(str.split, self.inhibitors().splitlines()))

    def lid_holds(self):
        """How many block inhibitors on sleep:handle-lid-switch roduvera-helper holds."""
        return sum(1 for f in map(str.split, self.inhibitors().splitlines())
                   if f[:3] == ["it.ruvev.roduvera", "0", "root"] and
                   f[4:6] == ["roduvera-helper", "sleep:handle-lid-switch"] and f[-1] == "block")

    def lid_free(self):
        return "handle-lid-switch" not in self.inhibitors()

    def app_armed(self, user="tester", uid=1000):
        """roduvera's own idle inhibitor, held by the user."""
        return any(line.split()[:3] == ["it.ruvev.roduvera", str(uid), user] and " idle " in line
                   for line in self.inhibitors().splitlines())
