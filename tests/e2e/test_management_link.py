"""The management link end to end: the agent binary in simulation mode against the test service.

Covers registration, the link's liveness and reconnects, the dispatcher's handling of requests
without a handler, the traffic marker files, the connection state in the agent info file, the
cloud-connect switch and the checking of the service's certificate.
"""

import datetime
import json
import socket
import struct
import threading
import time

import pytest

from conftest import (SERIAL, connection_state, consistently, read_agent_info, wait_agent_info,
                      wait_until)
from mgmt_service import CLIENT_CONNECT_CLASS, DEVICE_MESSAGE_CLASS, MgmtService

MESSAGE_KEYS = ["requestId", "deviceId", "type", "@class", "state", "partial", "data"]
ATTRIBUTE_KEYS = ["serialNumber", "latitude", "longitude", "upTime", "time", "version", "major",
                  "minor", "build", "buildType", "versionId", "wsTimeout"]
RELEASE_KEYS = {"version": "VERSION", "major": "MAJOR_VER", "minor": "MINOR_VER",
                "build": "BUILD_VER", "buildType": "BUILD_TYPE", "versionId": "VERSION_ID"}
QUIET = 1.5  # how long "nothing happens" is watched: the store's debounce (1 s) and a margin


def connected(info):
    return connection_state(info) == "connected"


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def release_values(sim_root):
    """The version fields the device reports, from its release file: KEY="value" lines."""
    values = dict.fromkeys(RELEASE_KEYS.values(), "")
    try:
        lines = (sim_root / "etc/os-release").read_text().splitlines()
    except OSError:
        return values
    parsed = {}
    for line in map(str.strip, lines):
        if not line or line.startswith("#"):
            continue
        if "=" not in line or line.startswith("="):
            return dict.fromkeys(RELEASE_KEYS.values(), "")  # a bad line voids the file
        key, value = (part.strip() for part in line.split("=", 1))
        quoted = len(value) >= 2 and value[0] == value[-1] and value[0] in "\"`"
        assert "\\" not in value, "escapes in the simulated release file: extend this reader"
        parsed[key] = value[1:-1] if quoted else ""
    values.update((k, v) for k, v in parsed.items() if k in values)
    return values


def uptime_ms(sim_root):
    """Milliseconds since boot as the device reports them: seconds read at single precision."""
    try:
        pieces = (sim_root / "proc/uptime").read_text().split(" ")
        seconds = struct.unpack("f", struct.pack("f", float(pieces[0])))[0]
    except (OSError, ValueError):
        return 0
    return int(seconds * 1000.0) if len(pieces) == 2 else 0


def padded_request(type_name, size):
    """A request record of exactly `size` bytes."""
    message = {"requestId": "pad", "deviceId": SERIAL, "type": type_name,
               "@class": DEVICE_MESSAGE_CLASS, "data": {"pad": ""}}
    message["data"]["pad"] = "x" * (size - len(json.dumps(message)))
    text = json.dumps(message)
    assert len(text) == size
    return text


# ---- registration ------------------------------------------------------------------------

@pytest.mark.parametrize("ws_timeout, reported", [(42, 42), (9, 10)])
def test_registers_after_connecting(service, agent, sim_root, ws_timeout, reported):
    process = agent(ws_timeout=ws_timeout)
    record = service.wait_registration(timeout=15)

    assert record.text.endswith("}\n")
    message = record.json
    assert list(message) == ["@class", "clientId", "clientAttributes"]
    assert message["@class"] == CLIENT_CONNECT_CLASS
    assert message["clientId"] == SERIAL
    attributes = message["clientAttributes"]
    assert list(attributes) == sorted(ATTRIBUTE_KEYS)  # byte order in the JSON text
    assert attributes["serialNumber"] == SERIAL
    assert attributes["latitude"] == 0 and is_number(attributes["latitude"])
    assert attributes["longitude"] == 0 and is_number(attributes["longitude"])
    assert attributes["wsTimeout"] == reported and isinstance(attributes["wsTimeout"], int)
    assert attributes["upTime"] == uptime_ms(sim_root)
    reported_time = datetime.datetime.strptime(attributes["time"], "%a, %d %b %Y %H:%M:%S UTC")
    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    assert abs((now - reported_time).total_seconds()) < 120
    release = release_values(sim_root)
    assert {key: attributes[key] for key in RELEASE_KEYS} == \
        {key: release[name] for key, name in RELEASE_KEYS.items()}

    process.wait_log(f"Registering device {SERIAL}")
    wait_agent_info(sim_root, connected, what="state connected")
    assert service.connections == 1


@pytest.mark.parametrize("size", [4095, 4096, 6000, 9000])
def test_a_record_of_any_length_goes_out_as_one_frame(service, agent, sim_root, size):
    release = sim_root / "etc/os-release"
    original = release.read_text()
    first = agent()
    base = len(service.wait_registration(timeout=15).text)  # with BUILD_TYPE="release"
    first.expect_exit = True
    first.stop()
    padding = "r" * (size - base + len("release"))
    release.write_text(original.replace('BUILD_TYPE="release"', f'BUILD_TYPE="{padding}"'))
    mark = service.mark()
    agent()
    record = service.wait_registration(timeout=15, since=mark)
    assert len(record.text) == size
    assert record.wire_frames == ((True, "TEXT", size),)


# ---- breaks and reconnects -----------------------------------------------------------------

BREAKS = {
    "tcp-dropped": (lambda s: s.drop(), "Error during read"),
    "close-frame": (lambda s: s.close(1001, "going away"), "Error during read"),
    "oversized": (lambda s: s.send_raw(padded_request("GetStats", 5000)), "Error during read"),
    "4097-bytes": (lambda s: s.send_raw(padded_request("GetStats", 4097)), "Error during read"),
    "not-json": (lambda s: s.send_raw("{"), "JSON message parse error"),
    "type-not-text": (lambda s: s.send_raw('{"type": 2}'), "JSON message parse error"),
}


@pytest.mark.parametrize("how", BREAKS)
def test_broken_link_is_rebuilt_at_once(service, agent, how):
    """A break of a link older than the retry period ends it; the agent reconnects without
    waiting and registers again."""
    breaker, logged = BREAKS[how]
    process = agent(env={"AGENT_TEST_RETRY_SECONDS": "2"})  # a retry wait would stand out
    first = service.wait_connection(timeout=15)
    service.wait_registration()
    consistently(lambda: service.connections == 1, max(0.0, first.opened + 2.2 - time.monotonic()),
                 what="the first link")
    since_log, since_frames = process.mark(), service.mark()

    breaker(service)
    closed = service.wait_closed(conn=first.id)
    second = service.wait_connection(count=2, timeout=5)
    assert second.opened - closed.closed < 1.5
    service.wait_registration(since=since_frames)
    process.wait_log(logged, since=since_log)
    process.wait_log("Error during read", since=since_log)


def test_silent_link_breaks_after_ws_timeout(service, agent):
    """Only received traffic keeps the link: pings do, silence for --ws-timeout ends it."""
    process = agent(ws_timeout=10)
    conn = service.wait_connection(timeout=15)
    service.wait_registration()
    for _ in range(2):  # the link outlives the timeout while the service pings
        consistently(lambda: len(service.open_sessions()) == 1, 4, what="the link")
        assert service.ping(b"alive") == b"alive"
    last_traffic = time.monotonic()

    closed = service.wait_closed(conn=conn.id, timeout=20)
    assert closed.closed - conn.opened > 10.5
    assert 9 <= closed.closed - last_traffic <= 12.5
    service.wait_connection(count=2, timeout=3)
    process.wait_log("Error during read")


