#!/usr/bin/python3
"""The administrator at the desktop's polkit agent: polkit's text agent (pkttyagent) registered
for one process, on a pseudo-terminal of its own, and someone typing at it whenever it asks for
a password: the right one, or (MODE wrong) a wrong one.

  agent.py PID MODE PASSWORD_FILE READY_FILE

READY_FILE appears once polkitd has the agent (pkttyagent closes its --notify-fd). What the
agent prints goes to stdout. Ends with pkttyagent, or on SIGTERM, which it passes on.
"""
import os
import pty
import select
import signal
import sys
import termios
import time

pid, mode, password_file, ready_path = sys.argv[1:5]
with open(password_file) as f:
    password = f.read().strip()
if mode == "wrong":
    password = "not-" + password

notify_r, notify_w = os.pipe()
child, terminal = pty.fork()
if child == 0:
    os.close(notify_r)
    os.set_inheritable(notify_w, True)
    os.execv("/usr/bin/pkttyagent", ["pkttyagent", "--process", pid, "--notify-fd", str(notify_w)])
os.close(notify_w)
signal.signal(signal.SIGTERM, lambda *_: (os.kill(child, signal.SIGTERM), sys.exit(0)))


def echo_off():
    # The master side reads the terminal's settings as the agent set them.
    return not termios.tcgetattr(terminal)[3] & termios.ECHO


said = ""  # what the agent printed since the last answer
fds = [terminal, notify_r]
while fds:
    readable, _, _ = select.select(fds, [], [])
    if notify_r in readable and not os.read(notify_r, 64):
        fds.remove(notify_r)
        open(ready_path, "w").close()
        print("agent.py: registered with polkitd", flush=True)
    if terminal in readable:
        try:
            data = os.read(terminal, 4096).decode(errors="replace")
        except OSError:
            break
        if not data:
            break
        print(data, end="", flush=True)
        said += data
        if said.rstrip().endswith(":") and "assword" in said.rsplit("\n", 1)[-1]:
            # The agent flushes the terminal's input before it reads: answer once echo is off.
            end = time.monotonic() + 5
            while not echo_off() and time.monotonic() < end:
                time.sleep(0.01)
            os.write(terminal, (password + "\n").encode())
            print(f"<{mode} password typed>", flush=True)
            said = ""
print(f"agent.py: pkttyagent ended, status {os.waitpid(child, 0)[1]}", flush=True)
