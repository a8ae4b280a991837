"""The configuration service end to end: "GetConfiguration", "SetConfiguration" with the reloads
of the device services, and the reports of changes made on the device."""

import subprocess

import pytest

from conftest import SERIAL, consistently, wait_until
from svc_requests import (NEW_PASSWORD, PASSWORD, b64, calls, connected_agent, frames_of, mark_tool,
                          replies, request, store_value)

QUIET = 2.0  # the store's debounce (1 s) and a margin


def test_get_configuration_answers_every_section_and_the_password_in_base64(service, agent, sim_root):
    connected_agent(service, agent)
    [reply] = request(service, "GetConfiguration", {})
    assert reply["type"] == "GetConfigurationResponse" and reply["state"] == "Completed"
    assert reply["deviceId"] == SERIAL
    data = reply["data"]
    # The Base64 of the password script's whole output, its line end included.
    assert data["web"]["pass"] == b64(PASSWORD + "\n")
    assert data["web"]["uname"] == "admin"
    assert data["agentVersion"] == "1.10.30"
    assert data["ntp"] == {"server1": "0.pool.ntp.org", "server2": "1.pool.ntp.org", "interval": "3600"}
    # One at start-up (the password's forms become log secrets), one for the request.
    assert calls(sim_root, "/vtrl/scripts/cryptoPassword.sh") == ["dec", "dec"]


def test_set_configuration_saves_reloads_and_completes(service, agent, sim_root):
    process = connected_agent(service, agent)
    replies_ = request(service, "SetConfiguration",
                       {"ntp": {"server1": "ntp.example.net"}, "system": {"ntpserver": "x.example"}},
                       count=2)
    assert [(r["type"], r["state"], r["partial"], r["data"]) for r in replies_] == [
        ("SetConfigurationResponse", "Pending", True, {"message": "Configuration saved"}),
        ("SetConfigurationResponse", "Completed", False, None)]
    # Exactly the affected service, once, and nothing else.
    assert calls(sim_root, "/etc/init.d/S77-ntpd") == ["restart"]
    for other in ("/etc/init.d/S78-agent", "/etc/init.d/S83-lighttpd", "/usr/bin/pkill", "/sbin/reboot"):
        assert calls(sim_root, other) == [], other
    assert store_value(sim_root, "ntp/server1") == "ntp.example.net"
    process.wait_log("Reloading for the configuration change: reloadNTP")

    # The agent's own write is no change made on the device.
    mark = service.mark()
    consistently(lambda: frames_of(service, {"UpdateConfigurationNotify"}, mark) == [], QUIET,
                 what="no notify")
    [reply] = request(service, "GetConfiguration", {})
    assert reply["data"]["ntp"]["server1"] == "ntp.example.net"


def test_a_number_anywhere_refuses_the_whole_request(service, agent, sim_root):
    connected_agent(service, agent)
    tool_calls = sim_root / "vtrl/cfg/cfgModify.calls"
    before = tool_calls.read_text()
    [reply] = request(service, "SetConfiguration",
                      {"ntp": {"server1": "a.example"}, "lan": {"ipaddr": "10.0.0.1", "dhcplease": 60}})
    assert reply["state"] == "Failed"
    assert reply["data"] == {"message": "Invalid data: lan/dhcplease is not a string"}
    assert [line for line in tool_calls.read_text()[len(before):].splitlines()
            if line not in ("dump", "dumpprivate")] == []
    assert store_value(sim_root, "ntp/server1") == "0.pool.ntp.org"
    assert calls(sim_root, "/etc/init.d/S77-ntpd") == []


@pytest.mark.parametrize("data, message", [
    ({"ntp": {"server1": "a.example\nagent/cloudmanaged=false"}},
     'Invalid data: the value of "ntp/server1" holds a line break, a carriage return or a NUL'),
    ({"ntp": {"server1\rweb/pass": "plain"}},
     'Invalid data: the name "ntp/server1\\rweb/pass" holds a line break, a carriage return or a NUL'),
    ({"ntp": {"server1": "a\u0000b"}},
     'Invalid data: the value of "ntp/server1" holds a line break, a carriage return or a NUL'),
    ({"lan": {"ipaddr=10.9.9.9": "1"}}, 'Invalid data: the key of "lan/ipaddr=10.9.9.9" holds "="'),
])
def test_store_lines_the_request_never_named_are_refused(service, agent, sim_root, data, message):
    """A line break would write entries of its own (the agent switched off for good after a
    restart), a key with "=" would come back split: the whole request is refused, nothing written."""
    connected_agent(service, agent)
    tool_calls = sim_root / "vtrl/cfg/cfgModify.calls"
    before = tool_calls.read_text()
    [reply] = request(service, "SetConfiguration", dict(data, web={"pass": b64(NEW_PASSWORD)}))
    assert reply["state"] == "Failed"
    assert reply["data"] == {"message": message}
    assert [line for line in tool_calls.read_text()[len(before):].splitlines()
            if line not in ("dump", "dumpprivate")] == []
    assert store_value(sim_root, "agent/cloudmanaged") == "true"
    assert store_value(sim_root, "ntp/server1") == "0.pool.ntp.org"
    assert calls(sim_root, "/vtrl/scripts/cryptoPassword.sh") == ["dec"]  # start-up only: no "enc"


def dump_size(sim_root):
    """The length of the public store text as the configuration tool prints it."""
    tool = sim_root / "vtrl/bin/cfgModify"
    return len(subprocess.run([str(tool), "dump"], capture_output=True, check=True, timeout=30).stdout)


