"""The sandbox's commands, in one table. The command line is parsed from it (argparse, one
subcommand a command), and the help and the README's list of commands are written from it
(scripts/sandbox-readme.py writes the README's list, and checks it under ctest)."""

import argparse
import dataclasses
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
from typing import Callable, Optional

from sandboxing import bringup, driving, status
from sandboxing.base import RUN_COMMAND, Failure, fail, load_state
from sandboxing.laptop import THERMAL_NAMES

PROG = "scripts/sandbox.py"


def bad(message):
    """A mistake on the command line: one line naming it, exit 2, before anything is touched."""
    fail(f"{message} ({PROG} --help lists the commands)", 2)


# A command's argument, and the checks that refuse a bad one


@dataclasses.dataclass(frozen=True)
class Argument:
    shown: str  # as the help and the README show it
    needs: str  # what a command line without it lacks
    check: Callable[[str, str], None]  # (command, value): refuses a bad value with bad()


def one_of(*choices):
    def check(command, value):
        if value not in choices:
            bad(f"{command}: \u201c{value}\u201d is not {', '.join(choices[:-1])} or {choices[-1]}")

    return Argument("|".join(choices), " or ".join(choices), check)


def percentage(command, value):
    if not (value.isdigit() and 0 <= int(value) <= 100):
        bad(f"{command}: \u201c{value}\u201d is not a percentage from 0 to 100")


def png_file(command, value):
    if pathlib.Path(value).suffix.lower() != ".png":
        bad(f"{command}: \u201c{value}\u201d does not end in .png (the screen is saved as PNG)")
    folder = pathlib.Path(value).absolute().parent
    if not folder.is_dir():
        bad(f"{command}: the folder {folder} does not exist")
    if not os.access(folder, os.W_OK):
        bad(f"{command}: the folder {folder} is not writable")


def title(command, value):
    if not value.strip():
        bad(f"{command}: the title is empty")


# An option of start


@dataclasses.dataclass(frozen=True)
class Option:
    flag: str
    summary: str
    value: str = ""  # the name of its value, for an option that takes one
    check: Optional[Callable[[str], object]] = None  # the value as given: the value start gets
    default: object = False

    @property
    def shown(self):
        return f"{self.flag} {self.value}" if self.value else self.flag

    @property
    def key(self):
        """Its name in the options start gets."""
        return self.flag[2:]


def panel(value):
    if value not in bringup.PANELS:
        bad(f"start --panel: \u201c{value}\u201d is not light or dark")
    return value


def milliseconds(value):
    if not (value.isdigit() and int(value) > 0):
        bad(f"start --thermal-interval-ms: \u201c{value}\u201d is not a number of milliseconds")
    return int(value)


START_OPTIONS = (
    Option("--xvfb", "on a screen of its own (Xvfb) even where there is a desktop"),
    Option("--unapproved", "the helper not registered, and systemd refusing unit changes that ask no "
           "administrator, as for a desktop user: the registration roduvera tries by itself at launch is "
           "refused, so it shows its first-run onboarding; the Login Items switch, which may ask, goes through"),
    Option("--panel", "a light tray panel instead of the dark one", "light", panel, "dark"),
    Option("--xembed", "an XEmbed tray (trayer) instead of the StatusNotifierItem tray; the menu is then only "
           "reachable with click-tray"),
    Option("--no-app", "the buses and mock services only"),
    Option("--thermal-interval-ms", "a test build samples the heat every MS milliseconds instead of every 5 s, "
           "so that minutes of samples take seconds", "MS", milliseconds, None),
)


# The table


@dataclasses.dataclass(frozen=True)
class Command:
    name: str
    summary: str
    run: Callable
    argument: Optional[Argument] = None
    options: tuple = ()
    running: bool = True  # it acts on a running sandbox, whose state it reads first

    @property
    def usage(self):
        return f"{self.name} {self.argument.shown}" if self.argument else \
            f"{self.name} [OPTIONS]" if self.options else self.name


