"""The helper-link driver as a test sees it: commands in, answer lines out."""

import os
import select
import subprocess
import time


class LinkClient:
    def __init__(self, build_dir, env=None):
        self.proc = subprocess.Popen(
            [str(build_dir / "tests" / "roduvera-link-client")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=None, text=True, bufsize=1,
            env=env)
        assert self.read(10) == "ready"

    def read(self, timeout=10.0):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            raise TimeoutError("no answer from the link client")
        line = self.proc.stdout.readline()
        if not line:
            raise EOFError(f"link client ended, status {self.proc.wait()}")
        return line.rstrip("\n")

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def ask(self, command, timeout=10.0):
        self.send(command)
        return self.read(timeout)

    def no_answer_within(self, seconds):
        ready, _, _ = select.select([self.proc.stdout], [], [], seconds)
        return not ready

    def sync(self, command):
        """Runs a sync command; returns (result, milliseconds taken)."""
        answer = self.ask(command, timeout=30)
        _, result, ms = answer.split()
        return result == "true", int(ms)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.send("quit")
                self.proc.wait(10)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode
