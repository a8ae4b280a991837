"""The Debian package of the agent: its contents, its manual page and defaults file against the
agent's options, the unpacked agent, and the init script starting, reporting and stopping the
agent under a simulation root against the test service.

Environment:
  AGENT_DEB           a prebuilt package to test (for example from `scripts/package.sh amd64`)
  AGENT_TEST_PACKAGE  set to 1 to build the package with that script (a device build: a few
                      minutes); with neither set the tests are skipped, so that the whole test
                      run stays short
"""

import os
import pathlib
import re
import shutil
import subprocess

import pytest

from conftest import OPTION_VARIABLES, REPO, SERIAL, STORE, AGENT_INFO, connection_state, \
    wait_agent_info, wait_until

pytestmark = [
    pytest.mark.skipif(shutil.which("dpkg-deb") is None, reason="dpkg-deb not installed"),
    pytest.mark.skipif(not os.environ.get("AGENT_DEB") and os.environ.get("AGENT_TEST_PACKAGE") != "1",
                       reason="packaging tests: set AGENT_TEST_PACKAGE=1 (builds the .deb) or AGENT_DEB"),
]

INIT_SCRIPT = "etc/init.d/S78-agent"
DEFAULTS = "etc/default/agent"
UNIT = "lib/systemd/system/agent.service"
MANUAL = "usr/share/man/man8/agent.8.gz"
DAEMON = "usr/sbin/agent"
PIDFILE = "var/run/agent.pid"


@pytest.fixture(scope="module")
def deb():
    given = os.environ.get("AGENT_DEB")
    if given:
        path = pathlib.Path(given)
        assert path.is_file(), f"AGENT_DEB={given}: no such file"
        return path
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()
    result = subprocess.run([str(REPO / "scripts/package.sh"), arch], capture_output=True,
                            text=True, timeout=3600)
    assert result.returncode == 0, f"package.sh {arch} failed:\n{result.stdout[-4000:]}\n{result.stderr[-4000:]}"
    return pathlib.Path(result.stdout.strip().splitlines()[-1])


@pytest.fixture
def root(deb, sim_root):
    """The package unpacked over a copy of the simulated device tree."""
    subprocess.run(["dpkg-deb", "-x", str(deb), str(sim_root)], check=True)
    return sim_root


def option_table():
    """(name, environment variable) of every option, from the agent's own option table."""
    source = (REPO / "src/agent/options.cpp").read_text()
    table = source[source.index("const Flag kOptions[]"):]
    table = table[:table.index("};")]
    rows = re.findall(r'\{"([a-z-]+)",\s*"([A-Z_]*)"', table)
    assert len(rows) >= 16, rows
    return rows


def test_package_contents(deb):
    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True,
                             check=True).stdout
    files = {line.split()[5].lstrip("."): line.split()[0] for line in listing.splitlines()}
    for path in (DAEMON, UNIT, INIT_SCRIPT, DEFAULTS, MANUAL):
        assert "/" + path in files, f"/{path} missing from the package:\n{listing}"
    assert files["/" + DAEMON] == "-rwxr-xr-x" and files["/" + INIT_SCRIPT] == "-rwxr-xr-x"
    # The operator's settings survive upgrades: dpkg keeps changed conffiles.
    conffiles = subprocess.run(["dpkg-deb", "-I", str(deb), "conffiles"], capture_output=True,
                             text=True, check=True).stdout.split()
    assert "/etc/default/agent" in conffiles and "/" + INIT_SCRIPT in conffiles


def test_manual_page_and_defaults_name_every_option(root):
    manual = subprocess.run(["zcat", str(root / MANUAL)], capture_output=True, text=True,
                            check=True).stdout.replace("\\-", "-")
    defaults = (root / DEFAULTS).read_text()
    assigned = dict(re.findall(r"^([A-Z_]+)=(.*)$", defaults, re.M))
    for name, variable in option_table():
        assert f"--{name}" in manual, f"--{name} not in the manual page"
        if variable:
            assert f"--{name}" in defaults, f"--{name} not documented in the defaults file"
            assert f".BR {variable} ." in manual, f"{variable} not in the manual page"
            assert variable in assigned, f"{variable} not set in the defaults file"
    for section in ("OPTIONS", "ENVIRONMENT", "FILES", "SIGNALS", '"EXIT STATUS"'):
        assert f".SH {section}" in manual


def test_defaults_file_gives_the_built_in_defaults(root, tmp_path):
    """The agent reads the shipped defaults file as its options, through the same variables."""
    assigned = dict(re.findall(r"^([A-Z_]+)=(.*)$", (root / DEFAULTS).read_text(), re.M))
    env = {k: v for k, v in os.environ.items() if k not in OPTION_VARIABLES}
    env.update({k: v for k, v in assigned.items() if not k.startswith("DAEMON_")},
               AGENT_SYSROOT=str(root), INI_FILE=str(tmp_path / "agent.ini"), LOG_STDOUT="true")
    result = subprocess.run([str(root / DAEMON)], env=env, capture_output=True, text=True, timeout=30)
    # The three required settings are empty in the shipped file.
    assert result.returncode == 0
    assert "Missing required parameters [--cert, --db, --url]" in result.stdout


def test_unpacked_agent_version(root):
    result = subprocess.run([str(root / DAEMON), "--version"], capture_output=True, text=True,
                            timeout=30)
    assert result.returncode == 0
    assert result.stdout.startswith("Version: 1.10.30\nBuildId: ")


