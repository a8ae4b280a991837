"""The agent on a kernel older than 5.3: a seccomp filter makes pidfd_open, pidfd_send_signal,
pidfd_getfd, clone3 and close_range fail with ENOSYS, as they do there. Device tools still run,
deadlines and kills still hold, started scripts are reaped, and the graceful stop ends every
child."""

import pathlib
import signal
import time

import pytest

from conftest import wait_until
from svc_requests import calls, connected_agent, mark_tool, request

seccomp = pytest.importorskip("seccomp", reason="python3-seccomp is not installed")

MISSING = ("pidfd_open", "pidfd_send_signal", "pidfd_getfd", "clone3", "close_range")

# Loads the filter (children inherit it) and becomes the agent, keeping the process id.
OLD_KERNEL = f"""
import errno, os, sys, seccomp
f = seccomp.SyscallFilter(seccomp.ALLOW)
for name in {MISSING!r}:
    f.add_rule(seccomp.ERRNO(errno.ENOSYS), name)
f.load()
os.execv(sys.argv[1], sys.argv[1:])
"""
WRAPPER = ["/usr/bin/python3", "-c", OLD_KERNEL]


def start(service, agent, **env):
    return connected_agent(service, agent, wrapper=WRAPPER, env={"AGENT_TEST_TOOL_TIMEOUT_SECONDS": "2", **env})


def children(pid):
    """The agent's children as (pid, state)."""
    found = []
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append((int(stat.parent.name), fields[0]))
    return found


def test_the_filter_takes_effect():
    """The calls really fail under the filter: otherwise the tests below prove nothing."""
    import subprocess
    probe = "import ctypes, os; print(ctypes.CDLL(None, use_errno=True).syscall(434, os.getpid(), 0), ctypes.get_errno())"
    result = subprocess.run([*WRAPPER, "/usr/bin/python3", "-c", probe], capture_output=True, text=True,
                            timeout=30)
    assert result.stdout.split() == ["-1", "38"]  # pidfd_open: ENOSYS


def test_tools_run_and_children_are_seen_through_sigchld(service, agent, sim_root):
    process = start(service, agent)
    sigcgt = [line for line in pathlib.Path(f"/proc/{process.proc.pid}/status").read_text().splitlines()
              if line.startswith("SigCgt:")][0]
    assert int(sigcgt.split()[1], 16) & (1 << (signal.SIGCHLD - 1)), "no SIGCHLD handler"
    [reply] = request(service, "GetConfiguration", {})
    assert reply["state"] == "Completed" and reply["data"]["ntp"]["server1"]
    replies_ = request(service, "SetConfiguration", {"ntp": {"server1": "ntp.example.net"}}, count=2)
    assert [r["state"] for r in replies_] == ["Pending", "Completed"]
    assert calls(sim_root, "/etc/init.d/S77-ntpd") == ["restart"]


def test_a_hanging_tool_is_killed_at_its_deadline(service, agent, sim_root):
    start(service, agent)
    mark_tool(sim_root, "/etc/init.d/S77-ntpd", "hang")
    began = time.monotonic()
    replies_ = request(service, "SetConfiguration", {"ntp": {"interval": "60"}}, count=2)
    assert replies_[1]["data"] == {"message": "timed out after 2s: signal: killed"}
    assert time.monotonic() - began < 10


def test_a_started_script_is_reaped(service, agent, sim_root):
    process = start(service, agent)
    service.send_request("Reboot")
    wait_until(lambda: (sim_root / "vtrl/scripts/reboot.sh.ran").exists(), 10, what="the reboot script")
    wait_until(lambda: not children(process.proc.pid), 10, what="no child left, not even a zombie")


def test_the_graceful_stop_ends_a_running_tool(service, agent, sim_root):
    process = start(service, agent, AGENT_TEST_TOOL_TIMEOUT_SECONDS="60")
    mark_tool(sim_root, "/etc/init.d/S77-ntpd", "hang")
    service.send_request("SetConfiguration", {"ntp": {"interval": "60"}})
    wait_until(lambda: calls(sim_root, "/etc/init.d/S77-ntpd"), 10, what="the hanging reload")
    [(tool, _)] = children(process.proc.pid)
    status, took = process.terminate(within=10)
    assert status == 0 and took < 5
    assert not pathlib.Path(f"/proc/{tool}").exists()
    process.wait_log("Agent stopped")


def test_a_logout_ends_the_shell_session(service, agent, sim_root):
    """The end of the login is seen through SIGCHLD: the session ends after the login's last
    output, with a close frame from the device, and the login is reaped."""
    process = start(service, agent)
    for kind in ("OpenRshSession", "StartRshTransfer"):
        [reply] = request(service, kind, {"streamId": "s1"})
        assert reply["state"] == "Completed", reply
    mark = service.mark()
    service.wait_stream_output("s1", "sim login: welcome")
    service.send_stream("s1", b"echo bye; exit\n")
    conn = service.stream_connection("s1")
    closed = service.wait_closed(10, conn=conn.id, path="/streams")
    assert closed.close_code != 1006, "the device closes the stream with a close frame"
    assert b"bye\r\n" in service.stream_output("s1", since=mark)
    process.wait_log("Killing session with stream id: s1")
    wait_until(lambda: not children(process.proc.pid), 10, what="no child left, not even a zombie")
