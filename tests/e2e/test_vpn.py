"""VPN tunnels against the real VPN bridge and its command-line tool.

These tests need root (port 443, a veth pair, the bridge's service) and are skipped otherwise.
They are the only part of the project that touches the machine's VPN bridge: before the first
test they say so (a warning in the test summary), note what they find (the bridge running or not,
its configuration file, the files in its directories), install softether-vpnbridge and
softether-vpncmd when missing (tests/vpn/prepare-bridge.sh: never with the bridge's factory
settings; the packages stay installed), and after the last test they put back what they found.

Safety: the bridge's configuration is seeded before it starts (keep-alive to outside hosts off,
listeners on loopback only); the hub is bridged to one end of a veth pair without addresses, never
to a real interface; the cascades the tests create point at a closed loopback port and are never
brought online. The bridge is stopped and the veth pair deleted after the tests, also on failure.
"""

import base64
import io
import json
import os
import re
import shutil
import subprocess
import time
import warnings
from pathlib import Path

import pytest

from conftest import (AGENT_BIN, OPTION_VARIABLES, RETRY_SECONDS, SERIAL, STORE, AgentProcess,
                      wait_until)

CONFIG = Path("/var/lib/softether/vpn_bridge.config")
VETH, VETH_PEER = "vpnt0", "vpnt1"
LINK_STATE = "vtrl/bin/linkstate.json"
ADMIN_PASSWORD = "Wr0ng-Admin-Pw"   # a non-empty setting the bridge does not accept

SEED = """declare root
{
	declare ListenerList
	{
		declare Listener0
		{
			bool DisableDos false
			bool Enabled true
			uint Port 443
		}
		declare Listener1
		{
			bool DisableDos false
			bool Enabled false
			uint Port 992
		}
		declare Listener2
		{
			bool DisableDos false
			bool Enabled true
			uint Port 5555
		}
	}
	declare ServerConfiguration
	{
		string ListenIP 127.0.0.1
		bool UseKeepConnect false
	}
	declare VirtualHUB
	{
		declare BRIDGE
		{
			bool Online true
		}
	}
}
"""

BRIDGE_DIRS = (Path("/run/softether"), Path("/var/lib/softether"), Path("/var/log/softether"))
PREPARE = Path(__file__).resolve().parents[1] / "vpn" / "prepare-bridge.sh"

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="VPN bridge tests need root (port 443, veth pair, "
                       "the bridge's service); run them as root"),
]


def bridge_pids():
    out = subprocess.run(["pgrep", "-x", "vpnbridge"], capture_output=True, text=True).stdout
    return [int(p) for p in out.split()]


def port_open(port):
    import socket
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def stop_bridge():
    """Stops the bridge and waits until its processes are really gone."""
    if bridge_pids():
        subprocess.run(["vpnbridge", "stop"], capture_output=True, timeout=30)
    wait_until(lambda: not bridge_pids(), timeout=15, what="bridge processes gone")


def start_bridge():
    """Starts the bridge (once: a second start would leave a duplicate service) and waits until
    its administration port accepts."""
    if not bridge_pids():
        subprocess.run(["vpnbridge", "start"], capture_output=True, timeout=30, check=True)
    wait_until(lambda: port_open(443), timeout=15, what="bridge listening on 443")


def vpncmd(*commands):
    """Runs commands through the command-line tool, always under a time limit."""
    result = subprocess.run(["vpncmd", "127.0.0.1:443", "/SERVER"], input="\n".join(commands) + "\n",
                            capture_output=True, text=True, timeout=30)
    return result.stdout


def cascades():
    """The cascade connections on the hub (the bridge must run)."""
    out = vpncmd("Hub BRIDGE", "CascadeList")
    return sorted(set(re.findall(r"Setting Name\s*\|(\S+)", out)))


def listening_ports(pid_filter=True):
    out = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True).stdout
    return sorted({int(line.split()[3].rsplit(":", 1)[1]) for line in out.splitlines() if "vpnbridge" in line})


