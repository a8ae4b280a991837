"""The init script (packaging/S78-agent) as the package installs it, under a simulation root: it
starts the agent in its state directory and reports it started once the local API is up, fails
with the agent's own message when the agent ends during start-up, reports, restarts and stops.
The tree is made from the repository's files and the agent under test (AGENT_BIN); the package's
tests check that the package holds the same files."""

import os
import pathlib
import re
import shutil
import socket
import subprocess

import pytest

from conftest import AGENT_BIN, OPTION_VARIABLES, REPO, SERIAL, STORE, connection_state, \
    wait_agent_info, wait_until

INIT_SCRIPT = "etc/init.d/S78-agent"
DEFAULTS = "etc/default/agent"
STATE_DIR = "var/lib/agent"
DAEMON = "usr/sbin/agent"
PIDFILE = "var/run/agent.pid"


@pytest.fixture
def root(sim_root):
    """The simulated device tree with the agent, the init script and the defaults file installed
    where the package puts them (the defaults made from the template, as postinst does)."""
    if not AGENT_BIN.is_file():
        pytest.skip(f"agent binary not found at {AGENT_BIN} (set AGENT_BIN)")
    (sim_root / DAEMON).parent.mkdir(parents=True, exist_ok=True)
    (sim_root / DAEMON).symlink_to(AGENT_BIN)
    shutil.copyfile(REPO / "packaging/S78-agent", sim_root / INIT_SCRIPT)
    (sim_root / DEFAULTS).parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(REPO / "packaging/agent.default", sim_root / DEFAULTS)
    return sim_root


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
    assert pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[0] == bytes(root / DAEMON)
    # The agent works in its state directory (firmware downloads land there, never in "/").
    assert os.readlink(f"/proc/{pid}/cwd") == str(root / STATE_DIR)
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
    # The shipped defaults leave the service settings empty: the agent ends at once, and
    # "start" says so with the agent's own message. The device's system log takes the log.
    syslog = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    syslog.bind(str(root / "dev/log"))
    (tmp_path / "agent.out").write_text("an earlier run's output\n")
    configure(root, tmp_path, INI_FILE=tmp_path / "agent.ini", DAEMON_OUTPUT=tmp_path / "agent.out")
    result = init_script(root, "start")
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stdout.splitlines()[1:] == ["Missing required parameters [--cert, --db, --url]"], \
        result.stdout
    assert "FAIL" in result.stdout and "earlier run" not in result.stdout
    assert not (root / PIDFILE).exists()
    assert init_script(root, "status").returncode == 3
    syslog.close()


def test_init_script_ignores_a_stale_pid_file(root):
    """A pid file left by a crash, now naming another process, is not taken for the agent."""
    (root / PIDFILE).parent.mkdir(parents=True, exist_ok=True)
    (root / PIDFILE).write_text(f"{os.getpid()}\n")
    status = init_script(root, "status")
    assert status.returncode == 1 and "pid" in status.stdout
    assert init_script(root, "stop").returncode == 0
    assert not (root / PIDFILE).exists()
    assert alive(os.getpid())  # the other process was left alone
