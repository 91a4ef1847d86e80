#!/usr/bin/python3
"""roduvera on a booted Debian 12: builds the product package (and the same tree as the next
version, to update to), boots a cached rootfs under systemd-nspawn (systemd as PID 1, the system
bus, logind, polkit, PackageKit), installs the package with apt inside and checks the real
/usr/bin/roduvera and its helper in an active seat0 session of an unprivileged user against the
real services ("Check for Updates…" against packagekitd in updates.py). The lid checks, which
need a kernel with uinput and a running udevd, boot the same rootfs as a qemu guest (lidvm.py).

  run.py [--deb FILE] [--no-lid] [--keep]

Prints PASS/FAIL lines and "N passed, N failed" last; exits 1 when a check failed, and 77
(after one SKIP line with the reason) where this machine cannot boot a container.
Logs, journals and screenshots go to $RODUVERA_SYSTEM_OUT (default /tmp/roduvera-system/out).
"""

import argparse
import fcntl
import hashlib
import os
import pathlib
import re
import secrets
import shutil
import signal
import subprocess
import sys
import time

import updates
from rig import (GUEST_DIR, PRODUCT_DIR, STATE, UNIT, Desktop, Logind, Machine, Report,
                 wait_for)

HERE = pathlib.Path(__file__).resolve().parent
TOP = HERE.parents[1]
# The cached rootfs trees, one per recipe: ROOTS/roduvera-system-STAMP (the first 12 hex digits
# of the recipe's stamp), the lid guest's disk image beside it. Branches with different recipes
# then keep a tree each instead of building one shared tree back and forth.
ROOTS = pathlib.Path("/var/lib/machines")
ROOTFS_PREFIX = "roduvera-system"
# A tree of another recipe unused for this long goes.
STALE_SECONDS = 24 * 3600
SKIP = 77
# Runs on one machine share the cached rootfs, its guest image and the container's name: one
# at a time, the others wait for the lock.
LOCK = pathlib.Path("/run/lock/roduvera-system.lock")


def skip_reason():
    if os.geteuid() != 0:
        return "booting a container needs root"
    for tool in ("systemd-nspawn", "mmdebstrap", "unshare", "nsenter"):
        if not shutil.which(tool):
            return f"no {tool} (scripts/setup.sh installs it)"
    return None


def build_package(out):
    """scripts/package.sh's package: the path it prints last."""
    with open(out / "package.log", "w") as log:
        done = subprocess.run([str(TOP / "scripts" / "package.sh")], stdout=subprocess.PIPE,
                              stderr=log, text=True)
    if done.returncode != 0:
        sys.exit(f"scripts/package.sh failed: see {out / 'package.log'}")
    return pathlib.Path(done.stdout.split()[-1])


def dependencies(deb):
    """The package names the .deb depends on (the first of each alternative)."""
    depends = subprocess.run(["dpkg-deb", "-f", str(deb), "Depends"], capture_output=True,
                             text=True, check=True).stdout
    return sorted({re.split(r"[\s(]", d.split("|")[0].strip())[0]
                   for d in depends.split(",") if d.strip()})


def rootfs_of(stamp):
    return ROOTS / f"{ROOTFS_PREFIX}-{stamp[:12]}"


def remove_stale_rootfs(keep):
    """Removes the cached trees (and their images and stamps) of other recipes that no run has
    used for a day; the machine-wide lock keeps them from being in use meanwhile."""
    now = time.time()
    for stamp_file in ROOTS.glob(f"{ROOTFS_PREFIX}*.stamp"):
        tree = stamp_file.with_suffix("")
        if tree == keep or tree.suffix == ".img" or now - stamp_file.stat().st_mtime < STALE_SECONDS:
            continue
        print(f"removing the rootfs {tree}, unused for a day", flush=True)
        shutil.rmtree(tree, ignore_errors=True)
        for leftover in (tree.with_name(tree.name + ".img"), tree.with_name(tree.name + ".img.stamp"),
                         stamp_file):
            leftover.unlink(missing_ok=True)