class FoundBridge:
    """What the machine's VPN bridge was like before the tests: put back by restore()."""

    def __init__(self):
        self.installed = bool(shutil.which("vpnbridge") and shutil.which("vpncmd"))
        self.running = self.installed and bool(bridge_pids())
        self.config = CONFIG.read_bytes() if CONFIG.exists() else None
        self.dirs = {d: set(os.listdir(d)) if d.is_dir() else None for d in BRIDGE_DIRS}

    def describe(self):
        return (f"bridge {'running' if self.running else 'not running'}, "
                f"{'installed' if self.installed else 'not installed (the tests install it)'}, "
                f"configuration {'present' if self.config is not None else 'absent'}")

    def restore(self):
        """The configuration file, the directories' entries and the running state as found."""
        if self.config is None:
            CONFIG.unlink(missing_ok=True)
        else:
            CONFIG.write_bytes(self.config)
        for directory, entries in self.dirs.items():
            if entries is None:
                shutil.rmtree(directory, ignore_errors=True)
                continue
            for name in set(os.listdir(directory)) - entries if directory.is_dir() else ():
                path = directory / name
                if path.is_dir() and not path.is_symlink():
                    shutil.rmtree(path, ignore_errors=True)
                else:
                    path.unlink(missing_ok=True)
        if self.running:
            start_bridge()


@pytest.fixture(scope="module")
def bridge():
    """The seeded bridge (stopped) and the veth pair; the bridge is put back as found afterwards."""
    found = FoundBridge()
    warnings.warn(f"the VPN tests use this machine's VPN bridge and put it back afterwards; "
                  f"found: {found.describe()}")
    try:
        if not found.installed:
            result = subprocess.run(["sh", str(PREPARE)], capture_output=True, text=True, timeout=900)
            if result.returncode != 0:
                pytest.skip(f"VPN bridge could not be installed: {result.stdout[-2000:]}{result.stderr[-2000:]}")
        stop_bridge()
        for d in BRIDGE_DIRS:
            d.mkdir(parents=True, exist_ok=True)
        subprocess.run(["ip", "link", "del", VETH], capture_output=True)
        subprocess.run(["ip", "link", "add", VETH, "type", "veth", "peer", "name", VETH_PEER], check=True)
        try:
            for dev in (VETH, VETH_PEER):
                subprocess.run(["sysctl", "-qw", f"net.ipv6.conf.{dev}.disable_ipv6=1"], capture_output=True)
                subprocess.run(["ip", "link", "set", dev, "up"], check=True)
            yield
        finally:
            subprocess.run(["ip", "link", "del", VETH], capture_output=True)
    finally:
        if shutil.which("vpnbridge"):
            stop_bridge()
        found.restore()


@pytest.fixture
def seeded(bridge):
    """A fresh bridge configuration for each test: listeners 443, 992 (disabled) and 5555, the
    hub BRIDGE, no local bridge, no cascades."""
    stop_bridge()
    CONFIG.write_text(SEED)
    yield
    stop_bridge()


@pytest.fixture
def vpn_agent(tmp_path, sim_root, certs, service):
    """Factory: starts the agent with tunnels enabled (bridged to the veth end) against the real
    bridge; the simulated tree's /sbin tools are the real ones and its /proc is the real one."""
    if not AGENT_BIN.is_file() or not os.access(AGENT_BIN, os.X_OK):
        pytest.skip(f"agent binary not found at {AGENT_BIN} (set AGENT_BIN)")
    for tool in ("vpnbridge", "vpncmd"):
        (sim_root / "sbin" / tool).symlink_to(shutil.which(tool))
    shutil.rmtree(sim_root / "proc")
    (sim_root / "proc").symlink_to("/proc")
    started = []

    def start(ini_text=None):
        ini = tmp_path / "agent.ini"
        if ini_text is not None:
            ini.write_text(ini_text)
        argv = [str(AGENT_BIN), "--logstdout", "--sn", SERIAL, "--db", str(sim_root / STORE),
                "--url", service.url, "--cert", certs.ca, "--api", f"unix://{tmp_path}/agent.sock",
                "--ini", str(ini), "--ws-timeout", "60", "--tunnel-interface-port", VETH]
        env = {k: v for k, v in os.environ.items() if k not in OPTION_VARIABLES}
        env.update(AGENT_SYSROOT=str(sim_root), AGENT_TEST_RETRY_SECONDS=RETRY_SECONDS,
                   AGENT_TEST_VPN_PAUSE_SECONDS="0.2")
        process = AgentProcess(argv, env, tmp_path / f"agent-{len(started) + 1}.log")
        started.append(process)
        return process

    yield start
    failures = []
    for process in started:
        problems = process.problems(process.stop())
        secret_forms = (ADMIN_PASSWORD, base64.b64encode(ADMIN_PASSWORD.encode()).decode())
        leaked = [line for line in process.lines if any(form in line for form in secret_forms)]
        if problems or leaked:
            failures.append("\n".join(problems + leaked) + "\nlast lines:\n" + process.tail())
    if failures:
        pytest.fail("\n\n".join(failures), pytrace=False)