def test_retries_while_service_is_down(service, agent, certs, sim_root):
    """A dead service is retried every period with one log line; it is found again later."""
    process = agent()
    service.wait_registration(timeout=15)
    port = service.port
    service.stop()

    # A listener that takes each attempt and hangs up: every TLS handshake fails.
    attempts = []
    listener = socket.create_server(("127.0.0.1", port))

    def accept():
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            attempts.append(time.monotonic())
            client.close()
    acceptor = threading.Thread(target=accept, daemon=True)
    acceptor.start()
    try:
        wait_until(lambda: len(attempts) >= 4, timeout=8, what="four connect attempts")
        wait_agent_info(sim_root, lambda info: connection_state(info) == "failed",
                        what="state failed")
    finally:
        listener.close()
        acceptor.join(5)
    gaps = [b - a for a, b in zip(attempts, attempts[1:])]
    assert all(0.8 <= gap <= 2.5 for gap in gaps), gaps
    assert len(process.logged("FAILED to Create Connection")) == 1
    assert len(process.logged("FAILED to connect to server")) == 1

    with MgmtService(certs.server_cert, certs.server_key, port=port) as again:
        again.wait_registration(timeout=5)
        wait_agent_info(sim_root, connected, what="state connected again")


# ---- traffic on a live link ----------------------------------------------------------------

def test_pings_are_answered_and_traffic_is_marked(service, agent, sim_root):
    process = agent()
    service.wait_registration(timeout=15)
    traffic, ping_pong = sim_root / "tmp/trafficRx", sim_root / "tmp/pingPongRx"
    assert not traffic.exists() and not ping_pong.exists()

    assert service.ping(b"payload-1") == b"payload-1"
    assert service.ping(b"") == b""
    assert ping_pong.exists() and ping_pong.stat().st_size == 0
    assert not traffic.exists()

    ping_pong.write_text("stale")
    for attempt in range(2):
        since = process.mark()
        if attempt:
            traffic.write_text("stale")
        service.send_request("NoSuchRequest")
        process.wait_log("Received unknown message type:", since=since)
        wait_until(lambda: traffic.exists() and traffic.stat().st_size == 0,
                   timeout=2, what="empty trafficRx")
    assert service.ping(b"payload-2") == b"payload-2"
    wait_until(lambda: ping_pong.stat().st_size == 0, timeout=2, what="empty pingPongRx")
    assert service.connections == 1


REQUESTS_WITHOUT_HANDLER = [
    # (type sent, name logged)
    ("DeactivateAgent", "DeactivateAgent"),
    ("GetConfigurationResponse", "GetConfigurationResponse"),
    ("NoSuchRequest", ""),
    ("getconfiguration", ""),
]


def test_requests_without_handler_are_logged_and_not_answered(service, agent):
    process = agent()
    service.wait_registration(timeout=15)
    since_frames = service.mark()
    sent = []
    for type_name, logged in REQUESTS_WITHOUT_HANDLER:
        since = process.mark()
        sent.append(service.send_request(type_name))
        process.wait_log(f"Handling request {logged} {sent[-1]}", since=since)
        line = process.wait_log("Received unknown message type:", since=since)
        assert line.rstrip().endswith(f"Received unknown message type: {logged}".rstrip()), line

    # The largest message the agent takes (4096 bytes) reaches the dispatcher as well.
    since = process.mark()
    service.send_raw(padded_request("NoSuchRequest", 4096))
    process.wait_log("Handling request  pad", since=since)

    consistently(lambda: service.json_frames(lambda m: m.get("requestId") in sent + ["pad"],
                                             since=since_frames) == [], 1, what="no reply")
    assert service.connections == 1 and len(service.open_sessions()) == 1


# ---- cloud-connect switch ------------------------------------------------------------------

