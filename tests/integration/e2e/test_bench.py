"""The benchmarks in bench/ still run: each in its short mode against this build, with every
figure it reports. Their numbers mean nothing here (sanitizers, a busy machine) and are not
judged; that they come at all is what is tested, along with what the benchmarks check on the way
(keep-awake really held when TurnOn answers, every command's exit status, every swarm answer)."""

import os
import re
import subprocess

import pytest

from test_e2e import BUILD, TOP

NUMBER = r"[0-9]+(?:\.[0-9]+)?"

BENCHES = {
    "app": (["bench/app_bench.py", "--smoke", "--build", str(BUILD)], [
        rf"roduvera +median {NUMBER} ms \(min {NUMBER}, max {NUMBER}, 1 launches\)",
        rf"mini-tray +median {NUMBER} ms",
        rf"roduvera Off +{NUMBER} MiB / {NUMBER} MiB",
        rf"roduvera On +{NUMBER} MiB / {NUMBER} MiB",
        rf"roduvera On +{NUMBER} / {NUMBER} +CPU {NUMBER} ms",
        rf"roduvera On +{NUMBER} \({NUMBER}\)",
        rf"TurnOn over the session bus +median +{NUMBER} ms +p90 +{NUMBER} ms",
        rf"logind's Inhibit, called directly +median +{NUMBER} ms +p90 +{NUMBER} ms",
        rf"roduvera run -- true +median +{NUMBER} ms +p90 +{NUMBER} ms",
        rf"systemd-inhibit --what=handle-lid-switch true +median +{NUMBER} ms +p90 +{NUMBER} ms",
        rf"ratio of the medians {NUMBER} x \(of the p90s {NUMBER} x\); goal <= 2 x: (met|MISSED)",
    ]),
    "helper": (["bench/helper-bench.py", "--smoke", str(BUILD)], [
        rf"idle RSS +{NUMBER} MiB +{NUMBER} MiB +ratio {NUMBER}",
        r"open descriptors +[0-9]+ +[0-9]+",
        r"wakeups, 20 unrelated +[0-9]+ +[0-9]+",
        rf"bus daemon GetId +median +{NUMBER} us +p99 +{NUMBER} us",
        rf"helper HelperVersion +median +{NUMBER} us +p99 +{NUMBER} us +{NUMBER} x GetId",
        r"50 clients arm\+disarm +answered 100 of 100 errors 0",
        r"helper alive afterwards True",
    ]),
}


@pytest.mark.parametrize("name", BENCHES)
def test_the_benchmark_runs_and_gives_every_figure(name, tmp_path):
    command, figures = BENCHES[name]
    env = dict(os.environ, RODUVERA_SANDBOX_DIR=str(tmp_path / "sandbox"))
    for variable in ("DBUS_SYSTEM_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS", "JOURNAL_STREAM"):
        env.pop(variable, None)
    out = subprocess.run(["/usr/bin/python3", *command], cwd=TOP, env=env, capture_output=True, text=True,
                         timeout=100)
    assert out.returncode == 0, f"{' '.join(command)} ended with {out.returncode}:\n{out.stdout}\n{out.stderr}"
    missing = [figure for figure in figures if not re.search(figure, out.stdout)]
    assert not missing, f"figures missing from {' '.join(command)}: {missing}\n{out.stdout}"