def ensure_rootfs(packages, out):
    """The cached rootfs of this recipe and package list, built when there is none; returns
    (its path, its stamp)."""
    stamp = hashlib.sha256((HERE / "rootfs.sh").read_bytes() +
                           "\n".join(packages).encode()).hexdigest()
    rootfs = rootfs_of(stamp)
    stamp_file = rootfs.with_name(rootfs.name + ".stamp")
    remove_stale_rootfs(rootfs)
    if rootfs.is_dir() and stamp_file.exists() and stamp_file.read_text() == stamp:
        stamp_file.touch()  # used now: not stale
        return rootfs, stamp
    print(f"building the rootfs {rootfs} (then cached)", flush=True)
    rootfs.parent.mkdir(parents=True, exist_ok=True)
    stamp_file.unlink(missing_ok=True)
    with open(out / "rootfs.log", "w") as log:
        if subprocess.run([str(HERE / "rootfs.sh"), str(rootfs), *packages], stdout=log,
                          stderr=subprocess.STDOUT).returncode != 0:
            sys.exit(f"rootfs.sh failed: see {out / 'rootfs.log'}")
    stamp_file.write_text(stamp)
    return rootfs, stamp


class Container:
    """The rootfs booted by systemd-nspawn, in a mount namespace of its own with a tmpfs on /run
    (the host's /run is left alone, and nspawn needs one it may propagate into). The overlay
    keeps the cached tree as it is; no network inside."""

    def __init__(self, rootfs, deb_dir, log):
        self.rootfs = rootfs
        self.deb_dir = deb_dir
        self.log = log
        self.proc = None
        self.leader = None

    def __enter__(self):
        self.proc = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
             'mount -t tmpfs -o mode=755 system-run /run && exec "$@"', "sh",
             "systemd-nspawn", "--quiet", f"--directory={self.rootfs}", "--machine=roduvera-system",
             "--boot", "--register=no", "--keep-unit", "--private-network",
             "--volatile=overlay", "--console=pipe",
             f"--bind-ro={self.deb_dir}:{PRODUCT_DIR}", f"--bind-ro={HERE}:{GUEST_DIR}"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        wait_for(20, self._find_leader)
        return self

    def _find_leader(self):
        children = pathlib.Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children")
        for pid in children.read_text().split() if children.exists() else []:
            if pathlib.Path(f"/proc/{pid}/comm").read_text().strip() == "systemd":
                self.leader = pid
                return True
        return False

    def machine(self):
        return Machine(["nsenter", "--target", self.leader, "--all", "--"])

    def root(self):
        return pathlib.Path(f"/proc/{self.leader}/root")

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def boot_and_install(c, deb, r):
    m = c.machine()
    wait_for(60, lambda: (c.root() / "run/systemd/private").exists())
    state = m.out("systemctl is-system-running --wait", timeout=120)
    failed = m.out("systemctl --failed --no-legend --plain | awk '{print $1}' | xargs")
    r.check("systemd boots the rootfs", state == "running",
            f"{state}; {m.out('systemctl --version | head -1')}; failed units: {failed or 'none'}")
    rc, text = m.run("DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "
                     f"{PRODUCT_DIR}/{deb.name} && systemctl daemon-reload", timeout=300)
    r.check("apt installs the package with no network", rc == 0,
            next((x for x in text.splitlines() if x.startswith("Setting up roduvera")),
                 text[-300:]))
    props = m.out(f"systemctl show -p LoadState -p UnitFileState -p ActiveState {UNIT} | sort | xargs")
    r.check("the helper's unit is loaded and its bus name activatable, nothing started",
            props == "ActiveState=inactive LoadState=loaded UnitFileState=static" and
            m.ok("busctl --activatable --no-legend list | grep -q '^it.ruvev.roduvera.helper '"),
            props)


def check_activation(m, desk, logind, r):
    answer = desk.run("busctl call it.ruvev.roduvera.helper /it/ruvev/roduvera/helper "
                      "it.ruvev.roduvera.helper SetDisableSleep b true")[1]
    active = m.out(f"systemctl show -p ActiveState --value {UNIT}")
    r.check("an untrusted caller activates the helper through its unit and gets AccessDenied",
            "Access denied" in answer and active == "active" and logind.lid_free(),
            f"busctl as tester: {answer}; unit {active}")


