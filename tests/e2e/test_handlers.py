"""The request handlers of the configuration service end to end: remote commands, set-time,
activation and deactivation, and the "GetLogs" refusal."""

import re
import shutil

import pytest

from conftest import (SERIAL, connection_state, consistently, read_agent_info, wait_agent_info,
                      wait_until)
from svc_requests import calls, connected_agent, frames_of, mark_tool, request, store_value

needs_ping = pytest.mark.skipif(shutil.which("ping") is None, reason="ping is not installed (iputils-ping)")


# ---- remote commands -----------------------------------------------------------------------

@needs_ping
def test_ping_runs_and_answers_its_output(service, agent):
    connected_agent(service, agent)
    [reply] = request(service, "ExecuteRemoteCommand", {"cmd": ["ping", "-c", "1", "127.0.0.1"]})
    assert reply["type"] == "ExecuteRemoteCommandResponse" and reply["state"] == "Completed"
    assert "1 packets transmitted, 1 received" in reply["data"]["stdout"]
    assert reply["data"]["stderr"] == ""


@needs_ping
def test_a_failing_ping_answers_completed_with_its_exit_status(service, agent):
    connected_agent(service, agent)
    [reply] = request(service, "ExecuteRemoteCommand", {"cmd": ["ping", "-c", "1", "-W", "1", "host.invalid"]})
    assert reply["state"] == "Completed"
    assert re.fullmatch(r"exit status [1-9]\d*", reply["data"]["stderr"])


@pytest.mark.parametrize("data, stderr", [
    ({"cmd": ["ls", "-l", "/"]}, "Remote command execution is not allowed: [ls -l /]"),
    ({"cmd": ["Ping", "127.0.0.1"]}, "Remote command execution is not allowed: [Ping 127.0.0.1]"),
    ({"cmd": ["/bin/ping", "127.0.0.1"]}, "Remote command execution is not allowed: [/bin/ping 127.0.0.1]"),
    ({"cmd": "ping 127.0.0.1"}, "Failed to parse remote command"),
    ({"cmd": ["ping", 1]}, "Failed to parse remote command"),
    ({"cmd": []}, "Failed to parse remote command"),
    ({"cmd": ["ping", "-c", "1", "127.0.0.1\u0000-f"]}, "Failed to parse remote command"),  # not cut short
    ({}, "Failed to parse remote command"),
])
def test_commands_outside_the_lists_and_bad_shapes_are_refused(service, agent, sim_root, data, stderr):
    info = sim_root / "vtrl/bin/agentInfo.json"
    connected_agent(service, agent)
    # The settings cannot open programs that are in no list.
    text = info.read_text().replace('"false"', '"true"')
    info.write_text(text)
    [reply] = request(service, "ExecuteRemoteCommand", data)
    assert reply["state"] == "Failed"
    assert reply["data"] == {"stdout": "", "stderr": stderr}


# ---- set-time ------------------------------------------------------------------------------

def test_set_time_runs_the_devices_date_in_utc(service, agent, sim_root):
    connected_agent(service, agent)
    [reply] = request(service, "SetTime", {"date": "2026-01-02", "time": "03:04:05"})
    assert reply["type"] == "SetTimeResponse" and reply["state"] == "Completed"
    assert reply["data"] is None
    assert calls(sim_root, "/usr/bin/date") == ["TZ=UTC -s 2026-01-02 03:04:05"]


@pytest.mark.parametrize("data, message, marker", [
    ({"date": "2026-01-02"}, "Failed to set the time: invalid time format", None),
    ({"date": 20260102, "time": "03:04:05"}, "Failed to set the time: invalid date format", None),
    ({"date": "2026-01-02\u0000", "time": "03:04:05"}, "Failed to set the time: invalid date format", None),
    ({"date": "2026-01-02", "time": "03:04:05\u0000+1 year"}, "Failed to set the time: invalid time format", None),
    ({"date": "tomorrow", "time": "noon"}, "Failed to set the time: exit status 1", "fail"),
    ({"date": "2026-01-02", "time": "03:04:05"}, "Failed to set the time: timed out after 2s: signal: killed", "hang"),
])
def test_set_time_failures(service, agent, sim_root, data, message, marker):
    connected_agent(service, agent, env={"AGENT_TEST_TOOL_TIMEOUT_SECONDS": "2"})
    if marker:
        mark_tool(sim_root, "/usr/bin/date", marker)
    [reply] = request(service, "SetTime", data)
    assert reply["state"] == "Failed"
    assert reply["data"] == {"message": message}