def link_state(sim_root):
    return json.loads((sim_root / LINK_STATE).read_text())


def names_in_state(sim_root):
    return [(c["Name"], c["IsPDN"]) for c in link_state(sim_root)["CascadeConnections"] or []]


def request(service, type, data, timeout=60):
    """Sends a tunnel request; gives the response record."""
    rid = service.send_request(type, data)
    frame = service.wait_frame(lambda m: m.get("requestId") == rid, timeout=timeout)
    return frame.json


def open_tunnel(service, name, kind=None):
    data = {"ConnectionName": name,
            "BridgeCommand": f"[Hub BRIDGE,CascadeCreate {name} /SERVER:127.0.0.1:9 /HUB:X /USERNAME:u]"}
    if kind:
        data["ConnectionType"] = kind
    return request(service, "OpenTunnel", data)


def test_tunnels_open_close_and_link_loss(seeded, vpn_agent, service, sim_root):
    began = time.monotonic()
    agent = vpn_agent()
    agent.wait_log("SoftEther bridge configured successfully.", timeout=90)
    agent.wait_log("Blocked VPN ports which are not needed")
    service.wait_registration(timeout=30)
    # Every start begins with no tunnels; the service is stopped while none is open.
    assert link_state(sim_root) == {"CascadeConnections": None}
    assert (sim_root / LINK_STATE).read_text() == '{"CascadeConnections":null}\n'
    wait_until(lambda: not bridge_pids(), timeout=15, what="bridge stopped after set-up")
    setup_seconds = time.monotonic() - began

    reply = open_tunnel(service, "sra1")
    assert reply["type"] == "OpenTunnelResponse" and reply["state"] == "Completed"
    assert reply["data"] == {"message": "success"}
    # The bridge runs now: only 443 listens, the hub is bridged to the test interface, the
    # cascade exists on the server and in the state file.
    assert listening_ports() == [443]
    assert re.search(rf"BRIDGE\s*\|{VETH}\s*\|Operating", vpncmd("BridgeList")), vpncmd("BridgeList")
    assert cascades() == ["sra1"]
    assert names_in_state(sim_root) == [("sra1", False)]

    assert open_tunnel(service, "pdn1", "pdn")["data"] == {"message": "success"}
    assert open_tunnel(service, "sra2")["data"] == {"message": "success"}
    # A third "sra" tunnel removes the oldest; the "pdn" pool is untouched.
    assert open_tunnel(service, "sra3", "sra")["data"] == {"message": "success"}
    assert cascades() == ["pdn1", "sra2", "sra3"]
    assert names_in_state(sim_root) == [("sra3", False), ("sra2", False), ("pdn1", True)]
    created = [c["Created"] for c in link_state(sim_root)["CascadeConnections"]]
    assert all(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)", c) for c in created)

    # A connection type in capitals is refused without touching the bridge.
    reply = open_tunnel(service, "bad", "SRA")
    assert reply["state"] == "Failed" and reply["data"] == {"message": "failed"}
    assert cascades() == ["pdn1", "sra2", "sra3"]

    reply = request(service, "CloseTunnel", {"ConnectionName": "sra2"})
    assert reply["type"] == "CloseTunnelResponse" and reply["data"] == {"message": "success"}
    assert cascades() == ["pdn1", "sra3"]
    assert names_in_state(sim_root) == [("sra3", False), ("pdn1", True)]
    mark = agent.mark()
    reply = request(service, "CloseTunnel", {"ConnectionName": "nosuch"})
    assert reply["state"] == "Failed"
    agent.wait_log("could not close tunnel: not found", since=mark)

    # A lost management link closes every tunnel and stops the service.
    mark = agent.mark()
    service.drop()
    agent.wait_log("Closing all tunnels...", timeout=30, since=mark)
    agent.wait_log("Stopped VPN Bridge successfully", timeout=60, since=mark)
    assert link_state(sim_root) == {"CascadeConnections": None}
    wait_until(lambda: not bridge_pids(), timeout=15, what="bridge stopped after close-all")
    start_bridge()
    try:
        assert cascades() == []
    finally:
        stop_bridge()
    print(f"\nVPN set-up took {setup_seconds:.1f} s; whole test {time.monotonic() - began:.1f} s")


def console_request(console, service, line):
    """Runs a console command that sends one tunnel request; hands the answer to the console."""
    before = set(console.tunnel_requests)
    console.run_command(line)
    rid, = set(console.tunnel_requests) - before
    frame = service.wait_frame(lambda m: m.get("requestId") == rid, timeout=60)
    console._tunnel_answer(frame.json)
    return frame.json


def test_close_last_tunnel_stops_the_service(seeded, vpn_agent, service, sim_root):
    """Driven the way the demo does it: through the service's console."""
    from mgmt_service import Console
    out = io.StringIO()
    console = Console(out=out)
    console.service = service
    agent = vpn_agent()
    agent.wait_log("SoftEther bridge configured successfully.", timeout=90)
    service.wait_registration(timeout=30)
    assert console_request(console, service, "tunnel-open only")["data"] == {"message": "success"}
    assert bridge_pids()
    console.run_command("tunnels")
    assert "  only: open" in out.getvalue()
    mark = agent.mark()
    assert console_request(console, service, "tunnel-close only")["data"] == {"message": "success"}
    console.run_command("tunnels")
    assert "  only: closed" in out.getvalue()
    agent.wait_log("Last active connection was deleted. Stopping VPNbridge...", since=mark)
    wait_until(lambda: not bridge_pids(), timeout=15, what="bridge stopped after the last close")
    assert link_state(sim_root) == {"CascadeConnections": None}


def test_restart_begins_with_no_tunnels(seeded, vpn_agent, service, sim_root):
    agent = vpn_agent()
    agent.wait_log("SoftEther bridge configured successfully.", timeout=90)
    service.wait_registration(timeout=30)
    assert open_tunnel(service, "left")["data"] == {"message": "success"}
    # The agent dies without closing anything: the cascade stays on the running bridge.
    agent.expect_exit = True
    agent.proc.kill()
    agent.proc.wait()
    assert cascades() == ["left"]
    assert names_in_state(sim_root) == [("left", False)]

    again = vpn_agent()
    again.wait_log("SoftEther bridge configured successfully.", timeout=90)
    service.wait_registration(timeout=30, since=len(service.frames))
    wait_until(lambda: link_state(sim_root) == {"CascadeConnections": None}, timeout=30,
               what="empty state after restart")
    wait_until(lambda: not bridge_pids(), timeout=30, what="bridge stopped with no tunnel")
    start_bridge()
    try:
        assert cascades() == []
    finally:
        stop_bridge()


def test_wrong_admin_password_is_never_logged(seeded, vpn_agent, service, sim_root):
    agent = vpn_agent(ini_text=f"[Stats]\nStatsFrequency = 300\n[VPN]\nAdminPassword = {ADMIN_PASSWORD}\n")
    agent.wait_log("Failed to set up SoftEther bridge: FAILED to Authenticate with SoftEther Server", timeout=90)
    service.wait_registration(timeout=30)
    reply = open_tunnel(service, "never")
    assert reply["state"] == "Failed" and reply["data"] == {"message": "failed"}
    # The fixture checks that no line holds the password, plain or in Base64.