def armed(logind):
    return logind.lid_held() and logind.app_armed()


def arm(desk, logind):
    """Keep-awake on from the tray menu, unless it is on; true once both inhibitors are held."""
    if not armed(logind):
        desk.menu(1)
    return wait_for(15, lambda: armed(logind))


def suspend(desk):
    return desk.run("busctl call org.freedesktop.login1 /org/freedesktop/login1 "
                    "org.freedesktop.login1.Manager Suspend b false")


def check_arming(m, desk, logind, r):
    r.check("roduvera starts in the session and shows its tray icon", desk.start_app(),
            desk.app_log())
    # logind offers suspend only where /sys/power says the kernel can: a stand-in that does.
    m.run(f"{GUEST_DIR}/guest/fakepower.sh")
    r.check("arming from the tray: logind lists sleep:handle-lid-switch held by "
            "roduvera-helper as root", arm(desk, logind), logind.inhibitors())
    r.check("the helper's journal says so", "disablesleep -> 1" in m.journal("-t roduvera-helper"))
    rc, text = suspend(desk)
    slept = "Entering sleep state" in m.journal()
    r.check("the user's Suspend is refused while armed", rc != 0 and not slept, text)
    desk.menu(1)
    r.check("disarming from the tray lifts the inhibitor", wait_for(15, logind.lid_free),
            logind.inhibitors())
    m.run(f"{GUEST_DIR}/guest/fakepower.sh")
    rc, text = suspend(desk)
    r.check("the user's Suspend is allowed once disarmed",
            rc == 0 and wait_for(15, lambda: "System returned from sleep state" in m.journal()),
            text or m.journal("-t systemd-sleep"))


def check_panel_menu(m, desk, r):
    """A click on roduvera's icon opens the menu the panel draws (from the exported menu), not
    one of roduvera's windows."""
    rc, text = desk.menu(0)
    desk.shot("panel-menu")
    own = m.out("DISPLAY=:1 xdotool search --onlyvisible --class roduvera | while read w; do "
                "xdotool getwindowgeometry --shell $w | grep -q '^HEIGHT=[0-9]\\{3\\}' && echo $w; done")
    desk.key("Escape")
    r.check("a click on the icon in xfce4-panel's status tray opens the panel's own menu",
            rc == 0 and not own, text or f"roduvera windows: {own}")


def check_app_killed(m, desk, logind, r):
    armed = arm(desk, logind)
    start = time.monotonic()
    m.run(f"kill -9 {desk.app_pid()}")
    gone = wait_for(5, logind.lid_free, interval=0.02)
    ms = int((time.monotonic() - start) * 1000)
    r.check("SIGKILL of the armed app: the inhibitor is gone within 1 s",
            armed and gone and ms <= 1000, f"armed: {armed}; gone after {ms} ms")
    r.check("the helper's journal has the dead man's switch line",
            wait_for(5, lambda: "client gone while armed" in m.journal("-t roduvera-helper")))


def lid_holder(logind):
    """The PID holding the helper's lid inhibitor as root, or None."""
    for f in map(str.split, logind.inhibitors().splitlines()):
        if f[:3] == ["it.ruvev.roduvera", "0", "root"] and f[4:6] == [
                "roduvera-helper", "sleep:handle-lid-switch"]:
            return f[3]
    return None


def app_status(desk):
    return desk.run("roduvera status")[1]


def check_helper_stops_while_on(m, desk, logind, r):
    """The helper going away while on, as a crash and as systemctl restart does it: the
    application arms again on the helper that follows, by itself."""
    desk.start_app()
    for name, how in (("SIGKILL", "kill -9 {pid}"), ("systemctl restart", f"systemctl restart {UNIT}")):
        armed = arm(desk, logind)
        old = m.out(f"systemctl show -p MainPID --value {UNIT}")
        start = time.monotonic()
        m.run(how.format(pid=old))
        back = wait_for(10, lambda: lid_holder(logind) not in (None, old), interval=0.02)
        took = time.monotonic() - start
        new = m.out(f"systemctl show -p MainPID --value {UNIT}")
        status = app_status(desk)
        r.check(f"{name} of the helper while on: sleep:handle-lid-switch held again by the new "
                "helper within 2 s, and the application still says on",
                armed and back and took < 2 and new not in ("0", old) and lid_holder(logind) == new
                and status == "on",
                f"MainPID {old} -> {new}, held again after {took:.2f} s; status: {status}")
    desk.menu(0)
    desk.shot("menu-after-helper-restart")
    desk.key("Escape")
    app = desk.app_log()
    r.check("the application's lines for it",
            "helper stopped while on — arming its successor" in app and
            "helper back — keep-awake is held again" in app,
            next((x for x in app.splitlines() if "helper stopped while on" in x), "none"))