def test_the_store_never_grows_past_what_the_agent_reads_back(service, agent, sim_root):
    """Keys are added up to the agent's own read limit of the store (1 MiB) and no further: the
    store stays readable, and each request logs a count of store lines, not the lines."""
    store = sim_root / "vtrl/cfg/agent.cfg"
    room = 1024 * 1024 - 2000 - dump_size(sim_root)  # 2000 bytes short of the limit
    bulk = []
    while room > 0:
        value = "b" * min(4000, room - len("bulk/k0000=\n"))
        bulk.append(f"bulk/k{len(bulk):04}={value}\n")
        room -= len(bulk[-1])
    store.write_text(store.read_text() + "".join(bulk))
    assert dump_size(sim_root) == 1024 * 1024 - 2000
    process = connected_agent(service, agent)

    # 1512 and 1511 bytes more: past the limit.
    [reply] = request(service, "SetConfiguration", {"bulk": {"extra": "x" * 1500, "more": "y" * 1500}})
    assert reply["state"] == "Failed"
    assert reply["data"]["message"] == \
        "Invalid data: the store would hold 1049599 bytes in one file; the agent reads back at most 1048576"
    assert store_value(sim_root, "bulk/extra") is None

    replies_ = request(service, "SetConfiguration", {"bulk": {"extra": "x" * 1500}}, count=2)
    assert [r["state"] for r in replies_] == ["Pending", "Completed"]
    process.wait_log("Generated ")
    assert process.logged("b" * 4000) == []
    # The store at 1048088 bytes is still read whole.
    replies_ = request(service, "SetConfiguration", {"ntp": {"server1": "ntp.example.net"}}, count=2)
    assert [r["state"] for r in replies_] == ["Pending", "Completed"]


def test_a_change_that_needs_a_reboot(service, agent, sim_root):
    connected_agent(service, agent)
    mark = service.mark()
    request_id = service.send_request("SetConfiguration", {"ppp": {"mtu": "1400"}, "web": {"timeout": "60"}})
    wait_until(lambda: len(frames_of(service, {"SetConfigurationResponse", "RebootNotify"}, mark)) >= 4, 15,
               what="four replies")
    got = frames_of(service, {"SetConfigurationResponse", "RebootNotify"}, mark)
    assert [(m["type"], m["state"], m["requestId"]) for m in got] == [
        ("SetConfigurationResponse", "Pending", request_id),
        ("RebootNotify", "Completed", ""),
        ("SetConfigurationResponse", "Completed", request_id),
        ("SetConfigurationResponse", "Completed", request_id)]
    assert got[1]["deviceId"] == SERIAL
    assert calls(sim_root, "/sbin/reboot") == [""]
    assert calls(sim_root, "/etc/init.d/S83-lighttpd") == []


@pytest.mark.parametrize("how, message", [("fail", "exit status 1"),
                                          ("hang", "timed out after 2s: signal: killed")])
def test_a_failing_reload_answers_failed_with_its_error(service, agent, sim_root, how, message):
    connected_agent(service, agent, env={"AGENT_TEST_TOOL_TIMEOUT_SECONDS": "2"})
    mark_tool(sim_root, "/etc/init.d/S77-ntpd", how)
    replies_ = request(service, "SetConfiguration", {"ntp": {"interval": "60"}}, count=2)
    assert [r["state"] for r in replies_] == ["Pending", "Failed"]
    assert replies_[1]["data"] == {"message": message}
    assert store_value(sim_root, "ntp/interval") == "60"


def test_a_new_password_is_stored_encrypted(service, agent, sim_root):
    connected_agent(service, agent)
    replies_ = request(service, "SetConfiguration", {"web": {"pass": b64(NEW_PASSWORD)}}, count=2)
    assert [r["state"] for r in replies_] == ["Pending", "Completed"]
    assert store_value(sim_root, "web/pass") == "simenc:" + NEW_PASSWORD.encode().hex()
    assert calls(sim_root, "/etc/init.d/S83-lighttpd") == ["restart"]
    [reply] = request(service, "GetConfiguration", {})
    assert reply["data"]["web"]["pass"] == b64(NEW_PASSWORD + "\n")


def test_changes_on_the_device_reach_the_service_once(service, agent, sim_root, set_config):
    connected_agent(service, agent)
    mark = service.mark()
    set_config(sim_root, "ntp/server2", "n2.example")
    set_config(sim_root, "lan/ipaddr", "10.9.9.9")
    wait_until(lambda: frames_of(service, {"UpdateConfigurationNotify"}, mark), 10, what="a notify")
    consistently(lambda: len(frames_of(service, {"UpdateConfigurationNotify"}, mark)) == 1, QUIET,
                 what="one notify")
    [note] = frames_of(service, {"UpdateConfigurationNotify"}, mark)
    assert note["requestId"] == "" and note["deviceId"] == SERIAL and note["state"] == "Completed"
    data = note["data"]
    assert sorted(data) == ["agentVersion", "lan", "ntp"]
    assert data["ntp"] == {"server1": "0.pool.ntp.org", "server2": "n2.example", "interval": "3600"}
    assert data["lan"]["ipaddr"] == "10.9.9.9" and data["lan"]["netmask"] == "255.255.255.0"


def test_a_changed_password_on_the_device_is_reported_in_base64(service, agent, sim_root, set_config):
    connected_agent(service, agent)
    mark = service.mark()
    set_config(sim_root, "web/pass", "simenc:" + NEW_PASSWORD.encode().hex())
    wait_until(lambda: frames_of(service, {"UpdateConfigurationNotify"}, mark), 10, what="a notify")
    [note] = frames_of(service, {"UpdateConfigurationNotify"}, mark)
    assert note["data"]["web"]["pass"] == b64(NEW_PASSWORD + "\n")