COMMANDS = (
    Command("menu", "open roduvera's tray menu and choose the item", driving.choose_menu_item,
            Argument('"TITLE"', "the title of a menu item", title)),
    Command("press", "press a button in roduvera's front window or alert", driving.press_button,
            Argument('"BUTTON"', "the title of a button", title)),
    Command("close", "close roduvera's front window", driving.close_front_window),
    Command("click-tray", "click the tray icon: the menu opens on the screen", driving.click_tray),
    Command("screenshot", "save what the sandbox's screen shows", driving.screenshot,
            Argument("FILE.png", "a file name (FILE.png)", png_file)),
    Command("lid", "close or open the lid", driving.lid, one_of("close", "open")),
    Command("power", "pull the mains, or plug them in", driving.power, one_of("unplug", "plug")),
    Command("charge", "set the battery's charge (0 to 100)", driving.charge,
            Argument("PERCENT", "a percentage from 0 to 100", percentage)),
    Command("thermal", "heat the machine: " + ", ".join(f"{level} {name}" for level, name in THERMAL_NAMES.items()),
            driving.thermal, one_of(*map(str, THERMAL_NAMES))),
    Command("display", "attach or detach an external display", driving.display, one_of("plug", "unplug")),
    Command("status", "inhibitors held, backlight, the last log lines", status.print_status),
    Command("env", "exports that put a terminal in the sandbox as its roduvera sees it: buses, screen, settings "
            "and runtime folders, accessibility, the installed roduvera first on PATH", status.print_env),
    Command("start", f"start it all in the background ({RUN_COMMAND} does)", bringup.start,
            options=START_OPTIONS, running=False),
    Command("stop", "stop everything the sandbox started", bringup.stop, running=False),
)
BY_NAME = {command.name: command for command in COMMANDS}
HELP_ROW = ("--help", "these commands, and the options of start")


# The help and the README's list, written from the table

WIDTH = 100
# The column the summaries start in: after the longest command as it is typed, and two spaces.
LEAD_WIDTH = len(PROG) + 1 + max(len(command.usage) for command in COMMANDS) + 2

HELP_INTRO = f"""The roduvera sandbox: the whole system on any Linux machine, without touching it.

{RUN_COMMAND} builds roduvera and starts the sandbox; then drive it with:
"""

HELP_OUTRO = """
Titles are the ones on the screen; ... stands for \u2026, and case does not matter. Each command
prints one line saying what it did and exits 0, or one line saying why not and exits 1 (2 for
a mistake on its command line).

Its state and logs live in $RODUVERA_SANDBOX_DIR (default /tmp/roduvera-sandbox-$UID), so
sandboxes with different folders run side by side; every command acts on the one it names.

Private system and session buses, dbusmock's logind, UPower and systemd, a ScreenSaver and a
PackageKit stand-in, a temporary sysfs tree (lid, power supply, thermal zones, DRM connectors,
backlight), the helper activated by the private system bus from the installed tree, a tray
(a StatusNotifierWatcher and host of the sandbox's own), the accessibility bus, and roduvera on
the current desktop, or on Xvfb where there is none."""


def rows(entries, indent, marker="", more=""):
    """(lead, summary) entries as lines: indent, the lead padded to a column, marker, then the
    summary wrapped at WIDTH, its later lines starting with more under the marker."""
    lines = []
    for lead, summary in entries:
        lines += textwrap.wrap(summary, WIDTH, initial_indent=f"{indent}{lead:<{LEAD_WIDTH}}{marker}",
                               subsequent_indent=" " * (len(indent) + LEAD_WIDTH) + more, break_on_hyphens=False)
    return lines


def help_text():
    entries = []
    for command in COMMANDS:
        entries.append((f"{PROG} {command.usage}", command.summary))
        entries += [(f"    {option.shown}", option.summary) for option in command.options]
    return "\n".join([HELP_INTRO, *rows(entries, "  "), HELP_OUTRO])