def upgraded_package(deb):
    """The same package under a higher version, beside it: what an upgrade installs."""
    version = subprocess.run(["dpkg-deb", "-f", str(deb), "Version"], capture_output=True, text=True,
                             check=True).stdout.strip()
    higher = f"{version}+upgrade1"
    target = deb.parent / f"roduvera_{higher}_{deb.name.rsplit('_', 1)[-1]}"
    tree = pathlib.Path(subprocess.run(["mktemp", "-d"], capture_output=True, text=True,
                                       check=True).stdout.strip())
    try:
        subprocess.run(["dpkg-deb", "--raw-extract", str(deb), str(tree)], check=True)
        control = tree / "DEBIAN" / "control"
        control.write_text(re.sub(r"^Version: .*$", f"Version: {higher}", control.read_text(),
                                  flags=re.M))
        subprocess.run(["dpkg-deb", "--root-owner-group", "--build", str(tree), str(target)],
                       check=True, stdout=subprocess.DEVNULL)
    finally:
        shutil.rmtree(tree)
    return target, higher


def check_upgrade_while_on(m, desk, logind, r, upgrade):
    deb, version = upgrade
    armed = arm(desk, logind)
    old = m.out(f"systemctl show -p MainPID --value {UNIT}")
    rc, text = m.run("DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "
                     f"{PRODUCT_DIR}/{deb.name}", timeout=300)
    installed = m.out("dpkg-query -W -f '${Version}' roduvera")
    # The configure step restarted the helper after the application's executable was replaced
    # under it: the new helper trusts it still, as its predecessor had, and the application arms
    # it again by itself.
    held = wait_for(15, lambda: lid_holder(logind) not in (None, old), interval=0.05)
    new = m.out(f"systemctl show -p MainPID --value {UNIT}")
    status = app_status(desk)
    desk.shot("after-upgrade")
    r.check("an upgrade while on (apt install of a higher version; its configure step restarts "
            "the helper): still on, and sleep:handle-lid-switch held by the new helper",
            armed and rc == 0 and installed == version and new not in ("0", old) and held and
            lid_holder(logind) == new and status == "on",
            f"{installed}; MainPID {old} -> {new}; {logind.inhibitors() or 'nothing held'}; "
            f"status: {status}")
    journal = m.journal("-t roduvera-helper")
    r.check("... the new helper's journal says why it trusts the replaced program",
            "was replaced since it started (an upgrade); trusted" in journal,
            next((x for x in journal.splitlines() if "an upgrade" in x), "no line"))
    desk.stop_app()
    desk.start_app()
    r.check("... and started again after the upgrade, it is on and held at once",
            arm(desk, logind) and lid_holder(logind) == new and app_status(desk) == "on",
            logind.inhibitors())


