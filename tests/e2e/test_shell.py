"""Remote shell sessions end to end: the agent dials "/streams" of the test service for each
session and carries a login program's terminal over it. The simulated device's login
(sim/bin/login) records how it was started and runs /bin/sh; one test runs the system's own
/bin/login as root."""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import time
import uuid

import pytest

from conftest import SERIAL, thread_names, wait_until
from svc_requests import connected_agent, request

STARTED = "tmp/login.started"   # what the stand-in login records, in the simulated tree
FAILED = "Failed"


def started_login(sim_root, timeout=10):
    """The stand-in login's record of its last start: (pid, arguments, environment)."""
    path = pathlib.Path(sim_root) / STARTED
    wait_until(path.exists, timeout, what="the login's start")
    pid, args, env = 0, [], []
    for line in path.read_text().splitlines():
        key, _, value = line.partition(" ")
        if key == "pid":
            pid = int(value)
        elif key == "arg":
            args.append(value)
        elif key == "env":
            env.append(value)
    return pid, args, env


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is not alive: its parent (the agent) just has not reaped it yet.
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().split(") ")[1][0] != "Z"
    except (FileNotFoundError, IndexError):
        return False


def ok(reply, type_name):
    assert reply["type"] == type_name and reply["state"] == "Completed", reply
    assert reply["data"] is None, reply


def open_session(service, sid, start=True):
    """Opens (and starts) a session; gives the mark before its output."""
    [reply] = request(service, "OpenRshSession", {"streamId": sid})
    ok(reply, "OpenRshSessionResponse")
    mark = service.mark()
    if start:
        [reply] = request(service, "StartRshTransfer", {"streamId": sid})
        ok(reply, "StartRshTransferResponse")
        service.wait_stream_output(sid, "sim login: welcome", since=mark)
    return mark


def stream_closed(service, sid, timeout=10):
    conn = service.stream_connection(sid)
    return service.wait_closed(timeout, conn=conn.id, path="/streams")


def agent_counts(process):
    """The agent's open descriptors, and its threads other than the request workers (whose
    pool grows with a flood of requests and shrinks when idle)."""
    pid = process.proc.pid
    threads = thread_names(pid).values()
    return len(os.listdir(f"/proc/{pid}/fd")), sum(1 for name in threads if not name.startswith("worker"))


def test_a_session_is_opened_started_resized_typed_into_and_closed(service, agent, sim_root):
    connected_agent(service, agent)
    mark = open_session(service, "s1", start=False)
    conn = service.stream_connection("s1")
    assert conn.query == {"clientId": SERIAL, "streamId": "s1"}
    pid, args, env = started_login(sim_root)
    assert args == ["-p", "-h", "support"]
    # dash adds PWD of its own; nothing of the agent's environment comes along.
    assert sorted(e for e in env if not e.startswith("PWD=")) == ["TERM=xterm"]
    # Nothing flows before the transfer starts; the greeting waits in the terminal.
    time.sleep(0.3)
    assert service.stream_output("s1", since=mark) == b""
    [reply] = request(service, "StartRshTransfer", {"streamId": "s1"})
    ok(reply, "StartRshTransferResponse")
    service.wait_stream_output("s1", "sim login: welcome", since=mark)

    [reply] = request(service, "SetTerminalSize", {"streamId": "s1", "columns": 120, "rows": 30})
    ok(reply, "SetTerminalSizeResponse")
    service.send_stream("s1", b"stty size\n")
    service.wait_stream_output("s1", "30 120", since=mark)

    service.send_stream("s1", b"head -c 5000 /dev/zero | tr '\\0' x; echo; echo DO''NE\n")
    output = service.wait_stream_output("s1", "DONE\r\n", since=mark)
    assert output.count(b"x") >= 5000
    records = service.stream_records("s1", since=mark)
    assert max(len(r.data) for r in records) <= 256
    assert all(length <= 256 for r in records for _, _, length in r.wire_frames)

    [reply] = request(service, "CloseRshSession", {"streamId": "s1"})
    ok(reply, "CloseRshSessionResponse")
    stream_closed(service, "s1")
    wait_until(lambda: not alive(pid), what="the login's end")


