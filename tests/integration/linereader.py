"""Reading a driver's answers a line at a time, with a time-out."""

import os
import select
import time


class LineReader:
    """Splits lines from its own buffer: answers may arrive several in one chunk, and select()
    only tells about bytes not read yet."""

    def __init__(self, stream):
        self.fd = stream.fileno()
        self.pending = b""
        self.ended = False

    def has_line(self):
        return b"\n" in self.pending

    def wait_readable(self, timeout):
        """True when a line is buffered or more bytes arrived within timeout."""
        if self.has_line():
            return True
        ready, _, _ = select.select([self.fd], [], [], max(timeout, 0))
        return bool(ready)

    def read_line(self, timeout):
        """The next line without its newline; None at the end of the stream; TimeoutError."""
        deadline = time.monotonic() + timeout
        while not self.has_line():
            if self.ended:
                return None
            ready, _, _ = select.select([self.fd], [], [], max(deadline - time.monotonic(), 0))
            if not ready:
                raise TimeoutError("no answer within the time-out")
            chunk = os.read(self.fd, 4096)
            if not chunk:
                self.ended = True
                if not self.pending:
                    return None
                self.pending += b"\n"
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode()
