"""Telemetry end to end: the statistics reports after a connection and on request, the period and
its re-arming, the link-change trigger, the watchdog fault report, and the GPS receiver fed with
NMEA through a pseudo-terminal standing in for the module's serial port.

The agent runs with shrunk durations: the first report 1 s after a connection
(AGENT_TEST_STATS_FIRST_SECONDS), a minimum period of 1 s where a test needs short periods
(AGENT_TEST_STATS_MIN_FREQUENCY), and short GPS retry and check periods.
"""

import os
import shutil
import subprocess
import time
import tty
import uuid
import select

import pytest

from conftest import SERIAL, agent_threads, consistently, set_config, wait_until

FAST = {"AGENT_TEST_STATS_FIRST_SECONDS": "1"}
# Start-up may wait for the VPN admin service before the agent connects: a generous bound.
REGISTRATION = 90
CFG_TOOL = "vtrl/bin/cfgModify"


def of_type(kind, request_id=""):
    return lambda m: m.get("type") == kind and m.get("requestId") == request_id


def wait_report(service, kind, since=0, timeout=15.0, request_id=""):
    return service.wait_frame(of_type(kind, request_id), timeout=timeout, since=since)


# ---- reports after a connection ------------------------------------------------------------

def test_reports_after_a_connection_carry_the_device_state(service, agent, sim_root):
    process = agent(env=FAST)
    registered = service.wait_registration(timeout=REGISTRATION)
    registered_at = time.monotonic()
    init = wait_report(service, "InitStatsNotify")
    assert time.monotonic() - registered_at >= 0.8
    stats = wait_report(service, "StatsNotify", since=init.index)

    for record in (init, stats):
        message = record.json
        assert message["deviceId"] == SERIAL and message["requestId"] == ""
    assert init.index > registered.index

    assert init.json["data"] == {
        "imei": "356938035643809", "phone": "+15550100123", "radio": "TLX_R01.14.03.00",
        "firmwareCarrier": "GENERIC", "sn": "KTX2041A00123", "radioCardModel": "TLX LTE Cat-12 Module"}

    data = stats.json["data"]
    assert sorted(data) == sorted(["system", "lan", "wan", "gateway", "cell", "allowTunnel", "deviceStates",
                                   "debugInfo", "lastDisConnectTime", "lastDisConnectReason"])
    assert data["system"]["serialNumber"] == SERIAL and data["system"]["version"] == "3.4.1"
    assert data["lan"]["name"] == "eth0" and data["lan"]["macAddress"] == "00:1A:2B:3C:4D:5E"
    assert data["lan"]["rxErrors"] == 3
    assert data["wan"]["name"] == "wwan0" and data["wan"]["ipAddress"] == "10.170.23.94"
    assert data["gateway"] == "10.170.23.93"
    cell = data["cell"]
    assert (cell["signalLevel"], cell["networkName"], cell["networkType"]) == (-71, "Telvanet", "LTE")
    assert (cell["previousUsage"], cell["currentUsage"], cell["disconnectCount"]) == (0, 734003, 2)
    assert 3600 <= cell["linkTime"] < 3600 + 120
    assert data["allowTunnel"] is False  # the agent runs with --no-tunnel
    assert data["deviceStates"] == {"roCommandsEnabled": "false", "rwCommandsEnabled": "false"}
    assert data["debugInfo"] == {"radioCrashCount": 2}
    assert data["lastDisConnectTime"] == "" and data["lastDisConnectReason"] == ""

    # The fault left by the watchdog is reported once, then the file is gone.
    fault = wait_report(service, "FaultNotify")
    assert fault.json["data"]["reason"] == "oom kill"
    assert isinstance(fault.json["data"]["timestamp"], int)
    wait_until(lambda: not (sim_root / "vtrl/etc/watchdog_fault").exists(), what="fault file removed")
    process.wait_log("Sending periodic stats")


def test_fault_is_reported_once_per_run(service, agent, sim_root):
    agent(env=FAST)
    service.wait_registration(timeout=REGISTRATION)
    wait_report(service, "FaultNotify")
    # The report goes out before the file is removed: the second fault comes after both.
    wait_until(lambda: not (sim_root / "vtrl/etc/watchdog_fault").exists(), what="fault file removed")
    (sim_root / "vtrl/etc/watchdog_fault").write_text("second fault\n")
    mark = service.mark()
    service.drop()  # a reconnection is not a new run
    service.wait_registration(timeout=REGISTRATION, since=mark)
    wait_report(service, "StatsNotify", since=mark)
    consistently(lambda: not service.json_frames(of_type("FaultNotify"), since=mark), 1.0,
                 what="no second fault report")
    assert (sim_root / "vtrl/etc/watchdog_fault").exists()


# ---- requests ------------------------------------------------------------------------------

@pytest.mark.parametrize("request_type, reply_type, key", [
    ("GetStats", "StatsNotify", "cell"), ("GetInitStats", "InitStatsNotify", "imei")])
def test_requests_are_answered_with_their_id(service, agent, request_type, reply_type, key):
    agent()  # the first reports come only after 10 s: the replies below are the only ones
    service.wait_registration(timeout=REGISTRATION)
    mark = service.mark()
    request_id = service.send_request(request_type)
    reply = wait_report(service, reply_type, since=mark, request_id=request_id).json
    assert reply["state"] == "Completed" and reply["deviceId"] == SERIAL
    assert key in reply["data"]


# ---- outside text --------------------------------------------------------------------------

def test_text_that_is_not_utf8_reaches_the_reports_as_valid_text(service, agent, sim_root):
    """A Latin-1 operator name in the statistics area, and a frame that does not parse holding a
    byte that is not UTF-8 (it becomes the disconnect reason), reach the reports with U+FFFD in
    place of the byte, and the agent lives on."""
    area = sim_root / "tmp/SerEncapStat"
    area.write_bytes(area.read_bytes().replace(b"Telvanet", b"T\xe9lvanet"))
    process = agent(env=dict(FAST, AGENT_TEST_RETRY_SECONDS="1"))
    service.wait_registration(timeout=REGISTRATION)
    wait_report(service, "StatsNotify")
    mark = service.mark()
    service.send_raw(b'{"type":"Get\xe9')
    service.wait_registration(timeout=REGISTRATION, since=mark)
    request_id = service.send_request("GetStats")
    data = wait_report(service, "StatsNotify", since=mark, request_id=request_id).json["data"]
    assert data["cell"]["networkName"] == "T\ufffdlvanet"
    assert "\ufffd" in data["lastDisConnectReason"], data["lastDisConnectReason"]
    process.wait_log("Sending New response stats notification")
    assert process.running


# ---- the period ----------------------------------------------------------------------------

def test_period_is_re_armed_after_a_configuration_change(service, agent, sim_root):
    set_config(sim_root, "agent/statsfrequency", "2")
    process = agent(env=dict(FAST, AGENT_TEST_STATS_MIN_FREQUENCY="1"))
    service.wait_registration(timeout=REGISTRATION)
    first = wait_report(service, "StatsNotify")
    second = wait_report(service, "StatsNotify", since=first.index + 1, timeout=6)
    third = wait_report(service, "StatsNotify", since=second.index + 1, timeout=6)
    process.wait_log("Resetting timer, frequency = 2 seconds")

    mark, lines = service.mark(), process.mark()
    set_config(sim_root, "agent/statsfrequency", "5")
    process.wait_log("Resetting timer, frequency = 5 seconds", since=lines, timeout=10)
    rearmed_at, rearmed = time.monotonic(), process.mark()
    # A report under way and a tick of the old schedule already pending when the change was seen
    # may still come, as late as a busy machine makes them; apart from that tick, the first one
    # comes a full new period after the re-arm.
    report = wait_report(service, "StatsNotify", since=mark, timeout=10)
    while time.monotonic() - rearmed_at < 4.5:
        report = wait_report(service, "StatsNotify", since=report.index + 1, timeout=10)
    assert len(process.logged("Timer expired, sending periodic stats", since=rearmed)) <= 2


def test_period_never_falls_below_thirty_seconds(service, agent, sim_root):
    set_config(sim_root, "agent/statsfrequency", "10")
    process = agent(env=FAST)
    service.wait_registration(timeout=REGISTRATION)
    process.wait_log("Found statsfrequency = 10")
    process.wait_log("Use min stats frequency = 30")
    process.wait_log("Resetting timer, frequency = 30 seconds")


def test_link_change_sends_a_report_at_once(service, agent):
    if os.geteuid() != 0 or shutil.which("ip") is None:
        pytest.skip("needs root and ip(8): adds and removes a pair of virtual interfaces")
    process = agent(env=FAST)
    service.wait_registration(timeout=REGISTRATION)
    wait_report(service, "StatsNotify")
    mark = service.mark()
    name = "tlm" + uuid.uuid4().hex[:8]
    added = subprocess.run(["ip", "link", "add", name, "type", "veth", "peer", "name", name + "p"],
                           capture_output=True, text=True)
    if added.returncode != 0:
        pytest.skip(f"cannot add virtual interfaces: {added.stderr.strip()}")
    try:
        changed_at = time.monotonic()
        wait_report(service, "StatsNotify", since=mark, timeout=5)
        assert time.monotonic() - changed_at < 5
        process.wait_log("Interface change detected, sending periodic stats")
    finally:
        subprocess.run(["ip", "link", "del", name], capture_output=True)


# ---- GPS -----------------------------------------------------------------------------------