def test_unit_file_verifies(root, tmp_path):
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze not installed")
    # The unit as installed, with the unpacked agent in place of /usr/sbin/agent (which the
    # check requires to exist); the rest of the system's units as the machine has them.
    unit = tmp_path / "agent.service"
    unit.write_text((root / UNIT).read_text().replace("/" + DAEMON, str(root / DAEMON)))
    result = subprocess.run(["systemd-analyze", "verify", "--man=no", str(unit)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and not result.stderr.strip(), result.stdout + result.stderr
    assert os.readlink(root / "lib/systemd/system/S78-agent.service") == "agent.service"


def configure(root, tmp_path, **values):
    """Sets entries of the unpacked defaults file in place, the way an operator edits it."""
    path = root / DEFAULTS
    text = path.read_text()
    for name, value in values.items():
        text, count = re.subn(rf"^{name}=.*$", f"{name}={value}", text, flags=re.M)
        assert count == 1, f"{name} is not set in {DEFAULTS}"
    path.write_text(text)


def init_script(root, action, timeout=30):
    env = {k: v for k, v in os.environ.items() if k not in OPTION_VARIABLES}
    env.update(AGENT_SYSROOT=str(root), AGENT_TEST_RETRY_SECONDS="1")
    return subprocess.run(["/bin/sh", str(root / INIT_SCRIPT), action], env=env,
                          capture_output=True, text=True, timeout=timeout)


@pytest.fixture
def configured(root, tmp_path, service, certs):
    """The unpacked package with a defaults file that points the agent at the test service; the
    agent is stopped at the end if a test left it running."""
    output = tmp_path / "agent.out"
    configure(root, tmp_path, AGENT_DB=root / STORE, AGENT_SERVER_URL=service.url,
              AGENT_TLS_CERT=certs.ca, SERIAL_NUMBER=SERIAL, API=f"unix://{tmp_path}/agent.sock",
              INI_FILE=tmp_path / "agent.ini", AGENT_NO_TUNNEL="true", LOG_STDOUT="true",
              WS_TIMEOUT=60, DAEMON_OUTPUT=output)
    yield root
    pidfile = root / PIDFILE
    if pidfile.exists():
        init_script(root, "stop")


def agent_pid(root):
    return int((root / PIDFILE).read_text())


def alive(pid):
    """Whether the process runs (a zombie that nobody has reaped yet does not)."""
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def test_init_script_starts_reports_and_stops_the_agent(configured, service, tmp_path):
    root = configured
    started = init_script(root, "start")
    assert started.returncode == 0 and "OK" in started.stdout, started.stdout + started.stderr
    pid = agent_pid(root)
    assert os.readlink(f"/proc/{pid}/exe") == str(root / DAEMON)
    service.wait_registration(timeout=20)
    wait_agent_info(root, lambda info: connection_state(info) == "connected", timeout=20)

    status = init_script(root, "status")
    assert status.returncode == 0 and f"running (pid {pid})" in status.stdout
    again = init_script(root, "start")
    assert again.returncode == 0 and "already running" in again.stdout
    assert agent_pid(root) == pid

    stopped = init_script(root, "stop")
    assert stopped.returncode == 0 and "OK" in stopped.stdout, stopped.stdout + stopped.stderr
    assert not (root / PIDFILE).exists()
    assert not alive(pid)
    # A graceful stop: the service got a close frame and the info file says so.
    service.wait_closed(timeout=10)
    assert connection_state(wait_agent_info(root, lambda info: True)) == "disconnected"
    assert not (tmp_path / "agent.sock").exists()
    log = (tmp_path / "agent.out").read_text()
    assert "Received signal" in log and "killed after" not in stopped.stdout

    status = init_script(root, "status")
    assert status.returncode == 3 and "not running" in status.stdout
    assert init_script(root, "stop").returncode == 0  # stopping a stopped agent is no error


def test_init_script_restart_gives_a_new_agent(configured, service):
    root = configured
    assert init_script(root, "start").returncode == 0
    first = agent_pid(root)
    service.wait_registration(timeout=20)
    restarted = init_script(root, "restart")
    assert restarted.returncode == 0, restarted.stdout + restarted.stderr
    second = agent_pid(root)
    assert second != first and not alive(first) and alive(second)
    wait_until(lambda: len(service.registrations()) >= 2, timeout=20, what="second registration")
    assert init_script(root, "stop").returncode == 0
    assert not (root / PIDFILE).exists()


def test_init_script_reports_an_agent_that_cannot_start(root, tmp_path):
    # The shipped defaults leave the service settings empty: the agent ends at once.
    configure(root, tmp_path, INI_FILE=tmp_path / "agent.ini", LOG_STDOUT="true",
              DAEMON_OUTPUT=tmp_path / "agent.out")
    result = init_script(root, "start")
    assert result.returncode != 0 and "FAIL" in result.stdout
    assert not (root / PIDFILE).exists()
    assert "Missing required parameters" in (tmp_path / "agent.out").read_text()
    assert init_script(root, "status").returncode == 3


def test_init_script_ignores_a_stale_pid_file(root):
    """A pid file left by a crash, now naming another process, is not taken for the agent."""
    (root / PIDFILE).parent.mkdir(parents=True, exist_ok=True)
    (root / PIDFILE).write_text(f"{os.getpid()}\n")
    status = init_script(root, "status")
    assert status.returncode == 1 and "pid" in status.stdout
    assert init_script(root, "stop").returncode == 0
    assert not (root / PIDFILE).exists()
    assert alive(os.getpid())  # the other process was left alone


def test_lintian_finds_no_errors(deb):
    if shutil.which("lintian") is None:
        pytest.skip("lintian not installed")
    result = subprocess.run(["lintian", "--fail-on", "error", "--suppress-tags",
                             "new-package-should-close-itp-bug", str(deb)],
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
