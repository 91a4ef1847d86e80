"""HelperManager's registration of the helper as a systemd unit, against a mock systemd."""

import subprocess

import dbus
import pytest

UNIT = "it.ruvev.roduvera.helper.service"
SYSTEMD = "org.freedesktop.systemd1"
MOCK_IFACE = "org.freedesktop.DBus.Mock"


class Systemd:
    """The mock systemd of one test and the manager driver that talks to it."""

    def __init__(self, bus, mocks, build_dir, parameters):
        mocks.spawn_template("systemd", parameters)
        self.conn = bus.connection()
        self.mock = dbus.Interface(self.conn.get_object(SYSTEMD, "/org/freedesktop/systemd1"),
                                   MOCK_IFACE)
        self.driver = build_dir / "tests" / "roduvera-link-manager"

    def run(self, *ops):
        """Runs the operations in one process; returns its output lines."""
        out = subprocess.run([str(self.driver), *ops], capture_output=True, text=True,
                             timeout=60)
        assert out.returncode == 0, out.stderr
        return out.stdout.splitlines()

    def calls(self):
        return [str(c) for c in self.mock.GetUnitCalls()]

    def prompts(self):
        return [str(c) for c in self.mock.GetPrompts()]

    def fail(self, method, error, text):
        self.mock.SetFailure(method, error, text)


MANAGE_UNITS = "org.freedesktop.systemd1.manage-units"


def polkit_allowing(system_bus, system_mocks, actions):
    """polkit granting this caller the actions, without asking anyone."""
    system_mocks.spawn_template("polkitd")
    conn = system_bus.connection()
    try:
        dbus.Interface(conn.get_object("org.freedesktop.PolicyKit1",
                                       "/org/freedesktop/PolicyKit1/Authority"),
                       MOCK_IFACE).SetAllowed(actions)
    finally:
        conn.close()


@pytest.fixture
def systemd_factory(system_bus, system_mocks, build_dir):
    """systemd, and polkit granting stopping units without asking, except for a caller that
    may change units only with an administrator's answer (interactive_only)."""
    def make(unit_files=None, masked=None, interactive_only=False):
        polkit_allowing(system_bus, system_mocks, [] if interactive_only else [MANAGE_UNITS])
        return Systemd(system_bus, system_mocks, build_dir,
                       {"unit_files": unit_files or {}, "masked": masked or {},
                        "interactive_only": interactive_only})
    return make


@pytest.fixture
def systemd(systemd_factory):
    return systemd_factory(unit_files={UNIT: "static"})


STATES = [
    # unit-file state or None for no file, mask, status code as the log shows it, state
    ("static", "", "1", "enabled"),
    ("disabled", "", "1", "enabled"),
    ("enabled", "", "1", "enabled"),
    ("static", "masked", "0", "notRegistered"),
    ("static", "masked-runtime", "0", "notRegistered"),
    (None, "", "3", "notFound"),
    ("bad", "", "-1", "unknown"),
]


def test_unit_file_state_maps_to_registration_state(systemd):
    for file_state, mask, raw, state in STATES:
        systemd.mock.SetUnitFile(UNIT, file_state or "")
        systemd.mock.SetMasked(UNIT, mask)
        assert systemd.run("raw", "state") == [f"raw={raw}", f"state={state}"], (file_state, mask)


CALLS = [
    # the unit file's mask before, operations, their output, the calls systemd gets
    pytest.param("", ["ensure"], ["ensure=enabled"], [f"GetUnitFileState {UNIT}"],
                 id="ensure-leaves-an-enabled-helper-alone"),
    pytest.param("masked", ["ensure"], ["log: [roduvera] helper registered, status=1", "ensure=enabled"],
                 [f"GetUnitFileState {UNIT}", f"UnmaskUnitFiles {UNIT} False", "Reload",
                  f"GetUnitFileState {UNIT}", f"GetUnitFileState {UNIT}"],
                 id="ensure-unmasks-and-reloads"),
    pytest.param("", ["reload"], ["log: [roduvera] reload: re-registered, status=1", "reload=enabled"],
                 [f"StopUnit {UNIT} replace", f"MaskUnitFiles {UNIT} False False", "Reload",
                  f"UnmaskUnitFiles {UNIT} False", "Reload", f"GetUnitFileState {UNIT}",
                  f"GetUnitFileState {UNIT}"],
                 id="reload-stops-masks-then-registers-again"),
]


