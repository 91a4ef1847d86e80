#!/usr/bin/env python3
"""Checks the layers of the C++ code by its #include lines, and prints who includes whom.

Layers, lowest first: shared/ (both programs) below helper/ (the daemon) and below platform/
(the application's ports), with platform/linux/ (what stands behind the ports) above the ports
(its folders stand on its common/, never on each other); app/ on top. Inside the daemon, linux/
stands on its portable core. Inside app/, settings/ (the preferences) is below conditions/,
helperlink/ and windows/, which meet only through the ports, and core/ owns them all. Nothing
includes from a layer above its own or sideways; only the entries (each program's main.cpp, and
Application.cpp, the tray application's module) reach the Linux side, which they wire in.

Usage: scripts/check-layers.py [--quiet]. Exits 1 when an include breaks a layer.
"""
import collections
import pathlib
import re
import sys

TOP = pathlib.Path(__file__).resolve().parent.parent
ROOTS = ["shared", "helper", "platform", "app"]
INCLUDE = re.compile(r'\s*#\s*include\s+"([^"]+)"')
# Headers the build generates, and Qt's generated sources.
GENERATED = re.compile(r"^roduvera/|\.moc$")

# What each folder may include besides itself. A folder not named here falls under the nearest
# named folder above it.
ALLOWED = {
    "shared": set(),
    "shared/linux": {"shared"},
    "helper": {"shared", "shared/linux"},
    "helper/linux": {"shared", "shared/linux", "helper"},
    "platform": {"shared"},
    # common/ (the main queue, the sd-bus connection over Qt's event loop) is what the other
    # Linux folders stand on; they do not include each other.
    "platform/linux/common": {"shared", "shared/linux", "platform"},
    "platform/linux": {"shared", "shared/linux", "platform", "platform/linux/common"},
    "app/settings": {"shared", "platform"},
    "app/conditions": {"shared", "platform", "app/settings"},
    "app/helperlink": {"shared", "platform", "app/settings"},
    "app/windows": {"shared", "platform", "app/settings"},
    "app/core": {"shared", "platform", "app/settings", "app/conditions", "app/helperlink",
                 "app/windows"},
}
# The entries wire the Linux side in: what each may include besides its folder's rule.
ENTRIES = {"app/core/main.cpp": ("platform", "shared"),
           "app/core/Application.cpp": ("platform", "shared"),
           "helper/main.cpp": ("helper", "shared")}


def rule_of(folder):
    """The named folder whose rule applies to folder."""
    while folder not in ALLOWED:
        folder = folder.rsplit("/", 1)[0]
    return folder


def allowed(source, target):
    here = rule_of(str(source.parent))
    there = rule_of(str(target.parent))
    if here == there:
        # platform/linux/conditions and platform/linux/ui share a rule but not a folder.
        return here != "platform/linux" or source.parent == target.parent
    if there.startswith(ENTRIES.get(source.as_posix(), ())):
        return True
    return there in ALLOWED[here]


def main():
    quiet = "--quiet" in sys.argv[1:]
    files = [p.relative_to(TOP) for root in ROOTS for p in sorted((TOP / root).rglob("*"))
             if p.suffix in (".h", ".cpp") or p.name.endswith(".h.in")]
    by_name = collections.defaultdict(list)
    for f in files:
        by_name[f.name.removesuffix(".in")].append(f)
    problems = []
    edges = collections.Counter()
    for source in files:
        for line in (TOP / source).read_text().splitlines():
            match = INCLUDE.match(line)
            if not match or GENERATED.search(match.group(1)):
                continue
            name = pathlib.PurePosixPath(match.group(1)).name
            targets = by_name.get(name, [])
            if len(targets) != 1:
                problems.append(f"{source}: \"{match.group(1)}\" names "
                                f"{len(targets)} files of the tree")
                continue
            target = targets[0]
            if target.parent != source.parent:
                edges[(str(source.parent), str(target.parent))] += 1
            if not allowed(source, target):
                problems.append(f"{source} includes {target}: across the layers")
    if not quiet:
        width = max(len(a) for a, _ in edges) if edges else 0
        for (a, b), n in sorted(edges.items()):
            print(f"{a:<{width}} -> {b} ({n})")
    for problem in problems:
        print(problem, file=sys.stderr)
    print(f"{len(files)} files, {sum(edges.values())} includes across folders, "
          f"{len(problems)} across the layers")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
