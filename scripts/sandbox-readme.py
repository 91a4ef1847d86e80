#!/usr/bin/python3
"""Writes the README's list of the sandbox's commands from the sandbox's table of commands
(sandboxing/commands.py), or checks that the README is in step with it.

  scripts/sandbox-readme.py           rewrites the list in README.md
  scripts/sandbox-readme.py --check   exits 1, saying what differs, when README.md has drifted
                                      from the table: its list is not the table's, or it or the
                                      sandbox's own hints name a command, or the README an option
                                      of start, that the sandbox does not have

ctest runs the check (sandbox_readme): a command added, renamed or removed without the README
following fails the tests.
"""

import difflib
import pathlib
import re
import sys

from sandboxing import bringup, commands

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"
BEGIN = "<!-- Written by scripts/sandbox-readme.py from the sandbox's table of commands. -->"
END = "<!-- End of what scripts/sandbox-readme.py writes. -->"
# The part of the README about the sandbox, where options of start are named.
SECTION = ("### Driving the sandbox", "\n## ")


def rewritten(text):
    """The README with its list as the table says."""
    if text.count(BEGIN) != 1 or text.count(END) != 1:
        sys.exit(f"{README}: the list's markers are missing; put\n{BEGIN}\n{END}\nwhere the list goes")
    start, end = text.index(BEGIN), text.index(END) + len(END)
    return text[:start] + "\n\n".join([BEGIN, "\n".join(commands.readme_lines()), END]) + text[end:]


def strays(text):
    """What the README and the sandbox's hints name that the table does not have."""
    known = set(commands.BY_NAME) | {"--help"}
    found = []
    for where, words in (("README.md", text), ("the first screen", bringup.FIRST_SCREEN),
                         ("the start's next steps", bringup.NEXT_STEPS)):
        found += [f"{where} names a command \u201c{name}\u201d the sandbox does not have"
                  for name in sorted(set(re.findall(r"scripts/sandbox\.py (-*[\w-]+)", words)) - known)]
    section = text[text.index(SECTION[0]):]
    section = section[:section.find(SECTION[1])] if SECTION[1] in section else section
    options = {option.flag for option in commands.START_OPTIONS} | {"--help"}
    found += [f"README.md names an option \u201c{flag}\u201d start does not have"
              for flag in sorted(set(re.findall(r"`(?:scripts/run\.sh )?(--[\w-]+)", section)) - options)]
    return found


def main():
    check = sys.argv[1:] == ["--check"]
    if sys.argv[1:] not in ([], ["--check"]):
        sys.exit(__doc__)
    text = README.read_text()
    wanted = rewritten(text)
    if not check:
        README.write_text(wanted)
        return
    problems = strays(text)
    if wanted != text:
        problems.append("README.md's list of the sandbox's commands is not the table's (scripts/sandbox-readme.py "
                        "writes it):\n" + "".join(difflib.unified_diff(text.splitlines(True), wanted.splitlines(True),
                                                                       "README.md", "as the table says")))
    for problem in problems:
        print(problem, file=sys.stderr)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
