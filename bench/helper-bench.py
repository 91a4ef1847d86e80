#!/usr/bin/python3
"""Figures for roduvera-helper beside honest yardsticks, in one run.

    bench/helper-bench.py [BUILD_DIR]

BUILD_DIR (default build/bench) must be a test build (RODUVERA_TEST_BUILD=ON) so that its
test client is trusted, and one without sanitizers for figures that mean something:

    cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DRODUVERA_TEST_BUILD=ON
    cmake --build build/bench --target roduvera-helper roduvera-test-client

Everything runs on a private bus of the system type with the system bus's limits, with
dbusmock's logind and polkitd (granting the helper's action). The yardsticks:
  - the bus daemon's own GetId round trip: what one call through the bus costs at least;
  - a minimal C server on libsystemd (sd-bus and sd-event, one method returning a string),
    built here from source with the system's compiler.
Measured: round trips of GetId, the minimal server's method and HelperVersion (median and
p99); RSS and PSS of the helper and of the minimal server when idle; open descriptors; wakeups
(context switches) while 200 unrelated connections come and go; 1,000 concurrent clients each
arming and disarming against a logind that takes 20 ms a call: answers, RSS growth,
descriptors afterwards. Goals: idle RSS <= 1.2 x the minimal server's; HelperVersion median
<= 1.5 x GetId; zero wakeups from unrelated traffic; RSS growth <= 10 MiB for 1,000 clients."""

import os
import pathlib
import subprocess
import sys
import tempfile
import time

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE_DIR / "tests" / "mocks"))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "integration"))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "integration" / "helper"))

import dbus  # noqa: E402

from conftest import Mocks, PrivateBus  # noqa: E402
from helper_fixtures import SYSTEM_TYPE_CONFIG, Helper, HelperRoot, slow_logind  # noqa: E402

MINIMAL_NAME = "it.ruvev.roduvera.bench.Minimal"
MINIMAL_SERVER = r"""
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

static int version(sd_bus_message *m, void *userdata, sd_bus_error *error) {
    return sd_bus_reply_method_return(m, "s", "2.1.0");
}

static const sd_bus_vtable vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("HelperVersion", "", "s", version, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

int main(void) {
    sd_event *event = NULL;
    sd_bus *bus = NULL;
    if (sd_event_default(&event) < 0 || sd_bus_open_system(&bus) < 0 ||
        sd_bus_attach_event(bus, event, 0) < 0 ||
        sd_bus_add_object_vtable(bus, NULL, "/minimal", "it.ruvev.roduvera.bench.Minimal",
                                 vtable, NULL) < 0 ||
        sd_bus_request_name(bus, "it.ruvev.roduvera.bench.Minimal", 0) < 0)
        return 1;
    return sd_event_loop(event) < 0;
}
"""


def status_kib(pid, *keys):
    fields = {}
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in keys:
            fields[key] = int(value.split()[0])
    return fields


def memory(pid):
    fields = status_kib(pid, "VmRSS", "RssAnon", "RssFile", "VmHWM")
    for line in pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        if line.startswith("Pss:"):
            fields["Pss"] = int(line.split()[1])
    return fields


def wakeups(pid):
    fields = status_kib(pid, "voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")
    return fields["voluntary_ctxt_switches"] + fields["nonvoluntary_ctxt_switches"]


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def mib(kib):
    return f"{kib / 1024:.2f} MiB"


def build_minimal(work):
    source = work / "minimal.c"
    source.write_text(MINIMAL_SERVER)
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "libsystemd"], check=True,
                           capture_output=True, text=True).stdout.split()
    binary = work / "minimal-server"
    subprocess.run(["cc", "-O2", "-o", str(binary), str(source), *flags], check=True)
    return binary


def timed(build_dir, env, count, destination, path, interface, method):
    out = subprocess.run([str(build_dir / "tests" / "roduvera-test-client"), "--time", str(count),
                          destination, path, interface, method], env=env, capture_output=True,
                         text=True, timeout=600)
    if out.returncode != 0:
        raise RuntimeError(f"timing {method} failed: {out.stdout} {out.stderr}")
    words = out.stdout.split()
    return dict(zip(words[0::2], map(float, words[1::2])))