def test_an_open_without_a_login_program_leaves_no_session(service, agent, sim_root):
    (sim_root / "bin" / "login").unlink()
    connected_agent(service, agent)
    [reply] = request(service, "OpenRshSession", {"streamId": "s1"})
    assert reply["state"] == FAILED
    assert reply["data"]["message"].startswith(
        "Failed to open remote shell session: Unable to open terminal: fork/exec "), reply
    stream_closed(service, "s1")
    [reply] = request(service, "SetTerminalSize", {"streamId": "s1", "columns": 1, "rows": 1})
    assert reply["data"]["message"] == "Failed to set terminal size on session s1: No session with id s1"
    [reply] = request(service, "StartRshTransfer", {"streamId": "s1"})
    assert reply["data"]["message"] == "Failed to start remote shell transfer: Unknown stream id - s1"


def test_a_lost_management_link_ends_every_session(service, agent, sim_root):
    process = connected_agent(service, agent)
    open_session(service, "started")
    started_pid = started_login(sim_root)[0]
    (sim_root / STARTED).unlink()
    open_session(service, "opened", start=False)
    opened_pid = started_login(sim_root)[0]
    mark = process.mark()
    service.drop()
    for sid in ("started", "opened"):
        stream_closed(service, sid)
    process.wait_log("Killing all sessions...", since=mark)
    wait_until(lambda: not alive(started_pid) and not alive(opened_pid), what="the logins' end")
    # The sessions are gone: after the reconnection their ids are free again.
    service.wait_registration(timeout=15, since=service.mark())
    open_session(service, "started")


def test_a_silent_operator_loses_the_session_while_output_flows(service, agent):
    process = connected_agent(service, agent, env={"AGENT_TEST_SHELL_INPUT_SECONDS": "2"})
    mark = open_session(service, "s1")
    service.send_stream("s1", b"while :; do echo tick; sleep 0.1; done\n")
    typed = time.monotonic()
    service.wait_stream_output("s1", "tick", since=mark)
    closed = stream_closed(service, "s1", timeout=10)
    assert closed.closed - typed >= 1.9
    assert service.stream_output("s1", since=mark).count(b"tick") >= 10
    process.wait_log("Session timed out due to inactivity.")


def test_operator_input_keeps_the_session(service, agent):
    connected_agent(service, agent, env={"AGENT_TEST_SHELL_INPUT_SECONDS": "1.5"})
    mark = open_session(service, "s1")
    for i in range(6):
        service.send_stream("s1", f"echo in{i}\n".encode())
        service.wait_stream_output("s1", f"in{i}\r\n", since=mark)
        time.sleep(0.5)
    assert service.stream_connection("s1").is_open


@pytest.mark.parametrize("how", ["logout", "kill"])
def test_the_end_of_the_login_ends_the_session(service, agent, sim_root, how):
    process = connected_agent(service, agent)
    open_session(service, "s1")
    pid = started_login(sim_root)[0]
    if how == "logout":
        service.send_stream("s1", b"exit\n")
    else:
        os.kill(pid, signal.SIGKILL)
    closed = stream_closed(service, "s1")
    assert closed.close_code != 1006, "the device closes the stream with a close frame"
    process.wait_log("Killing session with stream id: s1")
    # The session is gone: its id can be used again, and the agent goes on.
    open_session(service, "s1")


