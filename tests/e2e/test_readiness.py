"""Readiness for a service manager (systemd's Type=notify): the agent sends "READY=1" to
NOTIFY_SOCKET once its local API is up, and nothing when it ends during start-up, so that the
manager's start fails with it."""

import os
import socket
import subprocess

import pytest

from conftest import AGENT_BIN, OPTION_VARIABLES


@pytest.fixture
def notify_socket(tmp_path):
    """The service manager's side: a datagram socket, its path given to the agent."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    path = tmp_path / "notify"
    sock.bind(str(path))
    sock.settimeout(30)
    yield sock, str(path)
    sock.close()


def test_ready_once_the_local_api_is_up(agent, service, notify_socket):
    sock, path = notify_socket
    process = agent(env={"NOTIFY_SOCKET": path})
    assert sock.recv(256) == b"READY=1"
    # Told only once the API listens: a client is served at once.
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    client.connect(str(agent.api_socket))
    client.close()
    service.wait_registration(timeout=20)
    sock.settimeout(0.5)
    with pytest.raises(TimeoutError):
        sock.recv(256)  # nothing more
    assert process.running


def test_no_readiness_when_start_up_fails(notify_socket, tmp_path):
    if not AGENT_BIN.is_file():
        pytest.skip(f"agent binary not found at {AGENT_BIN} (set AGENT_BIN)")
    sock, path = notify_socket
    env = {k: v for k, v in os.environ.items() if k not in OPTION_VARIABLES}
    env.update(NOTIFY_SOCKET=path)
    result = subprocess.run([str(AGENT_BIN), "--logstdout", "--ini", str(tmp_path / "agent.ini")],
                            env=env, capture_output=True, text=True, timeout=30)
    assert result.stdout.endswith("Missing required parameters [--cert, --db, --url]\n")
    sock.settimeout(0.5)
    with pytest.raises(TimeoutError):
        sock.recv(256)
