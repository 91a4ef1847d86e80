"""The updater against the real packagekitd of the booted tree. The machine's one package
source is a local apt repository (a file: source) holding the package under test and the same
tree built as the next version; "Check for Updates…" is chosen from the tray and its dialog is
read and answered through the accessibility bus, as a screen reader does, and the update is
installed with the administrator's password typed at the session's polkit agent.

Then the same PackageKit calls are made against packagekitd and against the project's
stand-in (tests/mocks/mock_packagekit.py, which the integration tests and the
sandbox use), and what the updater reads of their answers must be the same."""

import difflib
import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

from rig import GUEST_DIR, wait_for

HERE = pathlib.Path(__file__).resolve().parent
TOP = HERE.parents[1]
REPO = "/srv/roduvera-updates"
STORE = "/var/tmp/roduvera-debs"  # both packages, for the repository to take from
TITLE = "Check for Updates"
BUSY = ("Checking for updates…", "Installing the update…")

NEW = "A new version of roduvera is available"
UP_TO_DATE = "roduvera is up to date"
CHECK_FAILED = "Couldn’t check for updates"
INSTALL_FAILED = "Couldn’t install the update"
UPDATED = "roduvera was updated"
OFFLINE = "Your package sources couldn’t be reached. Check that you’re online, then try again."
REFUSED = "Installing updates needs an administrator’s permission, which wasn’t given."
NOT_INSTALLED = ("The system’s package manager finished without installing it. Check for updates "
                 "again, then try again.")


def next_version(deb):
    """The version after the package's own: its upstream version with the last number one up."""
    version = subprocess.run(["dpkg-deb", "-f", str(deb), "Version"], capture_output=True, text=True,
                             check=True).stdout.strip()
    upstream = version.split("-")[0]
    parts = upstream.split(".")
    return upstream, ".".join(parts[:-1] + [str(int(parts[-1]) + 1)])


def build_next_package(deb, out):
    """This tree built as the next version (scripts/package.sh with a version), in a build
    folder of its own."""
    _, version = next_version(deb)
    with open(out / "package-next.log", "w") as log:
        done = subprocess.run([str(TOP / "scripts" / "package.sh"), str(TOP / "build" / "product-next"), version],
                              stdout=subprocess.PIPE, stderr=log, text=True)
    if done.returncode != 0:
        sys.exit(f"scripts/package.sh for {version} failed: see {out / 'package-next.log'}")
    return pathlib.Path(done.stdout.split()[-1]).resolve()


def repository(m, *debs):
    """The local repository, holding exactly these packages (names in STORE), indexed."""
    copies = " ".join(f"{STORE}/{d}" for d in debs)
    return m.run(f"rm -rf {REPO} {REPO}.away && mkdir -p {REPO} && cp {copies} {REPO}/ && cd {REPO} && "
                 "apt-ftparchive packages . >Packages && apt-ftparchive release . >Release")


def prepare(c, m, deb, next_deb):
    """The repository as the machine's only source, and PackageKit online: it refuses to refresh
    without a default route, and the container has only loopback."""
    store = c.root() / STORE.lstrip("/")
    store.mkdir(parents=True, exist_ok=True)
    shutil.copy(deb, store)
    shutil.copy(next_deb, store)
    sources = (f"Types: deb\\nURIs: file:{REPO}\\nSuites: ./\\nTrusted: yes\\n")
    done = m.run("mkdir -p /var/tmp/sources-aside && mv /etc/apt/sources.list.d/* /var/tmp/sources-aside/ && "
                 f"printf '{sources}' >/etc/apt/sources.list.d/roduvera-updates.sources")
    return done if done[0] else network(m, True)


def network(m, online):
    """A default route (on loopback) or none, and PackageKit's NetworkState once it follows:
    2 online, 1 offline."""
    m.run(f"ip route {'add' if online else 'del'} default dev lo")
    wanted = "u 2" if online else "u 1"
    state = lambda: m.out("busctl get-property org.freedesktop.PackageKit /org/freedesktop/PackageKit "  # noqa: E731
                          "org.freedesktop.PackageKit NetworkState")
    return (0 if wait_for(10, lambda: state() == wanted) else 1), f"NetworkState {state()}"


def dialog(desk):
    """The update dialog's texts and buttons ("[Title]") once it says more than that it is busy,
    read the same twice in a row. One read walks the window in many calls; the texts can change
    in between, and a walk that listed the children while the box was busy (when it has no
    second label) and read their names after the answer came shows the new title with the
    buttons but without the sentence under it."""
    seen = []

    def settled():
        _, text = desk.run(f"python3 {GUEST_DIR}/guest/a11y.py texts '{TITLE}'", 20)
        before = list(seen)
        seen[:] = text.splitlines()
        return bool(seen) and seen[0] not in BUSY and not seen[0].startswith("a11y.py") and seen == before

    wait_for(60, settled, interval=0.3)
    return seen