def test_a_flood_of_opens_is_answered_and_the_cap_holds(service, agent, sim_root):
    process = connected_agent(service, agent)
    fds, threads = agent_counts(process)
    mark = service.mark()
    ids = {}
    for i in range(200):
        request_id = str(uuid.uuid4())
        ids[request_id] = f"f{i}"
        service.send_raw(json.dumps({"requestId": request_id, "deviceId": SERIAL, "type": "OpenRshSession",
                                     "@class": "com.vantrel.device.messages.DeviceMessage", "partial": False,
                                     "data": {"streamId": f"f{i}"}}))

    def answered():
        found = service.json_frames(lambda m: m.get("requestId") in ids, mark)
        return found if len(found) >= 200 else None
    found = [r.json for r in wait_until(answered, 90, what="200 answers")]
    completed = [m for m in found if m["state"] == "Completed"]
    assert len(completed) == 16
    refused = {m["data"]["message"] for m in found if m["state"] == FAILED}
    assert refused == {"Failed to open remote shell session: too many sessions (16)"}
    # Sixteen open sessions hold a few descriptors each and no thread of their own.
    assert agent_counts(process)[1] <= threads + 2
    mark = process.mark()
    service.drop()
    process.wait_log("Killing all sessions...", since=mark)
    wait_until(lambda: agent_counts(process)[0] <= fds + 2, 15, what="the descriptors' release")


def test_open_close_cycles_leave_nothing_behind(service, agent):
    process = connected_agent(service, agent)
    # One cycle first, so that what stays for good (the reaper, the TLS roots) is counted.
    open_session(service, "warm", start=False)
    ok(request(service, "CloseRshSession", {"streamId": "warm"})[0], "CloseRshSessionResponse")
    stream_closed(service, "warm")
    fds, threads = wait_until(lambda: agent_counts(process), what="counts")
    for i in range(100):
        sid = f"c{i}"
        [reply] = request(service, "OpenRshSession", {"streamId": sid})
        ok(reply, "OpenRshSessionResponse")
        if i % 2:
            ok(request(service, "StartRshTransfer", {"streamId": sid})[0], "StartRshTransferResponse")
        ok(request(service, "CloseRshSession", {"streamId": sid})[0], "CloseRshSessionResponse")
    stream_closed(service, "c99")
    wait_until(lambda: agent_counts(process)[0] <= fds, 15,
               what=f"descriptors back at {fds} (now {agent_counts(process)[0]})")
    wait_until(lambda: agent_counts(process)[1] <= threads, 15,
               what=f"threads back at {threads} (now {agent_counts(process)[1]})")


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root: makes a throwaway user and runs the system's /bin/login")
@pytest.mark.skipif(not os.path.exists("/bin/login") or shutil.which("useradd") is None,
                    reason="no /bin/login or useradd on this machine")
def test_the_system_login_authenticates_through_the_stream(service, agent, sim_root):
    user = f"rsh{uuid.uuid4().hex[:8]}"
    password = uuid.uuid4().hex
    subprocess.run(["useradd", "--create-home", "--shell", "/bin/sh", user], check=True)
    try:
        subprocess.run(["chpasswd"], input=f"{user}:{password}\n", text=True, check=True)
        login = sim_root / "bin" / "login"
        login.unlink()
        login.symlink_to("/bin/login")
        process = connected_agent(service, agent)
        mark = open_session(service, "s1", start=False)
        [reply] = request(service, "StartRshTransfer", {"streamId": "s1"})
        ok(reply, "StartRshTransferResponse")
        service.wait_stream_output("s1", "login: ", since=mark, timeout=15)
        service.send_stream("s1", f"{user}\n".encode())
        service.wait_stream_output("s1", "Password: ", since=mark, timeout=15)
        typed = service.mark()
        service.send_stream("s1", f"{password}\n".encode())
        # Login discards what was typed ahead once it has read the password: the command goes
        # only to the user's shell, once its prompt shows.
        service.wait_stream_output("s1", "\r\n$ ", since=typed, timeout=30)
        service.send_stream("s1", b"echo who=$(id -un)\n")
        output = service.wait_stream_output("s1", f"who={user}\r\n", since=mark, timeout=30)
        assert password.encode() not in output, "the terminal does not echo the password"
        # Logging out ends the session from the device's side.
        service.send_stream("s1", b"exit\n")
        assert stream_closed(service, "s1").close_code != 1006, "the device closes the stream with a close frame"
        process.wait_log("Killing session with stream id: s1")
    finally:
        subprocess.run(["userdel", "--force", "--remove", user], check=False, capture_output=True)