def readme_lines():
    """The README's list of commands, as the code block it stands in (indented four spaces)."""
    entries = [(f"{PROG} {command.usage}", command.summary) for command in COMMANDS]
    entries.append((f"{PROG} {HELP_ROW[0]}", HELP_ROW[1]))
    return rows(entries, "    ", "# ", "#   ")


# The command line


class Parser(argparse.ArgumentParser):
    """argparse, saying a mistake as the sandbox says it: one line, exit 2."""

    def error(self, message):
        bad(f"{self.prog.removeprefix(PROG).strip() or 'sandbox.py'}: {message}")


def parser():
    top = Parser(prog=PROG, add_help=False, allow_abbrev=False)
    subcommands = top.add_subparsers(dest="command", parser_class=Parser)
    for command in COMMANDS:
        sub = subcommands.add_parser(command.name, prog=f"{PROG} {command.name}", usage=f"{PROG} {command.usage}",
                                     description=command.summary, allow_abbrev=False)
        if command.argument:
            sub.add_argument("words", nargs="*", metavar=command.argument.shown.strip('"'))
        else:
            sub.add_argument("words", nargs="*", help=argparse.SUPPRESS)
        for option in command.options:
            if option.value:
                # Given without its value, it has an empty one, which its check refuses by name.
                sub.add_argument(option.flag, nargs="?", const="", default=None, metavar=option.value,
                                 help=option.summary)
            else:
                sub.add_argument(option.flag, action="store_true", help=option.summary)
    return top


def parse(argv):
    """The command and what it is given (its options, or its argument as a list of none or one),
    or one line naming the mistake, exit 2."""
    if argv[0] not in BY_NAME:
        bad(f"unknown command \u201c{argv[0]}\u201d")
    args, extras = parser().parse_known_args(argv)
    command = BY_NAME[args.command]
    rest = args.words + extras
    if command.options:
        if rest:
            bad(f"{command.name}: unknown option \u201c{rest[0]}\u201d")
        options = {}
        for option in command.options:
            given = getattr(args, option.key.replace("-", "_"))
            options[option.key] = option.default if given is None else option.check(given) if option.check else given
        return command, options
    wanted = 1 if command.argument else 0
    if len(rest) > wanted:
        bad(f"{command.name}: unexpected \u201c{rest[wanted]}\u201d")
    if len(rest) < wanted:
        bad(f"{command.name} needs {command.argument.needs}")
    if command.argument:
        command.argument.check(command.name, rest[0])
    return command, rest


def carry_out(command, given):
    if command.options:
        command.run(given)
    elif command.running:
        command.run(load_state(), *given)
    else:
        command.run(*given)


def run(argv):
    command, given = parse(argv)
    try:
        import dbus
    except ImportError:
        fail(f"python3-dbus is missing (scripts/setup.sh, which {RUN_COMMAND} runs, installs it)")
    try:
        carry_out(command, given)
    except Failure:
        raise
    except dbus.DBusException as e:
        message = (e.get_dbus_message() or str(e)).splitlines()[0]
        fail(f"{command.name}: the sandbox did not answer ({message}); if it is gone, start it again with "
             f"{RUN_COMMAND}")
    except (OSError, subprocess.SubprocessError) as e:
        fail(f"{command.name}: {e}")
    except KeyboardInterrupt:
        sys.exit(130)
    except Exception as e:  # a fault of this script: still one line, never a traceback
        fail(f"{command.name} failed: {type(e).__name__}: {e}")


def main():
    # Output cut short (status | head) ends the command quietly, as it does other tools.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    argv = sys.argv[1:]
    if not argv:
        print(help_text(), file=sys.stderr)
        sys.exit(2)
    if argv[0] in ("-h", "--help", "help"):
        print(help_text())
        return
    try:
        run(argv)
    except Failure as f:
        print(f"sandbox: {f}", file=sys.stderr)
        sys.exit(f.code)