def main():
    build_dir = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/bench").resolve()
    if not (build_dir / "tests" / "roduvera-test-client").exists():
        sys.exit(f"helper-bench: {build_dir} has no test client; see the usage at the top")
    with tempfile.TemporaryDirectory(prefix="roduvera-bench-") as work:
        work = pathlib.Path(work)
        minimal_binary = build_minimal(work)
        (work / "system-services").mkdir()
        bus = PrivateBus(work, "system", work / "system-services", config=SYSTEM_TYPE_CONFIG)
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus.address)
        env.pop("JOURNAL_STREAM", None)
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address
        mocks = Mocks(bus, env, work)
        sysfs = HelperRoot(build_dir)
        helper = None
        minimal = None
        try:
            mocks.spawn_template("logind")
            mocks.spawn_polkit()
            helper = Helper(build_dir, bus, work)
            minimal = subprocess.Popen([str(minimal_binary)], env=env)
            if not bus.wait_for_name(MINIMAL_NAME):
                raise RuntimeError("the minimal server did not take its name")
            hpid, mpid = helper.proc.pid, minimal.pid

            calls = {
                "bus daemon GetId": ("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetId"),
                "minimal server": (MINIMAL_NAME, "/minimal", MINIMAL_NAME, "HelperVersion"),
                "helper HelperVersion": ("it.ruvev.roduvera.helper", "/it/ruvev/roduvera/helper",
                                         "it.ruvev.roduvera.helper", "HelperVersion"),
            }
            for args in calls.values():
                timed(build_dir, env, 50, *args)  # warm up
            time.sleep(0.5)
            idle = {"helper": memory(hpid), "minimal": memory(mpid)}
            fds = {"helper": descriptors(hpid), "minimal": descriptors(mpid)}
            # Interleaved rounds, so that drift of the machine touches all alike.
            rounds = {label: [] for label in calls}
            for _ in range(5):
                for label, args in calls.items():
                    rounds[label].append(timed(build_dir, env, 2000, *args))
            trips = {label: {key: sorted(r[key] for r in rs)[len(rs) // 2]
                             for key in ("median_us", "p99_us")}
                     for label, rs in rounds.items()}

            time.sleep(0.3)
            before = {"helper": wakeups(hpid), "minimal": wakeups(mpid)}
            for _ in range(200):
                c = dbus.bus.BusConnection(bus.address)
                c.close()
            time.sleep(1.0)
            woke = {"helper": wakeups(hpid) - before["helper"],
                    "minimal": wakeups(mpid) - before["minimal"]}

            slow_logind(bus, 0.02)
            started = time.monotonic()
            swarm = subprocess.run([str(build_dir / "tests" / "roduvera-test-client"), "--swarm",
                                    "1000"], env=env, capture_output=True, text=True, timeout=600)
            swarm_s = time.monotonic() - started
            time.sleep(1.0)
            after = memory(hpid)
            fds_after = descriptors(hpid)
            alive = helper.alive()
        finally:
            if minimal:
                minimal.terminate()
                minimal.wait(5)
            if helper:
                helper.stop()
            mocks.stop()
            bus.stop()
            sysfs.clear()

    h, m = idle["helper"], idle["minimal"]
    print(f"{'':26}{'helper':>14}{'minimal C server':>20}")
    print(f"{'idle RSS':26}{mib(h['VmRSS']):>14}{mib(m['VmRSS']):>20}"
          f"   ratio {h['VmRSS'] / m['VmRSS']:.2f} (goal <= 1.2)")
    print(f"{'  anonymous':26}{mib(h['RssAnon']):>14}{mib(m['RssAnon']):>20}")
    print(f"{'  file-backed':26}{mib(h['RssFile']):>14}{mib(m['RssFile']):>20}")
    print(f"{'idle PSS':26}{mib(h['Pss']):>14}{mib(m['Pss']):>20}"
          f"   ratio {h['Pss'] / m['Pss']:.2f}")
    print(f"{'open descriptors':26}{fds['helper']:>14}{fds['minimal']:>20}")
    print(f"{'wakeups, 200 unrelated':26}{woke['helper']:>14}{woke['minimal']:>20}   (goal 0)")
    print()
    getid = trips["bus daemon GetId"]["median_us"]
    for label, t in trips.items():
        print(f"{label:26}median {t['median_us']:7.1f} us   p99 {t['p99_us']:7.1f} us"
              f"   {t['median_us'] / getid:.2f} x GetId")
    print("  (goal: HelperVersion median <= 1.5 x GetId)")
    print()
    print(f"1000 clients arm+disarm   {swarm.stdout.strip()} in {swarm_s:.1f} s "
          f"(logind 20 ms a call)")
    print(f"  RSS afterwards          {mib(after['VmRSS'])}, peak {mib(after['VmHWM'])}; growth "
          f"{mib(after['VmRSS'] - h['VmRSS'])}, peak growth {mib(after['VmHWM'] - h['VmRSS'])} "
          "(goal <= 10 MiB)")
    print(f"  descriptors afterwards  {fds_after} (idle {fds['helper']})")
    print(f"  helper alive afterwards {alive}")


if __name__ == "__main__":
    main()