# ---- activation ----------------------------------------------------------------------------

ACTIVATION_KEY = "AK-7f3c9e21-activation"


def test_activation_is_stored_and_wakes_the_statistics(service, agent, sim_root):
    process = connected_agent(service, agent)
    [reply] = request(service, "SetActivation", {"activationKey": ACTIVATION_KEY, "activationState": "ACTIVATED"})
    assert reply["type"] == "SetActivationResponse" and reply["state"] == "Completed"
    assert reply["data"] is None
    wait_agent_info(sim_root, lambda i: i["Activation"] == {"key": ACTIVATION_KEY, "status": "ACTIVATED"},
                    what="activation stored")
    process.wait_log("Agent is activated triggering stats message")
    assert process.logged(ACTIVATION_KEY) == []


def test_not_activated_with_a_key_only_stores_the_details(service, agent, sim_root):
    connected_agent(service, agent)
    [reply] = request(service, "SetActivation", {"activationKey": "AK-1", "activationState": "NOT_ACTIVATED"})
    assert reply["state"] == "Completed"
    wait_agent_info(sim_root, lambda i: i["Activation"] == {"key": "AK-1", "status": "NOT_ACTIVATED"})
    assert store_value(sim_root, "agent/cloudmanaged") == "true"
    assert connection_state(read_agent_info(sim_root)) == "connected"


def test_a_bad_activation_request_still_answers_completed(service, agent, sim_root):
    process = connected_agent(service, agent)
    [reply] = request(service, "SetActivation", {"activationKey": 7, "activationState": "ACTIVATED"})
    assert reply["state"] == "Completed"
    process.wait_log("Failed to retreive key and activation status")


def test_deactivation_switches_cloud_management_off(service, agent, sim_root, set_config):
    process = connected_agent(service, agent)
    mark = service.mark()
    request_id = service.send_request("SetActivation", {"activationKey": "", "activationState": "NOT_ACTIVATED"})
    service.wait_closed(timeout=15)
    assert store_value(sim_root, "agent/cloudmanaged") == "false"
    got = frames_of(service, {"SetActivationResponse", "DeactivateAgent"}, mark)
    assert [m["type"] for m in got if m["type"] == "DeactivateAgent"] == ["DeactivateAgent"]
    assert got[0]["deviceId"] == SERIAL
    info = wait_agent_info(sim_root, lambda i: connection_state(i) == "disconnected")
    assert info["Activation"]["status"] == "NOT_ACTIVATED"
    process.wait_log("Received deactivation from Cloud update the info into the config file")
    # The agent stays away...
    consistently(lambda: service.connections == 1, 2, what="no reconnect")
    # ...and its store watch runs again: switching management back on brings it back.
    set_config(sim_root, "agent/cloudmanaged", "true")
    service.wait_registration(timeout=15, since=mark)
    assert request_id  # the answer may have been lost with the link; the state is what counts


# ---- logs ----------------------------------------------------------------------------------

def test_get_logs_is_refused(service, agent):
    connected_agent(service, agent)
    [reply] = request(service, "GetLogs", {"anything": "x"})
    assert reply["type"] == "GetLogsResponse" and reply["state"] == "Failed"
    assert reply["data"] == {"err": "GetLogs operation is not supported in this version"}


# ---- reboot --------------------------------------------------------------------------------------

def test_a_flood_of_reboot_requests_starts_one_reboot(service, agent, sim_root):
    process = connected_agent(service, agent)
    since, since_frames = process.mark(), service.mark()
    ids = set(service.send_requests("Reboot", 200))
    wait_until(lambda: len(process.logged("Handling request Reboot", since)) == 200, timeout=60,
               what="200 reboot requests handled")
    ran = sim_root / "vtrl/scripts/reboot.sh.ran"
    wait_until(ran.exists, timeout=10, what="the reboot script")
    # A second run would have written by now.
    consistently(lambda: len(ran.read_text().splitlines()) == 1, 1, what="one run")
    assert len(process.logged("Rebooting ... ", since)) == 1
    assert len(process.logged("Reboot already in progress, not starting another", since)) == 199
    # A reboot is not answered, the first or any other.
    assert service.json_frames(lambda m: m.get("requestId") in ids, since_frames) == []
