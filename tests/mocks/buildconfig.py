"""The paths a build compiles in (its generated BuildConfig.h): where it is installed, and
where a test build reads its fake sysfs tree, ACPI lid and run folder instead of the machine's."""

import pathlib
import re


def header(build):
    return pathlib.Path(build) / "generated" / "roduvera" / "BuildConfig.h"


def constant(build, name):
    """The path the build's constant name holds (kInstallPrefix, kSysfsRoot, kAcpiLidRoot,
    kRunDir). OSError when the build has no constants, KeyError when it lacks that one."""
    m = re.search(name + r' = "([^"]*)"', header(build).read_text())
    if not m:
        raise KeyError(name)
    return pathlib.Path(m.group(1))
