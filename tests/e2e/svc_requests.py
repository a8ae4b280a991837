"""Helpers for the tests of the configuration service and its request handlers."""

import base64
import pathlib

from conftest import wait_until

# The simulated device's web password (the store keeps it encrypted by the password script) and
# the one the tests set: neither may show in any log line, in any form.
PASSWORD = "sim-Only-Pa55"
NEW_PASSWORD = "N3w-Secret-42"


def b64(text):
    return base64.b64encode(text.encode()).decode()


def connected_agent(service, agent, **options):
    """Starts the agent and waits until it has registered; gives the process."""
    process = agent(**options)
    service.wait_registration(timeout=15)
    return process


def replies(service, request_id, count, timeout=15.0, since=0):
    """Waits for `count` frames answering the request; gives their JSON objects in order."""
    def ready():
        found = service.json_frames(lambda m: m.get("requestId") == request_id, since)
        return found if len(found) >= count else None
    return [r.json for r in wait_until(ready, timeout, what=f"{count} replies to {request_id}")]


def frames_of(service, types, since=0):
    """The JSON objects of the frames of the given types received from `since` on, in order."""
    return [r.json for r in service.json_frames(lambda m: m.get("type") in types, since)]


def request(service, type_name, data, count=1, timeout=15.0):
    """Sends a request and waits for `count` replies."""
    mark = service.mark()
    request_id = service.send_request(type_name, data)
    return replies(service, request_id, count, timeout, since=mark)


def calls(sim_root, device_path):
    """The calls a stand-in recorded, one argument line each."""
    path = pathlib.Path(sim_root) / (device_path.lstrip("/") + ".calls")
    try:
        return path.read_text().splitlines()
    except FileNotFoundError:
        return []


def mark_tool(sim_root, device_path, how):
    """Makes a stand-in fail ("fail") or hang ("hang")."""
    (pathlib.Path(sim_root) / (device_path.lstrip("/") + "." + how)).touch()


def store_value(sim_root, name):
    """A value of the simulated store as its configuration tool reports it."""
    import os
    import subprocess
    tool = pathlib.Path(sim_root) / "vtrl/bin/cfgModify"
    result = subprocess.run([str(tool), "get", name], capture_output=True, text=True, timeout=30,
                            env=dict(os.environ, AGENT_SYSROOT=str(sim_root)))
    return result.stdout.rstrip("\n") if result.returncode == 0 else None