def test_switch_off_while_connected_deactivates_once_and_on_again_reconnects(
        service, agent, sim_root, set_config):
    process = agent()
    first = service.wait_connection(timeout=15)
    service.wait_registration()
    wait_agent_info(sim_root, connected, what="state connected")

    # A change of another key leaves the link alone.
    since = process.mark()
    set_config(sim_root, "system/hostname", "renamed")
    process.wait_log("Cloud Connect already enabled", since=since)

    since_frames = service.mark()
    set_config(sim_root, "agent/cloudmanaged", "false")
    deactivation = service.wait_frame(lambda m: m.get("type") == "DeactivateAgent",
                                      since=since_frames)
    assert list(deactivation.json) == MESSAGE_KEYS
    assert deactivation.json == {"requestId": "", "deviceId": SERIAL, "type": "DeactivateAgent",
                                 "@class": DEVICE_MESSAGE_CLASS, "state": "Completed",
                                 "partial": False, "data": None}
    service.wait_closed(conn=first.id)
    info = wait_agent_info(sim_root, lambda i: connection_state(i) == "disconnected",
                           what="state disconnected")
    assert info["Activation"] == {"key": "", "status": "NOT_ACTIVATED"}

    # The retry period is 1 s: a reconnect would show by now.
    consistently(lambda: service.connections == 1, 3 * QUIET, what="no reconnect")
    assert len(service.json_frames(lambda m: m.get("type") == "DeactivateAgent")) == 1

    since_frames = service.mark()
    set_config(sim_root, "agent/cloudmanaged", "true")
    service.wait_connection(count=2)
    service.wait_registration(since=since_frames)
    wait_agent_info(sim_root, connected, what="state connected again")
    assert len(service.json_frames(lambda m: m.get("type") == "DeactivateAgent")) == 1


def test_start_with_cloud_management_off_stays_away_until_switched_on(
        service, agent, sim_root, set_config):
    set_config(sim_root, "agent/cloudmanaged", "false")
    process = agent()
    process.wait_log("Cloud Connect already disabled", timeout=15)
    consistently(lambda: service.connections == 0, QUIET, what="no connection")
    assert connection_state(read_agent_info(sim_root) or {}) != "connected"

    set_config(sim_root, "agent/cloudmanaged", "true")
    service.wait_connection()
    service.wait_registration()
    wait_agent_info(sim_root, connected, what="state connected")
    assert service.json_frames(lambda m: m.get("type") == "DeactivateAgent") == []


def test_values_other_than_true_and_false_change_nothing(service, agent, sim_root, set_config):
    set_config(sim_root, "agent/cloudmanaged", "True")
    process = agent()
    process.wait_log("Cloud managed status :True", timeout=15)
    consistently(lambda: service.connections == 0, QUIET, what="no connection")

    set_config(sim_root, "agent/cloudmanaged", "true")
    service.wait_registration()

    for value in ("True", "1", ""):
        since = process.mark()
        set_config(sim_root, "agent/cloudmanaged", value)
        process.wait_log(f"Cloud managed status :{value}", since=since)
    consistently(lambda: service.connections == 1 and len(service.open_sessions()) == 1, QUIET,
                 what="the one link")
    assert service.json_frames(lambda m: m.get("type") == "DeactivateAgent") == []


# ---- the service's certificate -------------------------------------------------------------

@pytest.mark.parametrize("insecure", [False, True], ids=["checked", "insecure"])
@pytest.mark.parametrize("cert", ["other", "rogue"], ids=["other-host-name", "untrusted-ca"])
def test_service_certificate_is_checked_unless_insecure(agent, certs, sim_root, cert, insecure):
    with MgmtService(getattr(certs, f"{cert}_cert"), getattr(certs, f"{cert}_key")) as service:
        process = agent(url=service.url, args=["--insecure"] if insecure else [])
        if insecure:
            service.wait_registration(timeout=15)
        else:
            process.wait_log("FAILED to connect to server", timeout=15)
            wait_agent_info(sim_root, lambda info: connection_state(info) == "failed",
                            what="state failed")
            consistently(lambda: service.connections == 0, QUIET, what="a few more attempts refused")