def check_refused_caller(m, desk, logind, r):
    """A session switched to the background: the helper refuses it, and the application says
    why instead of reconnecting."""
    desk.stop_app()
    desk.start_app()
    m.run(f"systemctl restart {UNIT}")  # polkit is asked once per connection: a new one
    sid = m.out("loginctl list-sessions --no-legend | awk '$3==\"tester\"{print $1; exit}'")
    # Another user's session in front (with one of tester's own, polkit may still count tester
    # as active).
    m.run("id other >/dev/null 2>&1 || useradd -m other")
    m.run("systemd-run --quiet --uid=other -p PAMName=login -E XDG_SEAT=seat0 "
          "-E XDG_SESSION_TYPE=tty -E XDG_SESSION_CLASS=user --unit=system-other-session "
          "sleep infinity")
    other = ""
    if wait_for(10, lambda: len(m.out("loginctl list-sessions --no-legend").splitlines()) > 1):
        other = m.out("loginctl list-sessions --no-legend | awk '$3==\"other\"{print $1; exit}'")
        m.run(f"loginctl activate {other}")
    inactive = wait_for(10, lambda: m.out(f"loginctl show-session {sid} -p Active --value") == "no")
    mark = desk.app_log_size()
    desk.menu(1)
    alerted = wait_for(30, lambda: "helper refused this session" in desk.app_log(mark))
    time.sleep(1)
    desk.shot("refused-session-alert")
    log = desk.app_log(mark)
    line = next((x for x in log.splitlines() if "refused this session" in x), "")
    polkit = m.out(f"pkcheck --action-id it.ruvev.roduvera.helper.keep-awake --process "
                   f"{desk.app_pid()} && echo authorized")
    r.check("arming from a session switched to the background: one alert naming the refusal, no "
            "recovery, nothing held",
            inactive and alerted and "reconnecting" not in log and logind.lid_free(),
            f"session {sid} inactive: {inactive}; pkcheck: {polkit or 'not authorized'}; "
            f"{line or log[-200:]}")
    desk.key("Return")
    rc, text = desk.run("roduvera on")
    r.check("... and the command line's on says the same",
            rc == 2 and "refused this session" in text and "active local desktop session" in text,
            f"{rc}: {text}")
    journal = m.journal("_UID=1000 -t roduvera -p warning")
    r.check("the application's journal has the refusal at priority warning",
            "refused this session" in journal,
            next((x for x in journal.splitlines() if "refused" in x), "no line"))
    m.run(f"loginctl activate {sid}; systemctl stop system-other-session")
    wait_for(10, lambda: m.out(f"loginctl show-session {sid} -p Active --value") == "yes")


def check_two_users(m, desk, logind, r):
    """Switching users: tester On in a seat0 session, then tester2 in a second one, which the
    seat makes its active one, also On. Each holds an inhibitor of its own, so one quitting
    leaves the other's; and tester's session, inactive now, gets no new connection."""
    m.run("id tester2 >/dev/null 2>&1 || useradd --create-home --uid 1001 --shell /bin/bash "
          "tester2")
    other = Desktop(m, user="tester2", state="/tmp/system-session2", display=":2")
    if not desk.app_alive(desk.app_pid()):
        desk.start_app()
    first = arm(desk, logind)
    started = other.start()
    sessions = f"tester: {desk.session()}; tester2: {other.session()}"
    r.check("a second user's seat0 session becomes the active one, tester's inactive",
            first and started and "Active=no" in desk.session() and
            "Active=yes" in other.session(), sessions)
    other.start_app()
    other.menu(1)
    both = wait_for(15, lambda: logind.lid_holds() == 2 and logind.app_armed("tester2", 1001))
    r.check("both users On: logind lists two sleep:handle-lid-switch inhibitors of the helper",
            both and logind.app_armed(), logind.inhibitors())
    other.stop_app()
    quit_seen = wait_for(10, lambda: logind.lid_holds() < 2 and
                         not logind.app_armed("tester2", 1001))
    held = logind.lid_holds()
    r.check("the second user quits: the first user's inhibitor is still held",
            quit_seen and held == 1 and logind.lid_held() and logind.app_armed(),
            f"helper's lid inhibitors {held}; {logind.inhibitors()}")

    # A new connection from tester's session, inactive now, is refused, and the journal says
    # why, at warning.
    cause = f"not authorized: session {desk.session_id()} inactive on seat0"
    warnings = lambda: m.journal("-t roduvera-helper -p warning")  # noqa: E731
    before = warnings().count(cause)
    desk.stop_app()
    desk.start_app()
    desk.menu(1)
    refused = wait_for(15, lambda: warnings().count(cause) > before)
    line = next((x for x in warnings().splitlines() if cause in x), "")
    r.check("a caller from an inactive session is refused: the helper's journal names the cause "
            "at priority warning", refused and logind.lid_free(), line or logind.inhibitors())
    desk.stop_app()
    desk.activate()
    m.run("systemctl stop system-desktop-tester2; loginctl terminate-user tester2")
    wait_for(10, lambda: not other.session_id())


