"""Start-up exits of the agent binary, and an idle agent that sleeps."""

import os
import pathlib
import subprocess

import pytest

from conftest import AGENT_BIN, OPTION_VARIABLES, SERIAL, consistently, wait_until

pytestmark = pytest.mark.skipif(not AGENT_BIN.is_file(), reason=f"agent binary not found at {AGENT_BIN}")


def run_agent(args, tmp_path, env=None):
    environment = {k: v for k, v in os.environ.items() if k not in OPTION_VARIABLES}
    environment["AGENT_SYSROOT"] = str(tmp_path)
    environment.update(env or {})
    (tmp_path / "vtrl/bin").mkdir(parents=True, exist_ok=True)
    return subprocess.run([str(AGENT_BIN), *args], env=environment, capture_output=True, text=True,
                          timeout=30)


def test_version_needs_no_other_option(tmp_path):
    result = run_agent(["--version"], tmp_path)
    assert result.returncode == 0
    lines = result.stdout.split("\n")
    assert [line.split(":")[0] for line in lines[:4]] == ["Version", "BuildId", "VcsId", "BuildTime"]
    assert lines[0] == "Version: 1.10.30"
    assert result.stdout.endswith("\n\n") and len(lines) == 6
    assert not (tmp_path / "vtrl/bin/agentInfo.json").exists()  # nothing else was started


def test_missing_required_parameters(tmp_path):
    result = run_agent(["--logstdout", "--ini", str(tmp_path / "agent.ini")], tmp_path)
    assert result.returncode == 0
    assert result.stdout.endswith("\nMissing required parameters [--cert, --db, --url]\n")
    assert result.stderr.startswith("Usage of ")
    # The settings file was made on the way, exactly as the device expects it.
    assert (tmp_path / "agent.ini").read_bytes() == b"[Stats]\nStatsFrequency = 300"


@pytest.mark.parametrize("args", [["--no-such-option"], ["--ws-timeout", "abc"]])
def test_bad_command_line_exits_2(tmp_path, args):
    result = run_agent(args, tmp_path)
    assert result.returncode == 2
    assert "Usage of " in result.stderr


def test_unreadable_certificate_exits(tmp_path, sim_root):
    result = run_agent(["--logstdout", "--sn", SERIAL, "--ini", str(tmp_path / "agent.ini"),
                        "--db", str(sim_root / "vtrl/cfg/agent.cfg"), "--url", "wss://127.0.0.1:1/manager",
                        "--cert", str(tmp_path / "missing.pem")], tmp_path)
    assert result.returncode == 0
    assert "Invalid TLS configuration: open " in result.stdout


def voluntary_switches(pid):
    total = 0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        for line in (task / "status").read_text().splitlines():
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                total += int(line.split()[1])
    return total


def cpu_ticks(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def test_connected_agent_sleeps_when_idle(agent, service):
    """No task polls: between the service's messages the agent's threads do not wake up."""
    process = agent()
    service.wait_registration(timeout=15)
    pid = process.proc.pid
    # Start-up has settled once no thread wakes for half a second.
    last = [None]

    def settled():
        now = voluntary_switches(pid)
        quiet, last[0] = now == last[0], now
        return quiet
    wait_until(settled, timeout=10, interval=0.5, what="start-up settled")
    switches, ticks = voluntary_switches(pid), cpu_ticks(pid)
    consistently(lambda: voluntary_switches(pid) - switches <= 3 and cpu_ticks(pid) - ticks <= 1, 3.0,
                 what="idle threads")
    woke = voluntary_switches(pid) - switches
    assert woke <= 3, f"threads woke {woke} times in 3 s of idling"
    assert cpu_ticks(pid) - ticks <= 1


def test_sigterm_during_startup_exits_soon_and_ends_children(agent, sim_root):
    """A configuration tool that hangs at start-up holds neither the stop nor its own end."""
    tool = sim_root / "vtrl/bin/cfgModify"
    tool.write_text('#!/bin/sh\necho $$ > "$0.pid"\nexec sleep 3600\n')
    pid_file = sim_root / "vtrl/bin/cfgModify.pid"
    process = agent()
    wait_until(lambda: pid_file.exists() and pid_file.read_text().strip(), 20, what="the hanging tool")
    tool_pid = int(pid_file.read_text())
    status, took = process.terminate(within=10)
    assert status == 0 and took < 3
    assert not pathlib.Path(f"/proc/{tool_pid}").exists()


def test_invalid_test_timings_are_ignored(agent, service):
    """A test timing that is no positive number would give 0 s deadlines: it is ignored."""
    process = agent(env={"AGENT_TEST_TOOL_TIMEOUT_SECONDS": "abc", "AGENT_TEST_RETRY_SECONDS": "-1"})
    service.wait_registration(timeout=15)
    process.wait_log('Ignoring AGENT_TEST_TOOL_TIMEOUT_SECONDS="abc"')
    process.wait_log('Ignoring AGENT_TEST_RETRY_SECONDS="-1"')


RESTART = """#!/bin/sh
echo "$*" >> "$0.calls"
agent=$PPID
kill -TERM "$agent"
i=0
while [ $i -lt 100 ] && grep -qs '^State:.*[RSD]' /proc/$agent/status; do sleep 0.1; i=$((i+1)); done
echo started > "$0.started"
"""


def test_the_agents_own_restart_outlives_the_agents_stop(agent, service, sim_root):
    """The init script's restart stops the agent, whose stop ends its children: the restart runs
    detached, so it goes on to start the agent again."""
    script = sim_root / "etc/init.d/S78-agent"
    script.write_text(RESTART)
    process = agent()
    service.wait_registration(timeout=15)
    process.expect_exit = True
    service.send_request("SetConfiguration", {"gps": {"enabled": "1"}})
    assert process.proc.wait(15) == 0
    wait_until(lambda: (sim_root / "etc/init.d/S78-agent.started").exists(), 15, what="the restart's start")
    assert (sim_root / "etc/init.d/S78-agent.calls").read_text() == "restart\n"
