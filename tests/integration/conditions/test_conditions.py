"""The conditions' Linux sources on private buses: against Debian's upowerd over faked power-supply
devices, mock logind, ScreenSaver and GNOME session manager services, and fixture sysfs and ACPI
trees."""

import os
import queue
import signal
import subprocess
import threading
import time

import dbus
import dbusmock
import pytest

import upowerbed
from fakesysfs import FakeAcpiLid, FakeSysfs
from openwatch import OpenWatch
from waiting import wait_until

SYSTEM_NAME = "it.ruvev.roduvera: keep awake while armed"
DISPLAY_NAME = "it.ruvev.roduvera: keep the screen on while armed"
NO_SCREEN_SERVICE = ("log [roduvera] this desktop session offers no way to keep the screen on; it may "
                     "still turn off while keep-awake is on")
UNPLUGGED = "violation it was unplugged from power"


class Probe:
    """The conditions probe, spoken to one line at a time."""

    def __init__(self, build_dir, workdir, sysfs=None, lid=None, interval_ms=5000):
        exe = build_dir / "tests" / "integration" / "conditions" / "roduvera-conditions-probe"
        args = [str(exe), "--settings", str(workdir / "config" / "roduvera.conf"),
                "--interval-ms", str(interval_ms)]
        if sysfs:
            args += ["--sysfs", str(sysfs)]
        if lid:
            args += ["--lid", str(lid)]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        assert self.next_line() == "ready"

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def next_line(self, timeout=5.0):
        return self.lines.get(timeout=timeout)

    def ask(self, command, timeout=5.0):
        """Sends a command and returns its answer; asynchronous lines before it are kept."""
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.next_line(timeout)

    def wait_for(self, expected, timeout=5.0):
        deadline = time.monotonic() + timeout
        seen = []
        while time.monotonic() < deadline:
            try:
                line = self.next_line(max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line == expected:
                return seen
            seen.append(line)
        raise AssertionError(f"{expected!r} not seen; got {seen}")

    def settles(self, command, expected, timeout=5.0):
        """The lines other than command's answers that arrive until command is answered with
        expected: once the probe answers with the state a change leads to, it has taken the
        change in, and whatever it reported of it came before that answer."""
        deadline = time.monotonic() + timeout
        others = []
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        while True:
            line = self.next_line(max(0.01, deadline - time.monotonic()))
            if not line.startswith(command.split()[0] + " "):
                others.append(line)
                continue
            if line == expected:
                return others
            if time.monotonic() > deadline:
                raise AssertionError(f"{command!r} answered {line!r}, not {expected!r}; also {others}")
            time.sleep(0.02)
            self.proc.stdin.write(command + "\n")
            self.proc.stdin.flush()

    def quiet_through(self, predicate, timeout=10.0):
        """The lines that arrive until predicate holds, ending with a round trip."""
        assert wait_until(predicate, timeout), "the awaited event did not come"
        self.proc.stdin.write("ping\n")
        self.proc.stdin.flush()
        return self.wait_for("pong")

    def quiet_for(self, seconds):
        """The lines that arrive within seconds, ending with a round trip."""
        time.sleep(seconds)
        self.proc.stdin.write("ping\n")
        self.proc.stdin.flush()
        return self.wait_for("pong")

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        assert self.proc.returncode == 0, f"probe exited with {self.proc.returncode}"


@pytest.fixture
def probe_factory(build_dir, workdir):
    probes = []

    def make(**kw):
        p = Probe(build_dir, workdir, **kw)
        probes.append(p)
        return p

    yield make
    for p in probes:
        p.close()


def settled(probe, command, expected, timeout=3.0):
    """The answer to command once it is expected: the sources take in UPower's answers as they
    come, never waiting for them."""
    deadline = time.monotonic() + timeout
    while True:
        answer = probe.ask(command)
        if answer == expected or time.monotonic() > deadline:
            return answer
        time.sleep(0.02)


# Power: Debian's upowerd over power-supply devices faked as the kernel lays them out; where a
# case needs a UPower that upowerd cannot be, dbusmock's.


def laptop(percent=70.4, status="Charging"):
    return {"AC": {"type": "Mains", "online": "1"}, "BAT0": upowerbed.battery(percent, status)}


def test_unplugging_while_monitoring_reports_once_per_change_and_never_after_stop(
        upowerd, power_supplies, probe_factory):
    power_supplies.lay_out(laptop())
    upowerd.start()
    probe = probe_factory()
    assert settled(probe, "power", "power ac=1 percent=70 charging=1") == "power ac=1 percent=70 charging=1"
    assert probe.ask("monitor start") == "monitoring 1"
    assert probe.ask("monitor start") == "monitoring 1"
    assert probe.settles("power", "power ac=1 percent=70 charging=1") == []

    power_supplies.unplug()
    assert probe.wait_for(UNPLUGGED) == []
    assert probe.settles("power", "power ac=0 percent=70 charging=0") == []

    # Each further change while unplugged reports again, once.
    power_supplies.set("BAT0", **upowerbed.energy_now(65))
    assert probe.wait_for(UNPLUGGED) == []
    assert probe.settles("power", "power ac=0 percent=65 charging=0") == []

    assert probe.ask("monitor stop") == "monitoring 0"
    assert probe.ask("monitor stop") == "monitoring 0"
    power_supplies.plug()
    power_supplies.unplug()
    power_supplies.set("BAT0", **upowerbed.energy_now(60))
    assert probe.settles("power", "power ac=0 percent=60 charging=0") == []


def test_handler_that_stops_monitoring_sees_one_violation(upowerd, power_supplies, probe_factory):
    power_supplies.lay_out(laptop(70))
    upowerd.start()
    probe = probe_factory()
    assert settled(probe, "power", "power ac=1 percent=70 charging=1") == "power ac=1 percent=70 charging=1"
    assert probe.ask("monitor once") == "monitoring 1"
    power_supplies.unplug()
    assert probe.wait_for(UNPLUGGED) == []
    power_supplies.set("BAT0", **upowerbed.energy_now(60))
    assert probe.settles("power", "power ac=0 percent=60 charging=0") == []
    assert probe.ask("monitor stop") == "monitoring 0"


def test_plugging_in_and_allowed_battery_are_no_violation(upowerd, power_supplies, probe_factory):
    # On mains, its pack discharging all the same (a charger too weak for the load).
    power_supplies.lay_out(laptop(50, "Discharging"))
    upowerd.start()
    probe = probe_factory()
    assert settled(probe, "power", "power ac=1 percent=50 charging=0") == "power ac=1 percent=50 charging=0"
    assert probe.ask("allow-battery 1") == "ok"
    assert probe.ask("monitor start") == "monitoring 1"
    power_supplies.set("AC", online=0)
    power_supplies.set("BAT0", **upowerbed.energy_now(21))
    assert probe.settles("power", "power ac=0 percent=21 charging=0") == []
    # Below the floor of 20: the floor reason, on the next change.
    power_supplies.set("BAT0", **upowerbed.energy_now(19.4))
    assert probe.wait_for("violation the battery reached your 20% limit") == []
    assert probe.ask("arming") == "arming refused Battery is below 20%. Charge up a bit, then try again."


def test_batteries_plugged_in_and_out_are_changes(upowerd, power_supplies, probe_factory):
    power_supplies.lay_out({"AC": {"type": "Mains", "online": "0"}, "BAT0": upowerbed.battery(50, "Discharging")})
    upowerd.start()
    probe = probe_factory()
    assert settled(probe, "power", "power ac=0 percent=50 charging=0") == "power ac=0 percent=50 charging=0"
    assert probe.ask("monitor start") == "monitoring 1"
    # A second pack (a dock's, a slice) comes and goes: each time the combined charge changes.
    power_supplies.add("BAT1", upowerbed.battery(10, "Discharging"))
    assert probe.wait_for(UNPLUGGED) == []
    assert probe.ask("power") == "power ac=0 percent=30 charging=0"
    power_supplies.remove("BAT1")
    assert probe.wait_for(UNPLUGGED) == []
    assert probe.settles("power", "power ac=0 percent=50 charging=0") == []


# What each machine reads as, against the outcomes tests/fixtures/machines requires.
MACHINES = [
    ("laptop", "power ac=1 percent=80 charging=1"),
    ("desktop", "power ac=1 percent=-1 charging=0"),
    ("dual-battery", "power ac=0 percent=54 charging=0"),  # 95 % and 12 %, by energy
    ("usb-c", "power ac=1 percent=60 charging=1"),  # a USB-C PD charger, its Mains entry offline
    ("peripherals", "power ac=1 percent=80 charging=1"),  # a mouse at 30 %, a headset at 5 %
    ("empty-bay", "power ac=1 percent=-1 charging=0"),
]


@pytest.mark.parametrize("machine,expected", MACHINES, ids=[m[0] for m in MACHINES])
def test_each_machine_reads_as_the_desktop_shows_it(upowerd, probe_factory, machine, expected):
    upowerd.machine(machine)
    probe = probe_factory()
    assert settled(probe, "power", expected) == expected


def test_a_usb_c_charger_pulled_is_unplugging(upowerd, power_supplies, probe_factory):
    upowerd.machine("usb-c")
    probe = probe_factory()
    assert probe.ask("monitor start") == "monitoring 1"
    assert probe.ask("arming") == "arming allowed"
    power_supplies.unplug("ucsi-source-psy-USBC000:001")
    assert probe.wait_for(UNPLUGGED) == []


def test_a_peripheral_running_low_is_not_the_laptops_battery(upowerd, power_supplies, probe_factory):
    upowerd.machine("peripherals")
    probe = probe_factory()
    assert probe.ask("allow-battery 1") == "ok"
    assert settled(probe, "arming", "arming allowed") == "arming allowed"
    assert probe.ask("monitor start") == "monitoring 1"
    power_supplies.set("hidpp_battery_0", capacity=3)
    power_supplies.set("AC", online=0)
    power_supplies.set("BAT0", status="Discharging")
    assert probe.settles("power", "power ac=0 percent=80 charging=0") == []
    # The laptop's own pack under the floor does trip.
    power_supplies.set("BAT0", energy_now=9_000_000, capacity=18)
    assert probe.wait_for("violation the battery reached your 20% limit") == []


def test_a_stuck_upower_holds_nothing(upowerd, probe_factory, workdir):
    upowerd.machine("laptop")
    # Files that say otherwise than upowerd, to tell which of the two answered.
    sysfs = FakeSysfs(workdir / "sys")
    sysfs.mains("AC", online=True)
    sysfs.battery("BAT0", 41)
    upowerd.pause()
    try:
        # upowerd owns its name but answers nothing: the files answer at once meanwhile.
        started = time.monotonic()
        probe = probe_factory(sysfs=sysfs.root)
        for _ in range(5):
            assert probe.ask("power", timeout=1.0) == "power ac=1 percent=41 charging=0"
            assert probe.ask("arming", timeout=1.0) == "arming allowed"
        assert time.monotonic() - started < 2.0
    finally:
        upowerd.resume()
    # Its answer, once it comes, is taken.
    assert settled(probe, "power", "power ac=1 percent=80 charging=1") == "power ac=1 percent=80 charging=1"


def test_upower_going_away_hands_over_to_the_files(upowerd, power_supplies, probe_factory):
    upowerd.machine("laptop")
    # The files are the very ones upowerd reads; a change written without a uevent (60 %)
    # tells the two apart while upowerd runs.
    files = FakeSysfs(power_supplies.sys_dir)
    for name, value in upowerbed.energy_now(60).items():
        files.write(f"class/power_supply/BAT0/{name}", value)
    probe = probe_factory(sysfs=power_supplies.sys_dir, interval_ms=100)
    assert settled(probe, "power", "power ac=1 percent=80 charging=1") == "power ac=1 percent=80 charging=1"
    assert probe.ask("monitor start") == "monitoring 1"
    upowerd.kill()
    assert settled(probe, "power", "power ac=1 percent=60 charging=1") == "power ac=1 percent=60 charging=1"
    # Nobody tells of this change now: the files are sampled.
    power_supplies.unplug()
    assert probe.wait_for(UNPLUGGED, timeout=3) == []


def test_upower_started_again_is_listened_to_again(upowerd, power_supplies, probe_factory, workdir):
    upowerd.machine("laptop")
    # Files that stay on mains at 41 %: only upowerd can tell of the unplugging below.
    sysfs = FakeSysfs(workdir / "sys")
    sysfs.mains("AC", online=True)
    sysfs.battery("BAT0", 41, "Charging")
    probe = probe_factory(sysfs=sysfs.root, interval_ms=100)
    assert settled(probe, "power", "power ac=1 percent=80 charging=1") == "power ac=1 percent=80 charging=1"
    assert probe.ask("monitor start") == "monitoring 1"
    upowerd.kill()
    assert settled(probe, "power", "power ac=1 percent=41 charging=1") == "power ac=1 percent=41 charging=1"
    upowerd.start()
    assert settled(probe, "power", "power ac=1 percent=80 charging=1") == "power ac=1 percent=80 charging=1"
    power_supplies.unplug()
    assert probe.wait_for(UNPLUGGED, timeout=3) == []


def test_a_upower_that_dies_between_two_answers_is_not_believed(system_mocks, system_bus, probe_factory,
                                                                workdir):
    # It tells OnBattery, then goes before it tells the display device. Only dbusmock's UPower
    # can be held between the two answers.
    daemon = system_mocks.spawn_template("upower", {"OnBattery": False})
    conn = system_bus.connection()
    display = conn.get_object("org.freedesktop.UPower", "/org/freedesktop/UPower/devices/DisplayDevice")
    dbus.Interface(display, dbusmock.MOCK_IFACE).AddMethod(
        dbus.PROPERTIES_IFACE, "GetAll", "s", "a{sv}", "import time; time.sleep(60); ret = {}")
    sysfs = FakeSysfs(workdir / "sys")
    sysfs.mains("AC", online=True)
    sysfs.battery("BAT0", 41, "Charging")
    probe = probe_factory(sysfs=sysfs.root, interval_ms=100)
    assert probe.ask("monitor start") == "monitoring 1"
    log = workdir / "mock-upower.log"
    assert wait_until(lambda: "GetAll" in log.read_text(), 5), log.read_text()
    daemon.kill()
    daemon.wait(5)
    conn.close()
    # What it said before it went is not taken for its answer: the files are sampled.
    assert settled(probe, "power", "power ac=1 percent=41 charging=1") == "power ac=1 percent=41 charging=1"
    sysfs.set_online("AC", False)
    assert probe.wait_for(UNPLUGGED, timeout=3) == []


def test_a_upower_without_a_display_device_leaves_the_batteries_to_the_files(system_mocks, system_bus,
                                                                           probe_factory, workdir):
    # UPower before 0.99 composed no display device; Debian's upowerd always does, so only
    # dbusmock's UPower can be without one.
    system_mocks.spawn_template("upower", {"OnBattery": True})
    conn = system_bus.connection()
    mock = dbus.Interface(conn.get_object("org.freedesktop.UPower", "/org/freedesktop/UPower"), dbusmock.MOCK_IFACE)
    mock.RemoveObject("/org/freedesktop/UPower/devices/DisplayDevice")
    sysfs = FakeSysfs(workdir / "sys")
    sysfs.mains("AC", online=False)
    sysfs.battery("BAT0", 33, "Discharging")
    probe = probe_factory(sysfs=sysfs.root)
    # On battery as UPower says; the charge from the files.
    assert settled(probe, "power", "power ac=0 percent=33 charging=0") == "power ac=0 percent=33 charging=0"
    conn.close()


def test_without_upower_power_supply_answers(system_bus, workdir, probe_factory):
    sysfs = FakeSysfs(workdir / "sys")
    sysfs.mains("AC", online=False)
    sysfs.battery("BAT0", 33, "Discharging")
    probe = probe_factory(sysfs=sysfs.root, interval_ms=100)
    assert probe.ask("power") == "power ac=0 percent=33 charging=0"
    assert probe.ask("arming").startswith("arming refused Your laptop is on battery.")
    assert probe.ask("allow-battery 1") == "ok"
    assert probe.ask("monitor start") == "monitoring 1"
    sysfs.set_capacity("BAT0", 18)
    assert probe.wait_for("violation the battery reached your 20% limit", timeout=3) == []
    assert probe.ask("monitor stop") == "monitoring 0"
    sysfs.set_capacity("BAT0", 17)
    assert probe.quiet_for(0.4) == []


def test_no_power_information_at_all_is_ac_with_unknown_charge(system_bus, probe_factory):
    probe = probe_factory()
    assert probe.ask("power") == "power ac=1 percent=-1 charging=0"
    assert probe.ask("arming") == "arming allowed"


# Assertions


@pytest.fixture
def screensaver(session_mocks, session_bus):
    """The screen saver's inhibitions: (application, reason). Its cookies start at 42: an
    UnInhibit with any cookie but the one handed out leaves the inhibition held."""
    session_mocks.spawn_template("screensaver", {"first_cookie": 42}, system=False)
    conn = session_bus.connection()
    mock = dbus.Interface(conn.get_object("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"),
                          dbusmock.MOCK_IFACE)
    yield lambda: [(str(a), str(r)) for _, a, r in mock.ListInhibitors()]
    conn.close()


@pytest.fixture
def logind(system_mocks, system_bus):
    system_mocks.spawn_template("logind")
    conn = system_bus.connection()
    obj = conn.get_object("org.freedesktop.login1", "/org/freedesktop/login1")
    yield conn, obj
    conn.close()


def logind_inhibitors(obj):
    return [(str(w), str(who), str(why), str(mode)) for w, who, why, mode, _, _ in
            obj.ListInhibitors(dbus_interface="org.freedesktop.login1.Manager")]


def held(probe, expected):
    return settled(probe, "held", expected)


def test_assertions_show_under_their_names_and_go_on_release(logind, screensaver, probe_factory):
    _, login1 = logind
    probe = probe_factory()
    assert probe.ask("apply 1 1") == "ok"
    assert held(probe, "held system=1 display=1") == "held system=1 display=1"
    assert logind_inhibitors(login1) == [("idle", "it.ruvev.roduvera", SYSTEM_NAME, "block")]
    assert screensaver() == [("it.ruvev.roduvera", DISPLAY_NAME)]
    # The lock is the probe's own, as logind sees the caller.
    (_, _, _, _, uid, pid), = login1.ListInhibitors(dbus_interface="org.freedesktop.login1.Manager")
    assert (int(uid), int(pid)) == (os.getuid(), probe.proc.pid)

    # Same wish again: nothing new is taken.
    assert probe.ask("apply 1 1") == "ok"
    assert probe.quiet_for(0.2) == []
    assert len(logind_inhibitors(login1)) == 1 and len(screensaver()) == 1

    # Dropping the screen wish gives back only the display inhibition.
    assert probe.ask("apply 1 0") == "ok"
    assert probe.ask("held") == "held system=1 display=0"
    assert wait_until(lambda: screensaver() == [], 3.0)
    assert logind_inhibitors(login1) == [("idle", "it.ruvev.roduvera", SYSTEM_NAME, "block")]

    assert probe.ask("apply 1 1") == "ok"
    assert held(probe, "held system=1 display=1") == "held system=1 display=1"
    assert probe.ask("release") == "ok"
    assert probe.ask("held") == "held system=0 display=0"
    assert wait_until(lambda: logind_inhibitors(login1) == [], 3.0)
    assert wait_until(lambda: screensaver() == [], 3.0)
    assert probe.ask("release") == "ok"


def test_released_before_the_answer_leaves_no_lock(logind, screensaver, probe_factory):
    _, login1 = logind
    probe = probe_factory()
    # Both requests are out when the release comes: what arrives later is given back at once.
    probe.proc.stdin.write("apply 1 1\nrelease\n")
    probe.proc.stdin.flush()
    assert probe.next_line() == "ok" and probe.next_line() == "ok"
    assert probe.quiet_for(0.3) == []
    assert probe.ask("held") == "held system=0 display=0"
    assert wait_until(lambda: logind_inhibitors(login1) == [] and screensaver() == [], 3.0)
    # Taken again afterwards, each once.
    assert probe.ask("apply 1 1") == "ok"
    assert held(probe, "held system=1 display=1") == "held system=1 display=1"
    assert len(logind_inhibitors(login1)) == 1 and len(screensaver()) == 1


def test_logind_lock_ends_with_the_process(logind, screensaver, probe_factory):
    _, login1 = logind
    probe = probe_factory()
    assert probe.ask("apply 1 0") == "ok"
    assert held(probe, "held system=1 display=0") == "held system=1 display=0"
    probe.close()
    assert wait_until(lambda: logind_inhibitors(login1) == [], 3.0)


def test_assertions_without_services_are_not_held_and_the_screen_is_told_once(system_bus, session_bus,
                                                                             probe_factory):
    probe = probe_factory()
    assert probe.ask("apply 1 1") == "ok"
    assert probe.quiet_for(0.3) == [NO_SCREEN_SERVICE]
    assert probe.ask("held") == "held system=0 display=0"
    # Applied again while on (a settings change): asked again, not told again.
    assert probe.ask("apply 1 1") == "ok"
    assert probe.quiet_for(0.3) == []
    assert probe.ask("release") == "ok"
    assert probe.ask("held") == "held system=0 display=0"
    # The next keep-awake is told again.
    assert probe.ask("apply 1 1") == "ok"
    assert probe.quiet_for(0.3) == [NO_SCREEN_SERVICE]


# GNOME's session manager, where the session has no org.freedesktop.ScreenSaver Inhibit.

@pytest.fixture
def gnome_session(session_mocks, session_bus):
    """gnome-session's inhibitors: (application, toplevel window, reason, flags) by cookie."""
    session_mocks.spawn_template("gnome-session", system=False)
    conn = session_bus.connection()
    mock = dbus.Interface(conn.get_object("org.gnome.SessionManager", "/org/gnome/SessionManager"),
                          dbusmock.MOCK_IFACE)

    def inhibitors():
        return [(str(a), int(x), str(r), int(f)) for _, a, x, r, f in mock.ListInhibitors()]

    inhibitors.calls = lambda: [str(c[1]) for c in mock.GetCalls()]
    yield inhibitors
    conn.close()


def test_without_a_screen_saver_gnomes_session_manager_keeps_the_screen_on(logind, gnome_session,
                                                                           probe_factory):
    probe = probe_factory()
    assert probe.ask("apply 1 1") == "ok"
    assert held(probe, "held system=1 display=1") == "held system=1 display=1"
    # Inhibited for idleness (8), for no window, under the assertion's name.
    assert gnome_session() == [("it.ruvev.roduvera", 0, DISPLAY_NAME, 8)]
    assert probe.quiet_for(0.2) == []

    assert probe.ask("apply 1 0") == "ok"
    assert wait_until(lambda: gnome_session() == [], 3.0)
    assert probe.ask("apply 1 1") == "ok"
    assert held(probe, "held system=1 display=1") == "held system=1 display=1"
    assert probe.ask("release") == "ok"
    assert wait_until(lambda: gnome_session() == [], 3.0)
    assert gnome_session.calls().count("Uninhibit") == 2


def test_a_screen_saver_there_is_used_before_the_session_manager(logind, screensaver, gnome_session,
                                                                 probe_factory):
    probe = probe_factory()
    assert probe.ask("apply 1 1") == "ok"
    assert held(probe, "held system=1 display=1") == "held system=1 display=1"
    assert screensaver() == [("it.ruvev.roduvera", DISPLAY_NAME)]
    assert gnome_session.calls() == []
    assert probe.ask("release") == "ok"
    assert wait_until(lambda: screensaver() == [], 3.0)
    assert gnome_session.calls() == []


def test_a_screen_saver_name_without_inhibit_falls_to_the_session_manager(logind, session_mocks, session_bus,
                                                                          gnome_session, probe_factory):
    # GNOME Shell owns org.freedesktop.ScreenSaver, but offers no Inhibit there.
    session_mocks.spawn_object("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                               "org.freedesktop.ScreenSaver", system=False)
    conn = session_bus.connection()
    dbus.Interface(conn.get_object("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"),
                   dbusmock.MOCK_IFACE).AddMethods("org.freedesktop.ScreenSaver", [
                       ("GetActive", "", "b", "ret = False"),
                   ])
    probe = probe_factory()
    assert probe.ask("apply 1 1") == "ok"
    assert held(probe, "held system=1 display=1") == "held system=1 display=1"
    assert gnome_session() == [("it.ruvev.roduvera", 0, DISPLAY_NAME, 8)]
    assert probe.quiet_for(0.2) == []
    conn.close()


def test_the_session_managers_inhibitor_ends_with_the_process(logind, gnome_session, probe_factory):
    probe = probe_factory()
    assert probe.ask("apply 1 1") == "ok"
    assert held(probe, "held system=1 display=1") == "held system=1 display=1"
    probe.close()
    assert wait_until(lambda: gnome_session() == [], 3.0)


# Lid


def lid_asks(workdir):
    """How often logind's stand-in has been asked whether the lid is closed (it logs each call
    it begins)."""
    log = workdir / "mock-logind.log"
    text = log.read_text(errors="replace") if log.exists() else ""
    return text.count("Get /org/freedesktop/login1 org.freedesktop.login1.Manager.LidClosed")


def test_lid_from_logind_and_monitor_reports_the_closing(logind, workdir, probe_factory):
    conn, login1 = logind
    mock = dbus.Interface(login1, dbusmock.MOCK_IFACE)
    # An ACPI file saying the opposite must not be read while logind answers.
    acpi = FakeAcpiLid(workdir / "lid")
    acpi.set(closed=True)
    probe = probe_factory(lid=acpi.root)
    assert probe.ask("lid") == "lid open"

    assert probe.ask("lidmonitor start") == "ok"
    mock.SetLidClosed(True)
    assert probe.wait_for("lid-closed", timeout=3) == []
    # Stays closed: not again at the next poll. The monitor asks logind about the lid once a
    # second, and asks again only once it has dealt with the answer before.
    asked = lid_asks(workdir)
    assert probe.quiet_through(lambda: lid_asks(workdir) >= asked + 2) == []
    assert probe.ask("lidmonitor stop") == "ok"
    mock.SetLidClosed(False)
    time.sleep(1.2)
    mock.SetLidClosed(True)
    assert probe.quiet_for(1.3) == []


def test_a_stuck_logind_holds_nothing_and_the_files_answer(system_mocks, system_bus, workdir,
                                                            probe_factory):
    daemon = system_mocks.spawn_template("logind")
    acpi = FakeAcpiLid(workdir / "lid")
    acpi.set(closed=True)
    probe = probe_factory(lid=acpi.root)
    assert probe.ask("lid") == "lid open"  # logind answers while it runs
    daemon.send_signal(signal.SIGSTOP)
    try:
        probe.proc.stdin.write("lid\n")
        probe.proc.stdin.flush()
        started = time.monotonic()
        assert probe.ask("ping") == "pong"  # asked meanwhile: answered at once
        assert probe.next_line(timeout=2.0) == "lid closed"
        assert time.monotonic() - started < 1.5
    finally:
        daemon.send_signal(signal.SIGCONT)
    assert settled(probe, "lid", "lid open") == "lid open"


def test_lid_falls_back_to_acpi_and_unreadable_is_absent(system_bus, workdir, probe_factory):
    acpi = FakeAcpiLid(workdir / "lid")
    acpi.set(closed=True)
    probe = probe_factory(lid=acpi.root)
    assert probe.ask("lid") == "lid closed"
    acpi.set(closed=False)
    assert probe.ask("lid") == "lid open"
    acpi.remove()
    assert probe.ask("lid") == "lid absent"


# Thermal and displays


class Samples:
    """The reads of one thermal zone's temperature, as the probe samples it: until(n) is a
    predicate that holds once the probe has read it n times more since the call (an open seen
    after a change reads the changed file, and the sample it belongs to is dealt with before the
    probe answers the next line)."""

    def __init__(self, sysfs, zone):
        self.folder = str(sysfs.root / f"class/thermal/thermal_zone{zone}")
        self.watch = OpenWatch()
        self.watch.watch(self.folder)

    def until(self, count):
        self.watch.opened()  # the opens so far, the test's own writes among them
        seen = [0]

        def read_enough():
            seen[0] += sum(1 for folder, name in self.watch.opened() if (folder, name) == (self.folder, "temp"))
            return seen[0] >= count

        return read_enough

    def close(self):
        self.watch.close()



def test_thermal_guard_reports_the_case_plainly_hot_and_critical_before_the_trip(system_bus, workdir,
                                                                                 probe_factory):
    sysfs = FakeSysfs(workdir / "sys")
    sysfs.thermal_zone(0, "acpitz", 45000, [("passive", 90000), ("critical", 105000)])
    # The CPU package zone's trip is a notification threshold below its reading, no limit.
    sysfs.thermal_zone(1, "x86_pkg_temp", 60000, [("passive", 50000)])
    probe = probe_factory(sysfs=sysfs.root, interval_ms=100)
    samples = Samples(sysfs, 0)
    try:
        assert probe.ask("thermal start") == "thermal 0"
        sysfs.set_temp(0, 72000)  # fair: nothing, over four samples
        assert probe.quiet_through(samples.until(4)) == []
        sysfs.set_temp(0, 76000)  # plainly hot, below the passive trip
        assert probe.wait_for("log [roduvera] thermal 2 -> auto-disarm", timeout=3) == []
        assert probe.wait_for("overheat") == []
        assert probe.quiet_through(samples.until(4)) == []  # no change of level, no report
        sysfs.set_temp(0, 101000)  # 4 °C before the critical trip
        assert probe.wait_for("log [roduvera] thermal 3 -> auto-disarm", timeout=3) == []
        assert probe.wait_for("overheat") == []
        assert probe.ask("thermal stop") == "thermal 3"
        sysfs.set_temp(0, 92000)
        assert probe.quiet_for(0.4) == []  # stopped: no sample to wait for
    finally:
        samples.close()


def test_thermal_guard_says_once_when_a_machine_has_nothing_to_watch(system_bus, workdir, probe_factory):
    sysfs = FakeSysfs(workdir / "sys")
    sysfs.cooling_device(0, "Processor")  # a VM's only entry
    probe = probe_factory(sysfs=sysfs.root, interval_ms=100)
    assert probe.ask("thermal start") == (
        "log [roduvera] thermal: no temperature sensor with limits and no throttle counter found — "
        "the heat guard cannot see how warm this machine runs")
    assert probe.wait_for("thermal 0") == []
    assert probe.quiet_for(0.4) == []


def test_displays_from_drm_connectors(system_bus, workdir, probe_factory):
    sysfs = FakeSysfs(workdir / "sys")
    sysfs.connector("card0-eDP-1", connected=True)
    sysfs.connector("card0-HDMI-A-1", connected=False)
    probe = probe_factory(sysfs=sysfs.root)
    assert probe.ask("displays") == "external 0"
    sysfs.connector("card0-HDMI-A-1", connected=True)
    assert probe.ask("displays") == "external 1"
