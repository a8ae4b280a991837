"""The connection lifecycle and the agent's limits, end to end, as a hostile service and a busy
gateway would try them: dial spacing, the cloud-connect switch while a dial hangs, a burst of
requests, descriptors inherited by children, a full descriptor table, a graceful stop, and the
threads of an idle agent.
"""

import asyncio
import contextlib
import json
import os
import re
import shutil
import socket
import ssl
import threading
import time

import pytest
import websockets

from conftest import (AGENT_BIN, agent_threads, connection_state, consistently, read_agent_info,
                      thread_names, wait_agent_info, wait_until)
from mgmt_service import CLIENT_CONNECT_CLASS

DEFAULT_RETRY = 10.0         # the agent's connect retry period when the tests do not shrink it
USAGE_TOOL = "vtrl/bin/usageModify"
MAX_IDLE_THREADS = 8
MAX_BURST_THREADS = 48


def connected(info):
    return connection_state(info) == "connected"


def start_connected(service, agent, sim_root, **options):
    """Starts the agent and waits until it has registered and says so in its info file."""
    process = agent(**options)
    service.wait_registration(timeout=15)
    wait_agent_info(sim_root, connected, what="state connected")
    return process


def thread_count(pid):
    """The number of threads the agent started (see agent_threads)."""
    return len(agent_threads(pid))


@contextlib.contextmanager
def thread_samples(pid):
    """Counts the threads the agent started (see agent_threads) every 5 ms while the block runs;
    gives the counts. A thread's name is read once it is named: sampling stays cheap, and the
    test service, on a thread of this process, keeps answering meanwhile."""
    first = thread_names(pid).get(pid)
    named = {}

    def count():
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except FileNotFoundError:
            return 0
        for tid in tids:
            if tid not in named:
                try:
                    with open(f"/proc/{pid}/task/{tid}/comm") as comm:
                        name = comm.read().strip()
                except FileNotFoundError:
                    continue  # the thread ended meanwhile
                if name != first:
                    named[tid] = name
        return 1 + sum(tid in named for tid in tids)

    samples = [count()]
    done = threading.Event()

    def sample():
        while not done.wait(0.005):
            samples.append(count())
    sampler = threading.Thread(target=sample, name="thread-sampler", daemon=True)
    sampler.start()
    try:
        yield samples
    finally:
        done.set()
        sampler.join()


def usage_tool_calls(sim_root):
    """The usage resets the tool has seen (the statistics' reads are not counted)."""
    try:
        lines = (sim_root / f"{USAGE_TOOL}.calls").read_text().splitlines()
    except FileNotFoundError:
        return []
    return [line for line in lines if line == "reset_periodusage"]


def peer_closed(sock):
    """Whether the other end of a connected socket has closed it (without blocking)."""
    timeout = sock.gettimeout()
    sock.setblocking(False)
    try:
        return sock.recv(1, socket.MSG_PEEK) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        sock.settimeout(timeout)


# ---- the test service's lifecycle modes ------------------------------------------------------

def test_service_holds_dials_and_ends_links_at_registration(service, certs):
    """The service modes the tests below stand on, driven by a plain TLS client."""
    context = ssl.create_default_context(cafile=certs.ca)
    service.hang_dials()
    raw = socket.create_connection(("127.0.0.1", service.port), timeout=5)
    service.wait_dials(1)
    held = context.wrap_socket(raw, server_hostname="127.0.0.1", do_handshake_on_connect=False)
    held.settimeout(0.5)
    with pytest.raises(socket.timeout):
        held.do_handshake()          # no answer while the dial hangs
    assert service.held_dials == 1
    service.release_dials()
    held.settimeout(5)
    held.do_handshake()              # the held dial goes on once released
    held.close()

    service.hang_dials(0.3)          # a hang for a given time ends by itself
    late = context.wrap_socket(socket.create_connection(("127.0.0.1", service.port), timeout=5),
                               server_hostname="127.0.0.1")
    late.close()
    assert len(service.dials) == 2

    async def register(how):
        service.end_after_registration(how)
        async with websockets.connect(service.url, ssl=context) as ws:
            await ws.send(json.dumps({"@class": CLIENT_CONNECT_CLASS, "clientId": "SELF"}))
            with pytest.raises(websockets.ConnectionClosed):
                await asyncio.wait_for(ws.recv(), 5)
            return ws.close_code

    assert asyncio.run(register("close")) == 1000
    assert asyncio.run(register("drop")) == 1006
    assert len(service.registrations()) == 2
    # The service marks a session closed a moment after the client has seen it end.
    assert service._wait(lambda: True if not service.open_sessions() else None, 5)