@pytest.mark.parametrize("mask,ops,output,calls", CALLS)
def test_operations_call_systemd_in_order(systemd_factory, mask, ops, output, calls):
    systemd = systemd_factory(unit_files={UNIT: "static"}, masked={UNIT: mask} if mask else {})
    assert systemd.run(*ops) == output
    assert systemd.calls() == calls


ACCESS_DENIED = "org.freedesktop.DBus.Error.AccessDenied"
FAILURES = [
    # the unit file's mask before, the systemd call that fails (method, error, message),
    # operations, their output, a call that must not follow
    pytest.param("", ("GetUnitFileState", ACCESS_DENIED, "Access denied"), ["raw", "state"],
                 ["raw=-1", "state=unknown"], None, id="state-unanswered-is-unknown"),
    pytest.param("", ("GetUnitFileState", "org.freedesktop.systemd1.NoSuchUnit", f"Unit {UNIT} not found."),
                 ["state"], ["state=notFound"], None, id="no-such-unit-is-not-found"),
    pytest.param("masked", ("UnmaskUnitFiles", ACCESS_DENIED, "Interactive authentication required."),
                 ["ensure"],
                 ["log: [roduvera] helper register failed: Interactive authentication required. code=9",
                  "ensure=notRegistered"],
                 "Reload", id="ensure-logs-a-refused-registration"),
    pytest.param("masked", ("Reload", "org.freedesktop.systemd1.ShuttingDown", "Refusing to reload."),
                 ["ensure"],
                 ["log: [roduvera] helper register failed: Refusing to reload. code=1", "ensure=enabled"],
                 None, id="ensure-logs-a-failed-reload"),
    pytest.param("masked", ("StopUnit", ACCESS_DENIED, "Permission denied"), ["reload"],
                 ["log: [roduvera] reload: unregister failed: Permission denied",
                  "log: [roduvera] reload: re-registered, status=1", "reload=enabled"],
                 None, id="reload-registers-even-when-unregister-fails"),
    pytest.param("", ("UnmaskUnitFiles", ACCESS_DENIED, "Permission denied"), ["reload"],
                 ["log: [roduvera] reload: register failed: Permission denied code=9", "reload=notRegistered"],
                 None, id="reload-reports-a-failed-register"),
    pytest.param("", ("MaskUnitFiles", ACCESS_DENIED, "Permission denied"), ["unregister"],
                 ["log: [roduvera] helper unregister failed: "
                  "org.freedesktop.DBus.Error.AccessDenied: Permission denied",
                  "unregister=false"],
                 None, id="unregister-failure-logs-one-line-with-the-full-error"),
]


@pytest.mark.parametrize("mask,failure,ops,output,never", FAILURES)
def test_a_failing_systemd_call_is_reported(systemd_factory, mask, failure, ops, output, never):
    systemd = systemd_factory(unit_files={UNIT: "static"}, masked={UNIT: mask} if mask else {})
    systemd.fail(*failure)
    assert systemd.run(*ops) == output
    if never:
        assert never not in systemd.calls()


def test_ensure_registered_with_an_unknown_state_tries_to_register(systemd):
    systemd.mock.SetUnitFile(UNIT, "bad")
    assert systemd.run("ensure") == ["log: [roduvera] helper registered, status=-1",
                                     "ensure=unknown"]
    assert f"UnmaskUnitFiles {UNIT} False" in systemd.calls()