def press(desk, button):
    return desk.run(f"python3 {GUEST_DIR}/guest/a11y.py press '{TITLE}' '{button}'", 20)


def check(desk):
    """Check for Updates… from the tray menu (its fourth item); the dialog then."""
    desk.menu(4)
    return dialog(desk)


def restart_app(desk, agent):
    desk.stop_app()
    desk.stop_agent()
    return desk.start_app(agent=agent)


def check_updates(c, m, desk, r, deb, next_deb):
    this, after = next_version(deb)
    this_deb, next_name = deb.name, next_deb.name
    ok = prepare(c, m, deb, next_deb)
    r.check("a local apt repository is the only source and PackageKit is online", ok[0] == 0, ok[1])
    restart_app(desk, "right")
    # What is installed now: this build, or what an earlier check upgraded it to.
    have = m.out("dpkg-query -W -f '${Version}' roduvera")

    repository(m, this_deb, next_name)
    texts = check(desk)
    desk.shot("update-available")
    r.check("Check for Updates… finds the next version in the repository and offers it",
            texts == [NEW, f"Version {after}-1 is ready to install (you have {have}).", "[Install Update]",
                      "[Not Now]"], texts)
    press(desk, "Not Now")

    repository(m, this_deb)
    texts = check(desk)
    r.check("with the newer version gone from the repository: up to date",
            texts == [UP_TO_DATE, f"Version {have} is the newest your package sources offer.", "[OK]"], texts)
    press(desk, "OK")

    m.run(f"mv {REPO} {REPO}.away")
    texts = check(desk)
    desk.shot("update-offline")
    r.check("with the repository unreachable: the sources couldn't be reached",
            texts == [CHECK_FAILED, OFFLINE, "[OK]"], texts)
    press(desk, "OK")
    # No network at all: PackageKit refuses to refresh (NoNetwork), and what the lists show is
    # all there is to know.
    repository(m, this_deb)
    offline = network(m, False)
    texts = check(desk)
    r.check("with no network at all (PackageKit offline) and nothing new known: the sources couldn't be "
            "reached", offline[0] == 0 and texts == [CHECK_FAILED, OFFLINE, "[OK]"], f"{offline[1]}; {texts}")
    press(desk, "OK")
    repository(m, this_deb, next_name)
    texts = check(desk)
    online = network(m, True)
    r.check("with no network at all and the next version in the lists: offered all the same",
            texts == [NEW, f"Version {after}-1 is ready to install (you have {have}).", "[Install Update]",
                      "[Not Now]"] and online[0] == 0, f"{online[1]}; {texts}")
    press(desk, "Not Now")

    # Offered, then gone from the lists before the install (another program refreshed them):
    # PackageKit finishes with success, having installed nothing.
    texts = check(desk)
    repository(m, this_deb)
    m.run("pkcon --noninteractive refresh >/dev/null")
    press(desk, "Install Update")
    texts = dialog(desk)
    r.check("an update gone from the lists before the install: not installed, and said so",
            texts == [INSTALL_FAILED, NOT_INSTALLED, "[OK]"] and m.out("roduvera --version") == f"roduvera {this}",
            texts)
    press(desk, "OK")

    repository(m, this_deb, next_name)
    restart_app(desk, "wrong")
    typed = desk.agent_log().count("<wrong password typed>")
    check(desk)
    press(desk, "Install Update")
    texts = dialog(desk)
    r.check("installing with a wrong password at the polkit agent: refused, nothing installed",
            texts == [INSTALL_FAILED, REFUSED, "[OK]"] and desk.agent_log().count("<wrong password typed>") > typed
            and m.out("roduvera --version") == f"roduvera {this}", f"{texts}; {m.out('roduvera --version')}")
    press(desk, "OK")

    restart_app(desk, "right")
    check(desk)
    press(desk, "Install Update")
    texts = dialog(desk)
    desk.shot("update-installed")
    asked = re.findall(r"AUTHENTICATING FOR (\S+)", desk.agent_log())
    version = m.out("/usr/bin/roduvera --version")
    r.check("installing with the administrator's password at the polkit agent: the next version is installed",
            texts == [UPDATED, f"Version {after}-1 is installed. Quit roduvera and open it again to start using "
                      "it.", "[OK]"] and asked[-1:] == ["org.freedesktop.packagekit.system-update"] and
            version == f"roduvera {after}", f"{texts}; polkit asked for {asked[-1:]}; {version}")
    press(desk, "OK")
    desk.stop_app()
    desk.stop_agent()
    compare_with_the_stand_in(m, desk, r, deb, next_deb)