# ---- dial spacing ----------------------------------------------------------------------------

def test_links_ended_at_registration_are_redialled_once_a_retry_period(service, agent):
    """A link that ends right after its registration is not redialled before the retry period
    has passed since it was made: at most 2 dials in 14 s at the default 10 s retry."""
    service.end_after_registration("drop")
    agent(env={"AGENT_TEST_RETRY_SECONDS": None})
    first = service.wait_dials(1, timeout=15)
    service.wait_registration()
    consistently(lambda: len([t for t in service.dials if t <= first + 14]) <= 2,
                 max(0.0, first + 14 - time.monotonic()), what="at most 2 dials")

    dials = [t - first for t in service.dials if t <= first + 14]
    assert len(dials) <= 2, f"{len(dials)} dials in 14 s, at {[round(t, 2) for t in dials[:10]]}"
    if len(dials) == 2:
        assert dials[1] >= DEFAULT_RETRY - 0.5, f"second dial {dials[1]:.2f} s after the first"


# ---- the cloud-connect switch while a dial hangs -----------------------------------------------

def test_switch_off_on_off_while_a_dial_hangs_leaves_no_link(service, agent, sim_root, set_config):
    process = start_connected(service, agent, sim_root)
    # The link outlives the 1 s retry period: its break is redialled at once.
    consistently(lambda: len(service.open_sessions()) == 1, 1.2, what="the link")
    service.hang_dials()
    since_frames, dialled = service.mark(), len(service.dials)
    service.drop()
    service.wait_dials(dialled + 1, timeout=5)  # the reconnect's TCP is up, its handshake hangs

    # Each change is handed to the connection before the next is made (the switch-off may first
    # try to tell the service, for a while, over the link that is down).
    for value, command in (("false", "disconnect"), ("true", "connect"), ("false", "disconnect")):
        since = process.mark()
        set_config(sim_root, "agent/cloudmanaged", value)
        process.wait_log(f"Sending info to conn as: {command}", since=since, timeout=15)
    switched_off = time.monotonic()

    def no_late_dial():
        return not [t for t in service.dials if t > switched_off + 1.0]
    consistently(no_late_dial, 3, what="no dial with the dials hanging")
    service.release_dials()      # a dial the agent still holds would now get through
    consistently(no_late_dial, 2, what="no dial once they go through")

    late = [round(t - switched_off, 2) for t in service.dials if t > switched_off + 1.0]
    assert late == [], f"dials after the last switch-off, at +{late} s"
    assert service.registrations(since=since_frames) == []
    assert service.open_sessions() == []
    assert connection_state(read_agent_info(sim_root) or {}) != "connected"


# ---- a burst of requests -----------------------------------------------------------------------

def test_a_burst_of_requests_is_served_by_few_threads_and_pings_meanwhile(service, agent,
                                                                         sim_root):
    burst = 150
    (sim_root / f"{USAGE_TOOL}.delay").write_text("0.05\n")  # each reset takes a while
    process = start_connected(service, agent, sim_root)
    pid = process.proc.pid

    with thread_samples(pid) as samples:
        service.send_requests("ResetCellStats", burst)
        pong = service.ping(b"still there", timeout=5)
        wait_until(lambda: len(usage_tool_calls(sim_root)) >= burst, timeout=60,
                   what=f"{burst} resets handled")

    consistently(lambda: len(usage_tool_calls(sim_root)) == burst, 0.5, what="nothing more arrives")
    print(f"thread peak during the burst: {max(samples)}")
    problems = []
    if usage_tool_calls(sim_root) != ["reset_periodusage"] * burst:
        problems.append(f"usage tool calls: {len(usage_tool_calls(sim_root))} (wanted {burst})")
    if pong != b"still there":
        problems.append(f"the ping meanwhile got {pong!r}")
    if max(samples) > MAX_BURST_THREADS:
        problems.append(f"{max(samples)} threads at the peak (at most {MAX_BURST_THREADS})")
    assert problems == []


