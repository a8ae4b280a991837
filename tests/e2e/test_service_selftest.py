"""The test management service itself, driven by a Python WebSocket client over TLS."""

import asyncio
import json
import queue
import socket
import ssl
import subprocess
import sys
import threading
import time

import pytest
import websockets

from conftest import REPO
from mgmt_service import CLIENT_CONNECT_CLASS, DEVICE_MESSAGE_CLASS, MgmtService

REGISTRATION = {"@class": CLIENT_CONNECT_CLASS, "clientId": "SELF-1", "clientAttributes": {}}


def client_context(ca, check_hostname=True):
    context = ssl.create_default_context(cafile=ca)
    context.check_hostname = check_hostname
    return context


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 30))


def in_thread(function, *args):
    """Blocking service calls from inside the client's event loop."""
    return asyncio.to_thread(function, *args)


def test_records_frames_and_sends_requests(service, certs):
    async def scenario():
        async with websockets.connect(service.url, ssl=client_context(certs.ca)) as ws:
            conn = await in_thread(service.wait_connection, 5)
            await ws.send(json.dumps(REGISTRATION) + "\n")
            await ws.send(b"\x01\x02")
            record = await in_thread(service.wait_registration, 5)
            assert record.text == json.dumps(REGISTRATION) + "\n"
            assert list(record.json) == ["@class", "clientId", "clientAttributes"]
            assert service.device_id == "SELF-1"

            request_id = await in_thread(service.send_request, "GetStats", {"a": 1})
            request = json.loads(await ws.recv())
            assert request == {"requestId": request_id, "deviceId": "SELF-1", "type": "GetStats",
                               "@class": DEVICE_MESSAGE_CLASS, "partial": False, "data": {"a": 1}}
            await in_thread(service.send_raw, "{")
            assert await ws.recv() == "{"
            await in_thread(service.send_raw, b"\xff")
            assert await ws.recv() == b"\xff"
            binary = await in_thread(service.wait_record, lambda r: r.kind == "binary", 5)
            assert binary.data == b"\x01\x02" and binary.conn == conn.id
            await ws.close(4001, "bye")
        closed = service.wait_closed(5)
        assert (closed.close_code, closed.close_reason) == (4001, "bye")
        assert [r.kind for r in service.frames] == ["text", "binary", "close"]
        assert service.connections == 1

    run(scenario())


def test_ping_pong_in_both_directions(service, certs):
    async def scenario():
        async with websockets.connect(service.url, ssl=client_context(certs.ca),
                                      ping_interval=None) as ws:
            await in_thread(service.wait_connection, 5)
            # The client answers pings by itself (its reader runs while this task waits).
            assert await in_thread(service.ping, b"abc", 5) == b"abc"
            assert await in_thread(service.ping, b"abc", 5) == b"abc"  # same payload again
            assert await in_thread(service.ping, b"", 5) == b""
            pongs = await in_thread(service.wait_record, lambda r: r.kind == "pong", 1)
            assert pongs.data == b"abc"

            waiter = await ws.ping(b"from-client")
            await asyncio.wait_for(waiter, 5)
            ping = await in_thread(service.wait_record, lambda r: r.kind == "ping", 1)
            assert ping.data == b"from-client"

            await in_thread(service.set_auto_pong, False)
            waiter = await ws.ping(b"unanswered")
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(waiter, 1)
            await in_thread(service.set_auto_pong, True)
            waiter = await ws.ping(b"answered")
            await asyncio.wait_for(waiter, 5)

    run(scenario())


def test_ping_without_pong_gives_none(service, certs):
    async def scenario():
        async with websockets.connect(service.url, ssl=client_context(certs.ca)) as ws:
            await in_thread(service.wait_connection, 5)
            ws.transport.pause_reading()  # a peer that reads nothing
            assert await in_thread(service.ping, b"x", 0.5) is None
            ws.transport.resume_reading()

    run(scenario())


@pytest.mark.parametrize("how, code", [("drop", 1006), ("close", 4000)])
def test_service_ends_the_link(service, certs, how, code):
    async def scenario():
        async with websockets.connect(service.url, ssl=client_context(certs.ca)) as ws:
            await in_thread(service.wait_connection, 5)
            if how == "drop":
                await in_thread(service.drop)
            else:
                await in_thread(service.close, 4000, "test over")
            with pytest.raises(websockets.ConnectionClosed) as closed:
                await ws.recv()
            assert closed.value.rcvd is None if how == "drop" else closed.value.rcvd.code == code
        assert service.wait_closed(5).close_code == code
        with pytest.raises(ConnectionError):
            service.send_raw("nobody listens")

    run(scenario())