class GpsPort:
    """A pseudo-terminal in raw mode; the agent opens its slave through <sim>/dev/ttyUSB1."""

    def __init__(self):
        # The slave stays open here too (never read), so that reading the master before the
        # agent has opened the device waits instead of failing.
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.slave_path = os.ttyname(self.slave)

    def plug(self, sim_root):
        device = sim_root / "dev/ttyUSB1"
        if device.is_symlink() or device.exists():
            device.unlink()
        device.symlink_to(self.slave_path)

    def read_until(self, text, timeout=10.0):
        got = b""
        deadline = time.monotonic() + timeout
        while text.encode() not in got:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                break
            got += os.read(self.master, 256)
        return got.decode(errors="replace")

    def send(self, *sentences):
        os.write(self.master, "".join(s + "\r\n" for s in sentences).encode())

    def close(self):
        os.close(self.master)
        os.close(self.slave)


RMC = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A"
GGA = "$GPGGA,123520,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47"
GGA_5M = "$GPGGA,123521,4807.041,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47"
GGA_1KM = "$GPGGA,123522,4807.578,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47"
GPS_ENV = {"AGENT_TEST_GPS_RETRY_SECONDS": "0.3", "AGENT_TEST_GPS_CHECK_SECONDS": "2"}


def stored(sim_root, key):
    result = subprocess.run([str(sim_root / CFG_TOOL), "get", key], capture_output=True, text=True,
                            env=dict(os.environ, AGENT_SYSROOT=str(sim_root)), timeout=30)
    return result.stdout.strip() if result.returncode == 0 else None


def gps_writes(sim_root):
    calls = sim_root / "vtrl/cfg/cfgModify.calls"
    lines = calls.read_text().splitlines() if calls.exists() else []
    return [line for line in lines if line.startswith("set gps/latitude")]


def test_gps_position_is_written_and_updated_after_a_move(service, agent, sim_root):
    process = agent(args=["--gps"], env=GPS_ENV)
    device = str(sim_root / "dev/ttyUSB1")
    # No device yet: retried.
    wait_until(lambda: len(process.logged(f"Unable to open {device}: open {device}")) >= 2, timeout=10,
               what="two failed opens")
    port = GpsPort()
    try:
        port.plug(sim_root)
        assert "$GPS_START\n" in port.read_until("$GPS_START\n")
        port.send("$GPGSV,3,1,11,03,03,111,00*74", "\x01\x02junk", "$GPGGA," + "9" * 300, RMC, GGA)
        # The timestamp is the last of the three values written.
        wait_until(lambda: stored(sim_root, "gps/timestamp") == "Tue, 23 Mar 2094 12:35:19 UTC",
                   timeout=15, what="first state")
        assert stored(sim_root, "gps/latitude") == "48.117300"
        assert stored(sim_root, "gps/longitude") == "11.516667"
        assert len(gps_writes(sim_root)) == 1

        port.send(GGA_5M)
        # Two checks pass: 5 m is no move.
        consistently(lambda: len(gps_writes(sim_root)) == 1, 4.5, what="no write for 5 m")
        port.send(GGA_1KM)
        wait_until(lambda: stored(sim_root, "gps/latitude") == "48.126300", timeout=6, what="moved state")
        assert len(gps_writes(sim_root)) == 2
        service.wait_registration(timeout=REGISTRATION)  # start-up is over: a stop is taken
    finally:
        process.expect_exit = True
        process.stop()
        tail = port.read_until("$GPS_STOP\n", timeout=3)
        port.close()
    assert "$GPS_STOP\n" in tail


def test_idle_agent_with_gps_and_statistics_stays_within_its_thread_budget(service, agent, sim_root):
    set_config(sim_root, "agent/statsfrequency", "2")
    port = GpsPort()
    port.plug(sim_root)
    try:
        process = agent(args=["--gps"], env=dict(GPS_ENV, AGENT_TEST_STATS_MIN_FREQUENCY="1", **FAST))
        service.wait_registration(timeout=REGISTRATION)
        port.read_until("$GPS_START\n")
        port.send(RMC, GGA)
        wait_until(lambda: stored(sim_root, "gps/latitude") == "48.117300", timeout=10, what="first state")
        wait_report(service, "StatsNotify")
        # The state writer exists only while it writes (the configuration tool runs meanwhile).
        wait_until(lambda: "gpsstate" not in agent_threads(process.proc.pid), timeout=30,
                   what="state writer gone")
        names = agent_threads(process.proc.pid)
        # The reports run on the statistics task and the GPS receiver on the I/O loop: telemetry
        # adds no thread, and the idle agent stays within its budget.
        assert names.count("stats") == 1
        assert len(names) <= 8, names
        print("threads:", names)
    finally:
        port.close()