# packagekitd and the stand-in, call for call


def pkcalls(desk, calls, agent=None):
    """guest/pkcalls.py in the session as tester, under a polkit agent when given one."""
    command = f"python3 {GUEST_DIR}/guest/pkcalls.py {' '.join(map(shlex.quote, calls.split()))}"
    if agent:
        command = f"{GUEST_DIR}/guest/with-agent.sh {agent} {desk.state} {command}"
    return desk.run(command, 120)[1].splitlines()


def stand_in_answers(installed, updates, calls, error=None, administrator="right"):
    """The same calls against the stand-in, on a private bus of this host."""
    sys.path.insert(0, str(TOP / "tests" / "mocks"))
    import privatebus

    with tempfile.TemporaryDirectory(prefix="roduvera-pk-") as folder, \
            open(pathlib.Path(folder) / "bus.log", "w") as log:
        bus, address = privatebus.start(folder, "system", log=log)
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
        parameters = {"installed": installed, "updates": updates, "administrator": administrator}
        mock = subprocess.Popen([sys.executable, "-m", "dbusmock", "--system", "--template",
                                 str(TOP / "tests/mocks/mock_packagekit.py"), "--parameters",
                                 json.dumps(parameters)], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            if not privatebus.wait_for_name(address, "org.freedesktop.PackageKit"):
                return ["the stand-in did not start"]
            if error:
                subprocess.run(["busctl", f"--address={address}", "call", "org.freedesktop.PackageKit",
                                "/org/freedesktop/PackageKit", "org.freedesktop.DBus.Mock", "SetError", "su",
                                *error], check=True)
            done = subprocess.run([sys.executable, str(HERE / "guest" / "pkcalls.py"), "--address", address,
                                   *calls.split()], capture_output=True, text=True, timeout=120)
            return done.stdout.splitlines() + done.stderr.splitlines()
        finally:
            mock.terminate()
            mock.wait(10)
            bus.terminate()
            bus.wait(10)


def read_by_the_updater(lines):
    """The lines of what the updater reads. Of UpdatePackages' packages it reads none (they tell
    its progress), and a package told twice over reads as once."""
    kept = []
    for line in lines:
        if line.startswith("UpdatePackages: Package "):
            continue
        if kept and kept[-1] == line:
            continue
        kept.append(line)
    return kept


def compare_with_the_stand_in(m, desk, r, deb, next_deb):
    m.run(f"dpkg -i {STORE}/{deb.name} >/dev/null")  # this version installed again
    repository(m, deb.name, next_deb.name)
    real = pkcalls(desk, "resolve roduvera refresh updates")
    installed = [line.split()[-1] for line in real if line.startswith("Resolve: Package")][:1]
    update = [line.split()[-1] for line in real if line.startswith("GetUpdates: Package")][:1]
    r.check("packagekitd tells the installed version and the update on offer", installed and update, real)
    if not (installed and update):
        return
    scenarios = [("an update on offer", "resolve roduvera refresh updates", update, {}, None)]
    scenarios.append(("a package not installed", "resolve roduvera-not-installed", update, {}, None))
    scenarios.append(("a refused password", f"refresh update {update[0]}", update, {"administrator": "wrong"},
                      "wrong"))
    results = []
    for name, calls, offered, options, agent in scenarios:
        results.append((name, calls, offered, options, pkcalls(desk, calls, agent)))
    network(m, False)
    results.append(("no network, the update known", "refresh updates", update, {"error": ["RefreshCache", "2"]},
                    pkcalls(desk, "refresh updates")))
    network(m, True)
    repository(m, deb.name)
    results.append(("up to date", "refresh updates", [], {}, pkcalls(desk, "refresh updates")))
    m.run(f"mv {REPO} {REPO}.away")
    results.append(("the source unreachable", "refresh updates", [], {"error": ["RefreshCache", "64"]},
                    pkcalls(desk, "refresh updates")))
    repository(m, deb.name, next_deb.name)
    m.run("pkcon --noninteractive refresh >/dev/null")
    results.append(("the installation", f"update {update[0]} resolve roduvera updates", update, {},
                    pkcalls(desk, f"update {update[0]} resolve roduvera updates", "right")))
    for name, calls, offered, options, real in results:
        stand_in = stand_in_answers(installed, offered, calls, options.get("error"),
                                    options.get("administrator", "right"))
        theirs, ours = read_by_the_updater(real), read_by_the_updater(stand_in)
        r.check(f"the PackageKit stand-in answers as packagekitd: {name}", theirs == ours,
                " ".join(difflib.unified_diff(theirs, ours, "packagekitd", "stand-in", lineterm="", n=0)))
