#!/usr/bin/python3
"""Figures for roduvera-helper on a private system bus with dbusmock's logind.

    bench/helper-bench.py BUILD_DIR

BUILD_DIR must be a test build (RODUVERA_TEST_BUILD=ON) so that its test client is trusted;
for figures that mean something use one without sanitizers. Measures:
  - the helper's resident set size when idle (goal: at most 3 MiB);
  - the median HelperVersion round trip, beside the median CanSuspend round trip of mock logind
    on the same bus, both from the same in-process client, and a whole `busctl call` for
    reference (goal: HelperVersion at most twice CanSuspend);
  - 1,000 concurrent clients each arming and disarming: all answered, RSS growth at most
    10 MiB."""

import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE_DIR / "tests" / "integration"))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "integration" / "helper"))

from conftest import Mocks, PrivateBus  # noqa: E402
from helper_fixtures import FakeSysfs, Helper  # noqa: E402


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def memory_kib(pid):
    """RSS, its anonymous part, and PSS (shared library pages divided among their users)."""
    fields = {}
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("VmRSS", "RssAnon", "RssFile"):
            fields[key] = int(value.split()[0])
    for line in pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        if line.startswith("Pss:"):
            fields["Pss"] = int(line.split()[1])
    return fields


def client(build_dir, env, *args):
    out = subprocess.run([str(build_dir / "tests" / "roduvera-test-client"), *args], env=env,
                         capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise RuntimeError(f"test client {args} failed: {out.stdout} {out.stderr}")
    return out.stdout.split()


def main():
    build_dir = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/bench").resolve()
    with tempfile.TemporaryDirectory(prefix="roduvera-bench-") as work:
        work = pathlib.Path(work)
        (work / "system-services").mkdir()
        bus = PrivateBus(work, "system", work / "system-services")
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus.address)
        env.pop("JOURNAL_STREAM", None)
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address
        mocks = Mocks(bus, env, work)
        sysfs = FakeSysfs(build_dir)
        helper = None
        try:
            mocks.spawn_template("logind")
            helper = Helper(build_dir, bus, work)
            client(build_dir, env, "--time", "20", "it.ruvev.roduvera.helper",
                   "/it/ruvev/roduvera/helper", "it.ruvev.roduvera.helper", "HelperVersion")
            time.sleep(0.5)
            idle = rss_kib(helper.proc.pid)
            idle_detail = memory_kib(helper.proc.pid)

            rounds = []
            for _ in range(5):
                ours = client(build_dir, env, "--time", "2000", "it.ruvev.roduvera.helper",
                              "/it/ruvev/roduvera/helper", "it.ruvev.roduvera.helper",
                              "HelperVersion")
                logind = client(build_dir, env, "--time", "2000", "org.freedesktop.login1",
                                "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                "CanSuspend")
                rounds.append((float(ours[1]), float(logind[1])))
            version_us = statistics.median(r[0] for r in rounds)
            cansuspend_us = statistics.median(r[1] for r in rounds)
            busctl = []
            for _ in range(50):
                start = time.monotonic()
                subprocess.run(["busctl", f"--address={bus.address}", "call",
                                "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "CanSuspend"],
                               check=True, capture_output=True)
                busctl.append((time.monotonic() - start) * 1e6)

            swarm = client(build_dir, env, "--swarm", "1000")
            time.sleep(0.5)
            after = rss_kib(helper.proc.pid)
            peak = None
            for line in pathlib.Path(f"/proc/{helper.proc.pid}/status").read_text().splitlines():
                if line.startswith("VmHWM:"):
                    peak = int(line.split()[1])
            alive = helper.alive()
        finally:
            if helper:
                helper.stop()
            mocks.stop()
            bus.stop()
            sysfs.clear()

    print(f"idle RSS                      {idle / 1024:.2f} MiB (goal <= 3 MiB)")
    print(f"  of which anonymous          {idle_detail['RssAnon'] / 1024:.2f} MiB, file-backed "
          f"{idle_detail['RssFile'] / 1024:.2f} MiB; PSS {idle_detail['Pss'] / 1024:.2f} MiB")
    print(f"HelperVersion round trip      median {version_us:.1f} us")
    print(f"mock logind CanSuspend        median {cansuspend_us:.1f} us "
          f"(ratio {version_us / cansuspend_us:.2f}, goal <= 2)")
    print(f"busctl call CanSuspend        median {statistics.median(busctl):.0f} us "
          "(whole process, for reference)")
    print(f"1000 clients arm+disarm       {' '.join(swarm)}")
    print(f"RSS after the swarm           {after / 1024:.2f} MiB, peak {peak / 1024:.2f} MiB, "
          f"growth {(after - idle) / 1024:.2f} MiB, peak growth {(peak - idle) / 1024:.2f} MiB "
          "(goal <= 10 MiB)")
    print(f"helper alive afterwards       {alive}")


if __name__ == "__main__":
    main()