def unit_state(m, prop):
    return m.out(f"systemctl show -p {prop} --value {UNIT}")


def uninstall(desk, name):
    """Uninstall roduvera… from the tray, then the dialog's default (Remove)."""
    desk.menu(0)
    desk.shot(f"menu-{name}")
    desk.key("Down Down Down Down Down Return")
    time.sleep(1)
    desk.shot(f"uninstall-{name}")
    desk.key("Return")
    return time.monotonic()


def quit_app(desk, m, pid):
    """Escape ends the closing alert; roduvera then quits. True if it did by itself."""
    desk.key("Escape")
    if wait_for(10, lambda: not desk.app_alive(pid)):
        return True
    m.run(f"kill {pid}")
    return False


def check_uninstall_refused(m, desk, logind, r, agent, what):
    if agent or not desk.app_alive(desk.app_pid()):
        desk.stop_app()
        desk.start_app(agent=agent)
    pid, mark = desk.app_pid(), desk.app_log_size()
    typed = desk.agent_log().count("<wrong password typed>")
    armed = arm(desk, logind)
    start = uninstall(desk, agent or "no-agent")
    failed = wait_for(30, lambda: "helper unregister failed" in desk.app_log(mark))
    seconds = time.monotonic() - start
    line = next((x for x in desk.app_log(mark).splitlines() if "unregister failed" in x), "")
    state = unit_state(m, "UnitFileState")
    # With the agent, it must have been asked (and answered wrongly) for the refusal to count.
    asked = not agent or desk.agent_log().count("<wrong password typed>") > typed
    r.check(f"uninstall {what}: the app's own failure path within a few seconds, unit as it was",
            failed and seconds < 10 and state == "static" and asked,
            f"after {seconds:.1f} s: {line}; {state}" + (f"; agent asked: {asked}" if agent else ""))
    r.check(f"uninstall {what}: keep-awake off, the app quits",
            armed and logind.lid_free() and not logind.app_armed() and quit_app(desk, m, pid),
            f"armed before: {armed}; {logind.inhibitors()}")
    desk.stop_agent()