def test_stall_stops_reading_and_pong(service, certs):
    async def scenario():
        async with websockets.connect(service.url, ssl=client_context(certs.ca)) as ws:
            await in_thread(service.wait_connection, 5)
            await in_thread(service.stall)
            await ws.send("while stalled")
            waiter = await ws.ping(b"stalled")
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(asyncio.shield(waiter), 1)
            assert [r for r in service.frames if r.kind == "text"] == []
            await in_thread(service.resume)
            await asyncio.wait_for(waiter, 5)
            record = await in_thread(service.wait_record, lambda r: r.kind == "text", 5)
            assert record.data == "while stalled"

    run(scenario())


def test_stream_paths_record_query_and_unknown_paths_are_refused(service, certs):
    async def scenario():
        url = service.url_for("/streams?clientId=SN%201&streamId=42")
        async with websockets.connect(url, ssl=client_context(certs.ca)) as ws:
            conn = await in_thread(service.wait_connection, 5, 1, "/streams")
            assert conn.query == {"clientId": "SN 1", "streamId": "42"}
            await ws.send(b"\x00shell bytes")
            record = await in_thread(service.wait_record, lambda r: r.path == "/streams", 5)
            assert (record.kind, record.data) == ("binary", b"\x00shell bytes")
            await in_thread(service.send_raw, b"reply", "/streams")
            assert await ws.recv() == b"reply"
        with pytest.raises(websockets.InvalidStatusCode) as refused:
            await websockets.connect(service.url_for("/other"), ssl=client_context(certs.ca))
        assert refused.value.status_code == 404
        assert service.connections == 0

    run(scenario())


@pytest.mark.parametrize("cert, trusted", [("server", True), ("other", False), ("rogue", False)])
def test_certificates_verify_as_intended(certs, cert, trusted):
    """server.pem is valid for 127.0.0.1; other.pem names another host; rogue.pem has another CA."""
    with MgmtService(getattr(certs, f"{cert}_cert"), getattr(certs, f"{cert}_key")) as svc:
        async def connect(context):
            async with websockets.connect(svc.url, ssl=context):
                pass

        if trusted:
            run(connect(client_context(certs.ca)))
        else:
            with pytest.raises(ssl.SSLCertVerificationError):
                run(connect(client_context(certs.ca)))
        # Without checks every certificate is accepted.
        insecure = client_context(certs.ca, check_hostname=False)
        insecure.verify_mode = ssl.CERT_NONE
        run(connect(insecure))


def test_console(certs):
    """The console prints frames and registrations and sends requests for the device."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    console = subprocess.Popen(
        [sys.executable, str(REPO / "tools" / "mgmt_service.py"), "--port", str(port),
         "--cert", certs.server_cert, "--key", certs.server_key],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        bufsize=1)
    lines = queue.Queue()
    reader = threading.Thread(target=lambda: [lines.put(line) for line in console.stdout],
                              daemon=True)
    reader.start()
    output = []

    def read_until(text, timeout=10):
        deadline = time.monotonic() + timeout
        while (remaining := deadline - time.monotonic()) > 0:
            try:
                line = lines.get(timeout=remaining)
            except queue.Empty:
                break
            output.append(line)
            if text in line:
                return line
        raise AssertionError(f"console did not print {text!r}:\n{''.join(output)}")

    try:
        read_until("listening on wss://127.0.0.1:")

        async def scenario():
            async with websockets.connect(f"wss://127.0.0.1:{port}/manager",
                                          ssl=client_context(certs.ca)) as ws:
                await ws.send(json.dumps(REGISTRATION))
                await in_thread(read_until, "device SELF-1 registered")
                console.stdin.write('send SetTime {"time": 5}\n')
                request = json.loads(await ws.recv())
                assert (request["type"], request["deviceId"], request["data"]) == \
                    ("SetTime", "SELF-1", {"time": 5})
                await in_thread(read_until, f"requestId {request['requestId']}")
                console.stdin.write("ping hi\n")
                await in_thread(read_until, "pong b'hi'")
                console.stdin.write("list\n")
                await in_thread(read_until, "device: SELF-1")
                console.stdin.write("close 4002 done\n")
                with pytest.raises(websockets.ConnectionClosed) as closed:
                    await ws.recv()
                assert closed.value.rcvd.code == 4002

        run(scenario())
        console.stdin.write("quit\n")
        console.stdin.flush()
        assert console.wait(10) == 0
    finally:
        if console.poll() is None:
            console.kill()
            console.wait()
        console.stdin.close()
        reader.join(5)
        console.stdout.close()
