#!/usr/bin/python3
"""Inside the qemu guest (Debian's kernel, real udevd and logind): installs the package, arms
roduvera from its tray in tester's seat0 session and works a uinput lid switch. PASS/FAIL lines
go to /mnt/out/results.txt, the journal to /mnt/out/journal.txt."""

import glob
import subprocess
import sys
import time

sys.path.insert(0, "/mnt/system")
from evdev import UInput, ecodes  # noqa: E402

from rig import PRODUCT_DIR, STATE, Desktop, Logind, Machine, Report, wait_for  # noqa: E402

OUT = "/mnt/out"
m = Machine()
r = Report(sink=f"{OUT}/results.txt")
open(r.sink, "w").close()
desk, logind = Desktop(m), Logind(m)


def logind_since(start):
    return m.journal(f"-t systemd-logind -t systemd-sleep --since @{start}")


def set_lid(lid, closed):
    lid.write(ecodes.EV_SW, ecodes.SW_LID, 1 if closed else 0)
    lid.syn()


def main():
    # A real suspend would stop the guest: a stand-in /sys/power takes systemd-sleep's write.
    m.run("mount -t tmpfs -o mode=755,size=64k lid-power /sys/power && "
          "echo 'freeze mem' >/sys/power/state && echo 's2idle [deep]' >/sys/power/mem_sleep")
    m.run("modprobe uinput")
    lid = UInput({ecodes.EV_SW: [ecodes.SW_LID]}, name="roduvera-lid")
    watched = wait_for(60, lambda: "(roduvera-lid)" in m.journal("-u systemd-logind"))
    r.check("udev tags a uinput SW_LID device and logind watches it", watched,
            next((x for x in m.journal("-u systemd-logind").splitlines() if "roduvera-lid" in x),
                 ""))
    debs = glob.glob(f"{PRODUCT_DIR}/roduvera_*.deb")
    rc, text = m.run("DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "
                     f"{debs[0]}", timeout=600)
    if not r.check("apt installs the package", rc == 0, text[-200:] if rc else ""):
        return
    vt = ["XDG_VTNR=1"] if m.out("loginctl show-seat seat0 -p CanTTY --value") == "yes" else []
    desk.start(vt)
    started = desk.start_app() or desk.tray_icon()
    desk.menu(1)
    armed = wait_for(60, logind.lid_held) and wait_for(60, logind.app_armed)
    if not r.check("armed from the tray in the guest", started and armed, logind.inhibitors()):
        return

    start = int(time.time())
    set_lid(lid, True)
    asked = wait_for(30, lambda: "displaysleepnow" in m.journal("-t roduvera-helper") or
                     "sleepDisplayNow" in desk.app_log())
    time.sleep(3)
    log = logind_since(start)
    r.check("lid closed while armed: logind says \"Lid closed.\" and does not suspend",
            "Lid closed." in log and "Entering sleep state" not in log, log.replace("\n", " | "))
    r.check("lid closed while armed: the app asks for display sleep", asked,
            next((x for x in (m.journal("-t roduvera-helper") + "\n" + desk.app_log()).splitlines()
                  if "displaysleepnow" in x or "sleepDisplayNow" in x), "nothing within 30 s"))

    # The lid stays closed; the app dies, the helper lifts its inhibitor, and logind, which
    # keeps re-checking a closed lid, suspends with no new lid event.
    start = int(time.time())
    m.run(f"kill -9 {desk.app_pid()}")
    slept = wait_for(30, lambda: "Entering sleep state" in logind_since(start))
    r.check("lid still closed and the app killed: logind suspends", slept,
            logind_since(start).replace("\n", " | "))
    set_lid(lid, False)


try:
    main()
finally:
    with open(f"{OUT}/journal.txt", "w") as f:
        f.write(m.out("journalctl --no-pager -o short-monotonic"))
    subprocess.run(["cp", f"{STATE}/roduvera.stderr", f"{OUT}/roduvera.log"])