def check_uninstall_approved(m, desk, logind, r):
    desk.stop_app()
    desk.start_app(agent="right")
    pid, mark = desk.app_pid(), desk.app_log_size()
    armed = arm(desk, logind)
    start = uninstall(desk, "approved")
    wait_for(60, lambda: unit_state(m, "UnitFileState") == "masked" or
             "unregister failed" in desk.app_log(mark))
    seconds = time.monotonic() - start
    state = unit_state(m, "UnitFileState")
    asked = re.findall(r"AUTHENTICATING FOR (\S+)", desk.agent_log())
    r.check("uninstall with an administrator at the polkit agent masks the unit", state == "masked",
            f"after {seconds:.1f} s: {state}; polkit asked for {', '.join(asked) or 'nothing'}; "
            f"{desk.app_log(mark).strip()[-200:]}")
    wait_for(10, lambda: unit_state(m, "ActiveState") in ("inactive", "failed"))
    procs = m.out("pgrep -x roduvera-helper")
    r.check("... and stops the helper, keep-awake off",
            armed and unit_state(m, "ActiveState") in ("inactive", "failed") and not procs and
            logind.lid_free(), f"{unit_state(m, 'ActiveState')}, processes: {procs or 'none'}")
    quit_app(desk, m, pid)
    desk.stop_agent()
    if state != "masked":  # what an uninstall leaves, for the check that follows
        m.run(f"systemctl stop {UNIT}; systemctl mask {UNIT}")
    # With nobody to ask, the next launch fails to register, at once, and leaves the unit masked.
    mark = desk.app_log_size()
    start = time.monotonic()
    desk.launch()
    failed = wait_for(30, lambda: "helper register failed" in desk.app_log(mark))
    seconds = time.monotonic() - start
    line = next((x for x in desk.app_log(mark).splitlines() if "helper regist" in x), "")
    r.check("launching with no polkit agent: registering fails within a few seconds",
            failed and seconds < 10 and unit_state(m, "UnitFileState") == "masked",
            f"after {seconds:.1f} s: {line}")
    desk.stop_app()
    # A launch asks no one by itself, not even with an administrator at the agent: registering
    # fails at once, and the menu offers to finish the setup (seen once, onboarding does not
    # open by itself again).
    mark, asked = desk.app_log_size(), desk.agent_log().count("AUTHENTICATING")
    desk.start_app(agent="right")
    failed = wait_for(30, lambda: "helper register failed" in desk.app_log(mark))
    line = next((x for x in desk.app_log(mark).splitlines() if "helper regist" in x), "")
    # "Finish setup…" is the menu's first item that can be chosen while the helper is not set up.
    desk.menu(1)
    onboarding = wait_for(15, lambda: desk.windows("Welcome to roduvera"))
    r.check("launching with an administrator at the polkit agent asks nothing: registering "
            "fails, and Finish setup… opens onboarding",
            failed and onboarding and desk.agent_log().count("AUTHENTICATING") == asked and
            unit_state(m, "UnitFileState") == "masked", line)
    desk.shot("onboarding")
    # Its way: "Open Login Items…" (the window's first button, which has the focus), then the
    # switch (the Login Items window's one control).
    if onboarding:
        desk.key("space", desk.windows("Welcome to roduvera")[0])
    login_items = wait_for(10, lambda: desk.windows("Login Items"))
    if login_items:
        desk.key("space", desk.windows("Login Items")[0])
    wait_for(60, lambda: unit_state(m, "UnitFileState") == "static")
    state = unit_state(m, "UnitFileState")
    desk.shot("login-items")
    line = next((x for x in desk.app_log(mark).splitlines() if "helper registered" in x), "")
    prompts = re.findall(r"AUTHENTICATING FOR (\S+)", desk.agent_log())[asked:]
    r.check("the Login Items switch asks the administrator at the agent and registers the "
            "helper; arming works",
            login_items and state == "static" and "helper registered, status=1" in line and
            prompts == ["org.freedesktop.systemd1.manage-unit-files"] and arm(desk, logind),
            f"{state}; {line or desk.app_log(mark)[-200:]}; polkit asked for "
            f"{', '.join(prompts) or 'nothing'}")
    desk.stop_agent()


def check_background_steps_ask_nobody(m, desk, logind, r):
    """An approved helper that cannot start: the launch's warm-up and then recovery re-register
    it in the background, with an administrator at the polkit agent, and nobody is asked."""
    desk.stop_app()
    m.run(f"systemctl stop {UNIT}; systemctl mask {UNIT}")
    mark, asked = desk.app_log_size(), desk.agent_log().count("AUTHENTICATING")
    desk.start_app(agent="right")
    reloads = lambda: desk.app_log(mark).count("reload: unregister failed")  # noqa: E731
    warmed = wait_for(45, lambda: reloads() >= 2)
    lines = [x for x in desk.app_log(mark).splitlines() if "warming up" in x or "reload:" in x]
    r.check("warm-up at launch: its reloads are refused without asking, the agent is asked "
            "nothing",
            warmed and desk.agent_log().count("AUTHENTICATING") == asked and
            unit_state(m, "UnitFileState") == "masked", " ".join(lines[:3]))
    # Keep-awake asked for from a terminal: recovery's rounds re-register in the background too.
    before = reloads()
    desk.run("timeout 20 roduvera on", 25)
    recovered = "helper unreachable \u2014 reconnecting" in desk.app_log(mark) and reloads() > before
    r.check("recovery: its reloads are refused without asking, the agent is asked nothing",
            recovered and desk.agent_log().count("AUTHENTICATING") == asked and
            unit_state(m, "UnitFileState") == "masked",
            next((x for x in desk.app_log(mark).splitlines() if "reconnect round" in x), ""))
    desk.stop_app()
    desk.stop_agent()
    m.run(f"systemctl unmask {UNIT}")


def check_journals(m, desk, r):
    helper = m.journal("-t roduvera-helper")
    r.check("journalctl -t roduvera-helper", "[roduvera-helper] launch uid=0" in helper and
            "dead man's switch" in helper, helper.splitlines()[0] if helper else "empty")
    app = desk.app_journal()
    r.check("the user's journal has roduvera's lines",
            "[roduvera] helper unregister failed" in app and "[roduvera] helper registered" in app,
            app.splitlines()[-1] if app else "empty")