def test_ensure_registered_without_a_unit_file_is_not_found(systemd_factory):
    systemd = systemd_factory()
    assert systemd.run("ensure") == ["log: [roduvera] helper registered, status=3",
                                     "ensure=notFound"]


def test_unregister_stops_and_masks(systemd):
    assert systemd.run("unregister", "state") == ["unregister=true", "state=notRegistered"]
    assert systemd.calls()[:3] == [f"StopUnit {UNIT} replace",
                                   f"MaskUnitFiles {UNIT} False False", "Reload"]


def test_unregister_of_a_unit_that_is_not_loaded_still_masks(systemd_factory):
    systemd = systemd_factory()
    assert systemd.run("unregister", "state") == ["unregister=true", "state=notRegistered"]


REFUSED_WITHOUT_ASKING = "Interactive authentication required. code=1"
INTERACTIVE = [
    # mask before, operations, output, the calls for which the agent was asked
    # Steps the user takes let systemd have polkit ask the desktop's agent.
    ("masked", ["ensure!"], ["log: [roduvera] helper registered, status=1", "ensure!=enabled"],
     ["UnmaskUnitFiles", "Reload"]),
    ("", ["unregister", "state"], ["unregister=true", "state=notRegistered"],
     ["StopUnit", "MaskUnitFiles", "Reload"]),
    # Background steps never do: where that would be needed they are refused, and the refusal
    # is logged as the step failing. systemd would let polkit ask about a stop whatever the
    # call says, so polkit's word is asked first and no stop is sent.
    ("masked", ["ensure"], [f"log: [roduvera] helper register failed: {REFUSED_WITHOUT_ASKING}",
                            "ensure=notRegistered"], []),
    ("", ["reload"], ["log: [roduvera] reload: unregister failed: Interactive authentication "
                      "required.",
                      f"log: [roduvera] reload: register failed: {REFUSED_WITHOUT_ASKING}",
                      "reload=enabled"], []),
]


# One mock systemd per case: a second one on the same bus would not get the name.
@pytest.mark.parametrize("mask,ops,output,prompts", INTERACTIVE,
                         ids=["user-registers", "user-unregisters", "launch-registers",
                              "background-reload"])
def test_only_the_users_steps_let_an_administrator_be_asked(systemd_factory, mask, ops, output,
                                                            prompts):
    """A desktop user is allowed only through the polkit agent: the calls of the steps the user
    takes let systemd ask it, those of background steps never do."""
    systemd = systemd_factory(unit_files={UNIT: "static"}, masked={UNIT: mask} if mask else {},
                              interactive_only=True)
    assert systemd.run(*ops) == output
    assert systemd.prompts() == prompts
    if not prompts:
        assert not any(c.startswith("StopUnit") for c in systemd.calls())
    # The mock refuses a call that does not allow it, as systemd does.
    with pytest.raises(dbus.exceptions.DBusException) as refused:
        systemd.conn.call_blocking(SYSTEMD, "/org/freedesktop/systemd1",
                                   "org.freedesktop.systemd1.Manager", "Reload", "", [])
    assert refused.value.get_dbus_name() == \
        "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired"


def test_without_systemd_nothing_registers(system_bus, build_dir):
    driver = build_dir / "tests" / "roduvera-link-manager"
    out = subprocess.run([str(driver), "ensure"], capture_output=True, text=True, timeout=60)
    lines = out.stdout.splitlines()
    assert lines[-1] == "ensure=unknown"
    assert len(lines) == 2
    assert lines[0].startswith("log: [roduvera] helper register failed: ")
    assert lines[0].endswith(f"{SYSTEMD} was not provided by any .service files code=4")


def test_a_unit_added_as_loaded_has_a_static_unit_file(systemd_factory):
    # The sandbox adds the helper's unit this way.
    systemd = systemd_factory()
    systemd.mock.AddMockUnit(UNIT)
    assert systemd.run("state", "unregister", "state") == [
        "state=enabled", "unregister=true", "state=notRegistered"]