@pytest.mark.skipif(shutil.which("ping") is None, reason="ping is not installed (iputils-ping)")
def test_slow_requests_hold_up_no_quick_one_and_a_burst_is_answered_in_full(service, agent, sim_root):
    process = start_connected(service, agent, sim_root)
    pid = process.proc.pid
    links = service.connections
    slow = {"cmd": ["ping", "-c", "2", "127.0.0.1"]}   # a second each

    # A few slow requests first: a "GetConfiguration" behind them is answered at once.
    since = service.mark()
    service.send_requests("ExecuteRemoteCommand", 6, data={"cmd": ["ping", "-c", "3", "127.0.0.1"]})
    asked = time.monotonic()
    quick = service.send_request("GetConfiguration", {})
    wait_until(lambda: service.json_frames(lambda m: m.get("requestId") == quick, since), timeout=15,
               what="the configuration")
    waited = time.monotonic() - asked

    # A burst beyond the pool's cap and the receive queue together: every request is answered,
    # on the same link, and a ping meanwhile gets its pong.
    since = service.mark()
    with thread_samples(pid) as samples:
        ids = set(service.send_requests("ExecuteRemoteCommand", 300, data=slow))
        pong = service.ping(b"still there", timeout=10)

        def answered():
            return {r.json["requestId"] for r in service.json_frames(
                lambda m: m.get("type") == "ExecuteRemoteCommandResponse", since)} & ids
        wait_until(lambda: len(answered()) == len(ids), timeout=180, what="300 answers")

    print(f"configuration after {waited:.2f} s; thread peak during the burst: {max(samples)}")
    problems = []
    if waited > 1.5:  # held behind the pings, it would wait 2 s at least
        problems.append(f"the configuration waited {waited:.2f} s behind the slow requests")
    if pong != b"still there":
        problems.append(f"the ping meanwhile got {pong!r}")
    if service.connections != links:
        problems.append(f"{service.connections - links} new links during the burst")
    if max(samples) > MAX_BURST_THREADS:
        problems.append(f"{max(samples)} threads at the peak (at most {MAX_BURST_THREADS})")
    assert problems == []
    # The pool shrinks again once idle.
    wait_until(lambda: thread_count(pid) <= MAX_IDLE_THREADS, timeout=30, what="an idle pool")


def local_status(api_socket, timeout=5):
    """One "/status" request on the local API; gives the status line ("" when refused)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
        client.settimeout(timeout)
        try:
            client.connect(str(api_socket))
            client.sendall(b"GET /status HTTP/1.0\r\nHost: agent\r\n\r\n")
            answer = b""
            while chunk := client.recv(4096):
                answer += chunk
        except OSError:
            return ""
    return answer.split(b"\r\n", 1)[0].decode(errors="replace")


def test_idle_local_api_connections_deny_status_to_nobody(service, agent, sim_root):
    start_connected(service, agent, sim_root)
    idle = []
    try:
        for _ in range(16):      # as many as the agent serves at once, each sending nothing
            session = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            session.connect(str(agent.api_socket))
            idle.append(session)
        answers = [local_status(agent.api_socket) for _ in range(10)]
    finally:
        for session in idle:
            session.close()
    assert answers == ["HTTP/1.0 200 OK"] * 10


# ---- descriptors of children -------------------------------------------------------------------

def test_a_tool_run_while_the_link_is_up_inherits_no_descriptor(service, agent, sim_root):
    tool = sim_root / USAGE_TOOL
    (sim_root / f"{USAGE_TOOL}.record-fds").touch()
    start_connected(service, agent, sim_root)

    service.send_request("ResetCellStats")
    wait_until(lambda: usage_tool_calls(sim_root), timeout=10, what="the usage tool ran")
    listing = (sim_root / f"{USAGE_TOOL}.fds").read_text()
    entries = {int(fd): target for fd, target in re.findall(r" (\d+) -> (.*)$", listing, re.M)}
    script = os.path.realpath(tool)
    assert script in entries.values(), f"listing not understood:\n{listing}"
    # The shell's own descriptor of the script it runs is the one that was not inherited.
    inherited = {fd: target for fd, target in entries.items() if fd > 2 and target != script}
    assert inherited == {}, f"the child inherited descriptors:\n{listing}"


# ---- a full descriptor table -------------------------------------------------------------------

def test_a_full_descriptor_table_is_survived_and_the_link_comes_back(service, agent, sim_root):
    """RLIMIT_NOFILE 64, local API sessions holding every free descriptor, then the link drops."""
    process = start_connected(service, agent, sim_root,
                              wrapper=["prlimit", "--nofile=64:64", "--"])
    pid = process.proc.pid
    sessions = []
    try:
        for _ in range(100):     # more than the agent can hold; the rest wait in the backlog
            session = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            session.settimeout(1)
            try:
                session.connect(str(agent.api_socket))
            except OSError:
                session.close()
                break
            sessions.append(session)
        # The agent takes what it can.
        wait_until(lambda: len(os.listdir(f"/proc/{pid}/fd")) >= 60
                   or any(peer_closed(s) for s in sessions),
                   timeout=5, what="descriptors taken or sessions refused")
        used = len(os.listdir(f"/proc/{pid}/fd"))
        refused = sum(peer_closed(s) for s in sessions)
        assert used >= 60 or refused > 0, \
            f"neither starved nor capped: {used} descriptors, {len(sessions)} sessions open"

        since_frames = service.mark()
        try:
            service.drop()
        except ConnectionError:
            pass                 # the link already went down on its own
        # Several retry periods with no descriptor to spare.
        consistently(lambda: process.running, 3, what="the agent running")
        assert process.running, "the agent ended when it found no descriptor:\n" + process.tail()
    finally:
        for session in sessions:
            session.close()

    service.wait_registration(since=since_frames, timeout=10)
    wait_agent_info(sim_root, connected, what="state connected again")
    assert process.running


# ---- graceful stop -------------------------------------------------------------------------------

def test_sigterm_closes_the_link_and_leaves_no_traces(service, agent, sim_root):
    process = start_connected(service, agent, sim_root)
    link = service.open_sessions()[-1]
    assert agent.api_socket.exists()
    since = service.mark()

    status, took = process.terminate()

    problems = []
    if status != 0:
        problems.append(f"exit status {status} after {took:.1f} s (wanted 0 within 3 s)")
    try:
        close = service.wait_record(lambda r: r.kind == "close" and r.conn == link.id,
                                    timeout=1, since=since)
        if close.close_code != 1001:
            problems.append(f"close frame {close.close_code} {close.close_reason!r}, wanted 1001")
    except TimeoutError:
        problems.append("no close frame")
    state = connection_state(read_agent_info(sim_root) or {})
    if state == "connected":
        problems.append("the agent info file still says connected")
    if agent.api_socket.exists():
        problems.append(f"the API socket {agent.api_socket} is still there")
    assert problems == []


def test_sigterm_during_a_hanging_dial_exits_at_once(service, agent):
    service.hang_dials()
    process = agent()
    service.wait_dials(1)
    status, took = process.terminate()
    assert status == 0, f"exit status {status} after {took:.1f} s (wanted 0 within 3 s)"
    service.release_dials()


# ---- threads at idle ----------------------------------------------------------------------------

def test_an_idle_connected_agent_runs_few_named_threads(service, agent, sim_root):
    process = start_connected(service, agent, sim_root)
    pid = process.proc.pid
    try:  # start-up's passing tasks end
        wait_until(lambda: len(agent_threads(pid)) <= MAX_IDLE_THREADS, timeout=10)
    except TimeoutError:
        pass  # the threads are shown below
    names = thread_names(pid)
    shown = ", ".join(f"{tid}:{name}" for tid, name in sorted(names.items()))

    unnamed = [tid for tid, name in names.items() if tid != pid and name == AGENT_BIN.name[:15]]
    assert unnamed == [], f"threads without a name of their own: {shown}"
    started = agent_threads(pid)
    assert len(started) <= MAX_IDLE_THREADS, f"{len(started)} threads: {shown}"
