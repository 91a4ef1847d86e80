"""The roduvera sandbox behind scripts/sandbox.py, in parts:

  base       where a sandbox lives, the build it runs, its state file and buses, how it fails
  laptop     the fake laptop a start lays out
  processes  the process groups a start records and a stop ends
  bringup    start and stop
  driving    the laptop's controls and roduvera's user interface, driven by text
  status     status and env
  commands   the table of commands: the command line, the help and the README's list
"""

import pathlib
import sys

# The stand-ins the sandbox shares with the tests.
MOCKS = pathlib.Path(__file__).resolve().parents[2] / "tests" / "mocks"
sys.path.insert(0, str(MOCKS))
