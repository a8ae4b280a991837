"""What the agent keeps and shows on the device: the agent info file is replaced atomically, so
an agent killed at any moment while it rewrites it leaves a whole file, and the temporary files
of the interrupted writes are cleared at the next start; a short password never alters a log text;
device files that are FIFOs or devices are refused at once, never waited on.
"""

import http.client
import json
import os
import random
import re
import signal
import socket

from conftest import AGENT_INFO, consistently, read_agent_info, wait_until
from svc_requests import b64, request


def test_an_agent_killed_while_it_rewrites_the_info_file_leaves_it_whole(service, agent, sim_root):
    # Every link ends at its registration and is redialled at once: the connection state in the
    # info file is rewritten many times a second.
    service.end_after_registration("drop")
    info = sim_root / AGENT_INFO
    rng = random.Random(7)
    for round_ in range(15):
        since = len(service.registrations())
        process = agent(env={"AGENT_TEST_RETRY_SECONDS": "0.01"})
        wait_until(lambda: len(service.registrations()) >= since + 3, timeout=15,
                   what=f"round {round_}: three registrations")
        # A random moment in the churn.
        consistently(lambda: process.running, rng.uniform(0, 0.2), what=f"round {round_}: the agent")
        process.expect_exit = True
        process.proc.send_signal(signal.SIGKILL)
        process.proc.wait()
        text = info.read_text()
        try:
            json.loads(text)
        except ValueError:
            raise AssertionError(f"round {round_}: the agent info file is torn: {text!r}") from None

    # The next start clears what the killed writes left behind and repairs nothing: the file is whole.
    service.end_after_registration(None)
    mark = service.mark()
    agent()
    service.wait_registration(since=mark, timeout=15)
    leftovers = [p.name for p in info.parent.iterdir() if p.name.startswith(f".{info.name}.")]
    assert leftovers == []
    assert not (info.parent / (info.name + ".bad")).exists()
    assert read_agent_info(sim_root) is not None


def test_a_short_password_never_alters_a_fixed_text(service, agent, sim_root):
    # The web password "on": too short for the safety net, so only the masking by structure
    # hides it, and texts such as "Connection" or "Configuration" are logged whole.
    private = sim_root / "vtrl/cfg/private.cfg"
    private.write_text(private.read_text().replace(
        "web/pass=simenc:73696d2d4f6e6c792d50613535", "web/pass=simenc:" + b"on".hex()))
    process = agent()
    service.wait_registration(timeout=15)
    request(service, "GetConfiguration", {})
    request(service, "SetConfiguration", {"web": {"pass": b64("on")}, "ntp": {"server1": "pool.example"}},
            count=2)
    for text in ("Connection Response recevied Successfully", "GetConfiguration", "SetConfiguration received update"):
        process.wait_log(text)
    # Every mask stands for a whole value ("******" or =******), never inside a word.
    for line in process.lines:
        for found in re.finditer(r"\*{6}", line):
            before = line[found.start() - 1] if found.start() else ""
            assert before in ('"', "=", ":", " ", ""), f"a mask inside a text: {line}"


class _UnixConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout):
        super().__init__("localhost", timeout=timeout)
        self._path = str(path)

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self._path)


def api_get(path, target, timeout=5.0):
    """The JSON body of a local API answer; fails if none comes within the timeout."""
    connection = _UnixConnection(path, timeout)
    try:
        connection.request("GET", target)
        response = connection.getresponse()
        assert response.status == 200, f"{target}: status {response.status}"
        return json.loads(response.read())
    finally:
        connection.close()


def test_device_files_that_are_not_regular_files_hold_nothing(service, agent, sim_root):
    # FIFOs nobody writes as the system log, the watchdog's fault file and the statistics area, and
    # endless devices as the radio crash count: a blocking open or an unbounded read of any of
    # them would hold the I/O loop, the statistics task or a worker for ever.
    (sim_root / "vtrl/logs").mkdir(parents=True, exist_ok=True)
    system_log = sim_root / "vtrl/logs/messages"
    fault = sim_root / "vtrl/etc/watchdog_fault"
    area = sim_root / "tmp/SerEncapStat"
    for fifo in (system_log, fault, area):
        fifo.unlink(missing_ok=True)
        os.mkfifo(fifo)
    crash_count = sim_root / "vtrl/etc/RadioCrashCnt"
    crash_count.unlink()
    crash_count.symlink_to("/dev/zero")

    process = agent(env={"AGENT_TEST_STATS_FIRST_SECONDS": "1"})
    service.wait_registration(timeout=90)

    assert api_get(agent.api_socket, "/logs") == {"logs": "", "stderr": f"open {system_log}: not a regular file"}

    # The reports after the connection go out, built from zero records.
    init = service.wait_frame(lambda m: m.get("type") == "InitStatsNotify", timeout=15)
    assert init.json["data"]["imei"] == "" and init.json["data"]["sn"] == ""
    stats = service.wait_frame(lambda m: m.get("type") == "StatsNotify", timeout=15, since=init.index)
    assert stats.json["data"]["debugInfo"] == {"radioCrashCount": 0}
    assert stats.json["data"]["cell"]["networkType"] == ""
    process.wait_log(f"unable to check for watchdog faults: open {fault}: not a regular file")
    process.wait_log(f"Could not access file {area}: open {area}: not a regular file")
    assert fault.exists()  # refused, not removed

    # A worker answers a request that reads them again.
    reply, = request(service, "GetStats", {})
    assert reply["type"] == "StatsNotify" and reply["state"] == "Completed"

    # The agent info file as an endless device: "/status" answers at once with what it could read.
    info = sim_root / AGENT_INFO
    info.unlink()
    info.symlink_to("/dev/zero")
    assert api_get(agent.api_socket, "/status") == {
        "Connection": None, "Activation": None, "RemoteCommands": None, "TunnelState": None}

    # SIGTERM still stops the agent.
    assert process.terminate(within=10)[0] == 0
