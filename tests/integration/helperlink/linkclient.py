"""The helper-link driver as a test sees it: commands in, answer lines out."""

import subprocess

from linereader import LineReader


class LinkClient:
    def __init__(self, build_dir, env=None, request_timeout_ms=None):
        args = [] if request_timeout_ms is None else [str(request_timeout_ms)]
        self.proc = subprocess.Popen(
            [str(build_dir / "tests" / "roduvera-link-client"), *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=None, text=True, bufsize=1,
            env=env)
        self.lines = LineReader(self.proc.stdout)
        assert self.read(10) == "ready"

    def read(self, timeout=10.0):
        try:
            line = self.lines.read_line(timeout)
        except TimeoutError:
            raise TimeoutError("no answer from the link client") from None
        if line is None:
            raise EOFError(f"link client ended, status {self.proc.wait()}")
        return line

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def ask(self, command, timeout=10.0):
        self.send(command)
        return self.read(timeout)

    def no_answer_within(self, seconds):
        return not self.lines.wait_readable(seconds)

    def sync(self, command):
        """Runs a sync command; returns (result, milliseconds taken)."""
        answer = self.ask(command, timeout=30)
        _, result, ms = answer.split()
        return result == "true", int(ms)

    def ticks(self):
        """How often the client's main-queue tick has fired so far."""
        answer = self.ask("ticks")
        assert answer.startswith("ticks: "), answer
        return int(answer.split()[1])

    def close(self):
        if self.proc.poll() is None:
            try:
                self.send("quit")
                self.proc.wait(10)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode
