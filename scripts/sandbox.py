#!/usr/bin/python3
"""The roduvera sandbox: the whole system on any Linux machine, without touching it.

scripts/run.sh builds roduvera and starts the sandbox; `scripts/sandbox.py --help` lists the
commands that drive it. The parts are in sandboxing/ (its __init__ names them); the commands
are the table in sandboxing/commands.py.
"""

from sandboxing.commands import main

if __name__ == "__main__":
    main()
