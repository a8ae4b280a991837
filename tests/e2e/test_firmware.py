"""Firmware upgrade end to end: the device's wget downloads from a local HTTP server, the image
is moved to its location, checked, and the device reboots."""

import functools
import hashlib
import http.server
import shutil
import threading

import pytest

from svc_requests import calls, connected_agent, frames_of, mark_tool
from conftest import wait_until

IMAGE = b"VTGW firmware image\n" * 512
IMAGE_NAME = "vtgw-3.5.0.img"
STEPS = {
    0: ("IN_PROGRESS", "Downloading the new firmware file", "Pending"),
    1: ("IN_PROGRESS", "Successfully downloaded the firmware file ", "Pending"),
    2: ("FAILED", "Error while downloading the firmware file", "Failed"),
    4: ("IN_PROGRESS", "Moving the firmware file to correct location", "Pending"),
    5: ("IN_PROGRESS", "Firmware file moved successfully", "Pending"),
    7: ("REBOOTING", "Rebooting the device", "Completed"),
}

pytestmark = pytest.mark.skipif(shutil.which("wget") is None, reason="wget is not installed")


@pytest.fixture
def http_server(tmp_path):
    """A local HTTP server over a directory holding the image; gives its base URL."""
    root = tmp_path / "www"
    root.mkdir()
    (root / IMAGE_NAME).write_bytes(IMAGE)
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(root))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


@pytest.fixture
def workdir(tmp_path):
    """The agent's working directory, where it downloads."""
    path = tmp_path / "work"
    path.mkdir()
    return path


def start(service, agent, workdir, timeout="60"):
    env = {"AGENT_TEST_TOOL_TIMEOUT_SECONDS": timeout, "no_proxy": "127.0.0.1,localhost",
           "http_proxy": None, "HTTP_PROXY": None}
    return connected_agent(service, agent, env=env, cwd=workdir)


def progress(service, request_id, last_step_state, since):
    """Waits until a progress record with the given final actionState arrives; gives the steps."""
    def ready():
        got = frames_of(service, {"FirmwareUpdateProgress"}, since)
        return got if got and got[-1]["data"]["actionState"] == last_step_state else None
    got = wait_until(ready, 30, what=f"progress ending {last_step_state}")
    assert all(m["requestId"] == request_id for m in got)
    return got


def step_numbers(records):
    by_text = {status: step for step, (_, status, _) in STEPS.items()}
    for r in records:
        step = by_text[r["data"]["actionStatus"]]
        state, _, message_state = STEPS[step]
        assert r["data"]["actionState"] == state and r["state"] == message_state, r
        assert r["partial"] == (message_state == "Pending"), r
    return [by_text[r["data"]["actionStatus"]] for r in records]


def test_upgrade_downloads_moves_checks_and_reboots(service, agent, sim_root, http_server, workdir):
    (workdir / "old-image.img").write_bytes(b"old")
    (workdir / "notes.txt").write_text("kept")
    start(service, agent, workdir)
    mark = service.mark()
    url = f"{http_server}/{IMAGE_NAME}?sig=abc"  # a signed URL: the query is no part of the name
    request_id = service.send_request("UpdateFirmware", {
        "downloadUrl": url, "desiredFirmwareVersion": "3.5.0",
        "downloadMD5": hashlib.md5(IMAGE).hexdigest(), "downloadSize": str(len(IMAGE))})
    got = progress(service, request_id, "REBOOTING", mark)
    assert step_numbers(got) == [0, 4, 5, 1, 7]
    assert (sim_root / "vtrl/zel72fwimage.img").read_bytes() == IMAGE
    assert sorted(p.name for p in workdir.iterdir()) == ["notes.txt"]
    wait_until(lambda: (sim_root / "vtrl/scripts/reboot.sh.ran").exists(), 10, what="the reboot")
    assert calls(sim_root, "/usr/bin/wget") == [f"-O - -- {url}"]


@pytest.mark.parametrize("change", ["upper-case-md5", "size", "size-not-a-number"])
def test_a_failed_check_gives_step_2_and_no_reboot(service, agent, sim_root, http_server, workdir, change):
    start(service, agent, workdir)
    data = {"downloadUrl": f"{http_server}/{IMAGE_NAME}"}
    if change == "upper-case-md5":
        data["downloadMD5"] = hashlib.md5(IMAGE).hexdigest().upper()
    elif change == "size":
        data["downloadSize"] = str(len(IMAGE) + 1)
    else:
        data["downloadSize"] = "big"
    mark = service.mark()
    request_id = service.send_request("UpdateFirmware", data)
    got = progress(service, request_id, "FAILED", mark)
    assert step_numbers(got) == [0, 4, 5, 2]
    assert not (sim_root / "vtrl/scripts/reboot.sh.ran").exists()


@pytest.mark.parametrize("how", ["fail", "hang", "missing-file"])
def test_a_failed_download_gives_step_2(service, agent, sim_root, http_server, workdir, how):
    start(service, agent, workdir, timeout="2")
    if how in ("fail", "hang"):
        mark_tool(sim_root, "/usr/bin/wget", how)
    mark = service.mark()
    name = "absent.img" if how == "missing-file" else IMAGE_NAME
    request_id = service.send_request("UpdateFirmware", {"downloadUrl": f"{http_server}/{name}"})
    got = progress(service, request_id, "FAILED", mark)
    assert step_numbers(got) == [0, 2]
    assert list(workdir.iterdir()) == []  # a failed download leaves nothing behind
    assert not (sim_root / "vtrl/scripts/reboot.sh.ran").exists()


class EndlessHandler(http.server.BaseHTTPRequestHandler):
    """Serves an image that never ends."""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        chunk = b"\0" * 65536
        try:
            for _ in range(100000):  # bounded: about 6 GB at most
                self.wfile.write(chunk)
        except OSError:
            pass

    def log_message(self, *args):
        pass


def test_an_endless_download_stops_at_the_stated_size(service, agent, sim_root, workdir):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), EndlessHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        start(service, agent, workdir)
        mark = service.mark()
        request_id = service.send_request("UpdateFirmware", {
            "downloadUrl": f"http://127.0.0.1:{server.server_address[1]}/fw.img",
            "downloadSize": "100000"})
        got = progress(service, request_id, "FAILED", mark)
        assert step_numbers(got) == [0, 2]
        assert list(workdir.iterdir()) == []
        assert not (sim_root / "vtrl/zel72fwimage.img").exists()
    finally:
        server.shutdown()
        server.server_close()