def screenshot(c, out, name):
    screen = c.root() / STATE.lstrip("/") / "Xvfb_screen0"
    if screen.exists():
        subprocess.run(["convert", f"xwd:{screen}", str(out / f"{name}.png")],
                       stderr=subprocess.DEVNULL)


def container_checks(rootfs, deb, next_deb, out, r, keep):
    upgrade = upgraded_package(deb)
    with open(out / "nspawn.log", "w") as log, Container(rootfs, deb.parent, log) as c:
        if not r.check("systemd-nspawn starts systemd as the container's PID 1", c.leader,
                       (out / "nspawn.log").read_text()[-300:]):
            return
        m = c.machine()
        try:
            boot_and_install(c, deb, r)
            desk, logind = Desktop(m), Logind(m)
            desk.shot = lambda name: screenshot(c, out, name)
            r.check("an active seat0 session for tester", desk.start() and desk.session() ==
                    "Active=yes Class=user Remote=no Seat=seat0 Type=x11", desk.session())
            # tester is the machine's administrator (group sudo) with a password, which the
            # polkit agent of guest/agent.py types when asked.
            password = secrets.token_hex(12)
            m.run(f"printf 'tester:{password}\\n' | chpasswd && printf '{password}\\n' | "
                  f"install -o tester -m 600 /dev/stdin {STATE}/password")
            check_activation(m, desk, logind, r)
            check_arming(m, desk, logind, r)
            screenshot(c, out, "armed")
            check_panel_menu(m, desk, r)
            check_app_killed(m, desk, logind, r)
            check_helper_stops_while_on(m, desk, logind, r)
            check_upgrade_while_on(m, desk, logind, r, upgrade)
            check_two_users(m, desk, logind, r)
            check_refused_caller(m, desk, logind, r)
            check_uninstall_refused(m, desk, logind, r, None, "with no polkit agent")
            check_uninstall_refused(m, desk, logind, r, "wrong", "refused at the polkit agent")
            check_uninstall_approved(m, desk, logind, r)
            screenshot(c, out, "registered-again")
            check_background_steps_ask_nobody(m, desk, logind, r)
            check_journals(m, desk, r)
            updates.check_updates(c, m, desk, r, deb, next_deb)
        finally:
            (out / "journal.txt").write_text(m.out("journalctl --no-pager -o short-monotonic"))
            (out / "roduvera.log").write_text(desk.app_log())
            (out / "agent.log").write_text(desk.agent_log())
            if keep:
                input(f"container kept: nsenter -t {c.leader} -a /bin/bash; Return ends it ")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--deb", type=pathlib.Path, help="test this package, do not build one")
    parser.add_argument("--no-lid", action="store_true", help="leave out the qemu guest")
    parser.add_argument("--keep", action="store_true", help="keep the container until Return")
    args = parser.parse_args()
    reason = skip_reason()
    if reason:
        print(f"SKIP  system tests: {reason}")
        return SKIP
    # A TERM (a time-out) still shuts the container down on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    LOCK.parent.mkdir(parents=True, exist_ok=True)
    lock = open(LOCK, "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        print(f"waiting for another system-test run on this machine ({LOCK})", flush=True)
        fcntl.flock(lock, fcntl.LOCK_EX)
    out = pathlib.Path(os.environ.get("RODUVERA_SYSTEM_OUT", "/tmp/roduvera-system/out"))
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    start = time.monotonic()
    deb = args.deb.resolve() if args.deb else build_package(out)
    next_deb = updates.build_next_package(deb, out)
    rootfs, stamp = ensure_rootfs(dependencies(deb), out)
    print(f"package {deb.name}, rootfs ready after {time.monotonic() - start:.0f} s", flush=True)
    r = Report()
    container_checks(rootfs, deb, next_deb, out, r, args.keep)
    print(f"container checks done after {time.monotonic() - start:.0f} s", flush=True)
    if not args.no_lid:
        import lidvm
        lidvm.run(rootfs, stamp, deb, out, r)
    print(f"total {time.monotonic() - start:.0f} s; logs in {out}")
    print(r.summary())
    return 0 if r.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
