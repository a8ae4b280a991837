"""The test management service itself, driven by a Python WebSocket client over TLS."""

import asyncio
import fcntl
import io
import json
import os
import pty
import queue
import select
import shutil
import socket
import signal
import ssl
import struct
import subprocess
import sys
import termios
import threading
import time

import pytest
import websockets

from avro_codec import (GET_FILE, GET_FILE_RESPONSE, SCHEMA_DIR, SERVICE_SOURCE, Codec,
                        CodecError)
from conftest import REPO
from mgmt_service import CLIENT_CONNECT_CLASS, DEVICE_MESSAGE_CLASS, Console, MgmtService

REGISTRATION = {"@class": CLIENT_CONNECT_CLASS, "clientId": "SELF-1", "clientAttributes": {}}


@pytest.fixture(scope="module")
def codec():
    return Codec()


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
                console.stdin.write("shell\n")   # standard input is a pipe here
                await in_thread(read_until, "shell: needs the console to run in a terminal")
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


# ---- the Avro codec of "/files" and the stream endpoints, against a Python stand-in device ----

def test_envelope_round_trip_and_wire_form(codec):
    data = codec.envelope(sequence_id="Q", state="PARTIAL", source="S", destination="D",
                          timeout_in_milli=-5, error_code="E", error_description="why",
                          body_type=GET_FILE_RESPONSE, body={"streamId": "f1", "filePart": b"\0\1"})
    envelope = codec.read_envelope(data)
    assert (envelope.sequence_id, envelope.state, envelope.source, envelope.destination,
            envelope.timeout_in_milli, envelope.error_code, envelope.error_description,
            envelope.type) == ("Q", "PARTIAL", "S", "D", -5, "E", "why", GET_FILE_RESPONSE)
    assert envelope.record == {"streamId": "f1", "filePart": b"\0\1", "progress": None,
                               "error": None}
    assert envelope.is_partial and envelope.raw == data
    # "Q" (length 1, zig-zag 2), the enum's wire index of PARTIAL (1, zig-zag 2), then the union
    # branch 1 (zig-zag 2) of "source", and so on.
    assert data.startswith(b"\x02Q\x02\x02\x02S\x02\x02D\x02\x09\x02\x02E")

    # Left-out fields take their defaults; a missing body stays None.
    bare = codec.read_envelope(codec.envelope(sequence_id="x"))
    assert (bare.state, bare.source, bare.type, bare.body, bare.record) == \
        ("NONE", SERVICE_SOURCE, None, None, None)


def test_get_file_request_decodes_back(codec):
    sequence_id, data = codec.get_file_request("f7", path="/etc/hosts", archived=True,
                                               destination="SN-1")
    request = codec.read_envelope(data)
    assert (request.sequence_id, request.state, request.source, request.destination,
            request.type) == (sequence_id, "NONE", SERVICE_SOURCE, "SN-1", GET_FILE)
    assert len(sequence_id) == 36 and sequence_id.count("-") == 4
    assert request.record == {"streamId": "f7", "target": "NULL", "path": "/etc/hosts",
                              "archived": True, "compressed": False}
    # The body alone: the stream id, the enum index, the union branch and path, two booleans.
    assert request.body == b"\x04f7\x00\x02\x14/etc/hosts\x01\x00"
    logs = codec.read_envelope(codec.get_file_request("f7", target="GATEWAY_LOGS")[1])
    assert logs.record["target"] == "GATEWAY_LOGS" and logs.record["path"] is None


@pytest.mark.parametrize("data, problem", [
    (b"", "do not decode"),
    (b"\x02Q\x09", "do not decode"),              # enum index 4 (zig-zag 9): no such state
    (b"\x02Q\x00" + b"\x00" * 7 + b"!", "left over"),
    (b"\x02Q\x00\x00\x00\x00\x00\x00\x02\x0eno.such\x02\x00", "unknown record type no.such"),
])
def test_undecodable_envelopes_raise(codec, data, problem):
    with pytest.raises(CodecError, match=problem):
        codec.read_envelope(data)


def test_records_that_do_not_fit_are_refused(codec):
    for record, problem in [({"streamId": "x", "bogus": 1}, "no field bogus"),
                            ({"path": "/x"}, "needs field streamId"),
                            ({"streamId": "x", "target": "ELSEWHERE"}, GET_FILE)]:
        with pytest.raises(CodecError, match=problem):
            codec.encode(GET_FILE, record)


def test_schemas_refer_to_each_other_by_quoted_full_name(tmp_path):
    for name in ("Message", "GetFile"):
        shutil.copy(SCHEMA_DIR / f"{name}.avsc", tmp_path)
    (tmp_path / "Batch.avsc").write_text(json.dumps({
        "type": "record", "namespace": "test.avro", "name": "Batch",
        "fields": [{"name": "first", "type": GET_FILE},
                   {"name": "targets", "type": {"type": "array",
                                                "items": "com.vantrel.avro.TargetFileType"}}]}))
    codec = Codec(tmp_path)
    batch = {"first": {"streamId": "a", "target": "GATEWAY_LOGS", "path": None,
                       "archived": False, "compressed": True},
             "targets": ["NULL", "GATEWAY_LOGS"]}
    assert codec.decode("test.avro.Batch", codec.encode("test.avro.Batch", batch)) == batch


def stream_url(service, path, stream_id):
    return service.url_for(f"{path}?clientId=SN-1&streamId={stream_id}")


def file_answer(codec, request, state, **fields):
    """An answer of the stand-in device to a GetFile request, correlated as the device does."""
    return codec.envelope(sequence_id=request.sequence_id, state=state, source="SN-1",
                          destination=None if state == "PARTIAL" else request.source,
                          body_type=GET_FILE_RESPONSE, body={"streamId": "f1", **fields})


@pytest.mark.parametrize("case", ["parts", "error answer", "failure", "closed early"])
def test_get_file_collects_the_answers_of_its_request(service, certs, codec, case):
    async def device():
        async with websockets.connect(stream_url(service, "/files", "f1"),
                                      ssl=client_context(certs.ca)) as ws:
            request = codec.read_envelope(await ws.recv())
            assert request.destination == "SN-1"
            assert request.record == {"streamId": "f1", "target": "NULL", "path": "/var/x",
                                      "archived": False, "compressed": True}
            if case == "parts":
                await ws.send(file_answer(codec, request, "PARTIAL", filePart=b"a" * 4096))
                other = codec.envelope(sequence_id="other", state="COMPLETED_SUCCESS")
                await ws.send(other)
                await ws.send(file_answer(codec, request, "PARTIAL", filePart=b"b" * 10))
                await ws.send(file_answer(codec, request, "COMPLETED_SUCCESS"))
            elif case == "error answer":
                await ws.send(file_answer(codec, request, "COMPLETED_SUCCESS",
                                          error="Cannot open file: gone"))
            elif case == "failure":
                await ws.send(codec.envelope(sequence_id=request.sequence_id,
                                             state="COMPLETED_FAILED", error_code="DecodingError",
                                             error_description="bad body"))
            else:
                await ws.send(file_answer(codec, request, "PARTIAL", filePart=b"a"))
            await ws.wait_closed() if case != "closed early" else None

    async def scenario():
        task = asyncio.create_task(device())
        await in_thread(service.stream_connection, "f1", "/files", 5)
        try:
            return await in_thread(service.get_file, "f1", "/var/x", "NULL", False, True, 5)
        finally:
            if case != "closed early":
                await in_thread(service.close_stream, "f1", 1000, "", "/files")
            await task

    if case == "closed early":
        with pytest.raises(ConnectionError, match="ended before the final answer; 1 answer"):
            run(scenario())
        return
    result = run(scenario())
    assert result.final.sequence_id == result.sequence_id
    if case == "parts":
        assert [len(p) for p in result.parts] == [4096, 10] and result.size == 4106
        assert result.data == b"a" * 4096 + b"b" * 10
        assert (result.final.state, result.final.destination) == ("COMPLETED_SUCCESS",
                                                                  SERVICE_SOURCE)
        assert (result.error, result.failure) == (None, None)
        assert [o.sequence_id for o in result.others] == ["other"]
        assert len(service.file_answers("f1", sequence_id=result.sequence_id)) == 3
    elif case == "error answer":
        assert (result.parts, result.error) == ([], "Cannot open file: gone")
    else:
        assert result.failure == ("DecodingError", "bad body") and result.error is None


def test_stream_input_output_and_close(service, certs):
    async def scenario():
        async with websockets.connect(stream_url(service, "/streams", "s1"),
                                      ssl=client_context(certs.ca)) as ws:
            conn = await in_thread(service.stream_connection, "s1")
            assert conn.query == {"clientId": "SN-1", "streamId": "s1"}
            await in_thread(service.send_stream, "s1", b"ls\r")
            assert await ws.recv() == b"ls\r"
            since = service.mark()
            for chunk in (b"one ", b"two", b" three\r\n"):
                await ws.send(chunk)
            output = await in_thread(service.wait_stream_output, "s1", "two three", 5, since)
            assert output == b"one two three\r\n"
            assert service.stream_output("s1", since) == output
            await in_thread(service.close_stream, "s1", 4000, "bye")
            with pytest.raises(websockets.ConnectionClosed):
                await ws.recv()
        with pytest.raises(ConnectionError, match="no open /streams connection for stream 's1'"):
            service.send_stream("s1", b"late")
        with pytest.raises(TimeoutError, match="no /streams connection for stream 'nope'"):
            service.stream_connection("nope", timeout=0.1)

    run(scenario())


def test_a_stalled_files_peer_holds_back_the_sender(service, certs):
    async def scenario():
        async with websockets.connect(stream_url(service, "/files", "f1"),
                                      ssl=client_context(certs.ca)) as ws:
            conn = await in_thread(service.stream_connection, "f1", "/files")
            await in_thread(service.stall, "/files", conn.id)
            chunk, sent = b"\0" * (1 << 20), 0
            while sent < 64:   # far more than the socket buffers hold
                try:
                    await asyncio.wait_for(ws.send(chunk), 1)
                except asyncio.TimeoutError:
                    break
                sent += 1
            assert sent < 64, "the stalled service kept reading"
            assert len(service.stream_records("f1", "/files")) < sent
            await in_thread(service.resume, "/files", conn.id)
            await in_thread(service.wait_record,
                            lambda r: r.conn == conn.id and r.index >= sent - 1, 10)

    run(scenario())


# ---- the console's stream commands, against a Python stand-in device ----

class StandInDevice:
    """Registers on "/manager" as SN-1 and answers the stream requests: an open dials "/streams"
    or "/files" for its stream id and runs serve(stream_id, websocket) on that connection; a
    close closes it; every other request just succeeds. Runs its own loop on a thread."""

    def __init__(self, url, ca, serve):
        self.requests = queue.Queue()   # the management requests received, in order
        self._url, self._ca, self._serve = url, ca, serve
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_until_complete,
                                        args=(self._run(),), daemon=True)
        self._thread.start()

    def next_request(self, kind, timeout=10):
        while True:
            request = self.requests.get(timeout=timeout)
            if request["type"] == kind:
                return request

    def stop(self):
        self._loop.call_soon_threadsafe(self._task.cancel)
        self._thread.join(10)

    async def _run(self):
        self._task = asyncio.current_task()
        streams, serving = {}, []
        try:
            await self._answer(streams, serving)
        except asyncio.CancelledError:
            pass
        finally:
            for task in serving:
                task.cancel()
            for stream in streams.values():
                await stream.close()
            await asyncio.gather(*serving, return_exceptions=True)

    async def _answer(self, streams, serving):
        async with websockets.connect(self._url + "/manager", ssl=client_context(self._ca)) as ws:
            await ws.send(json.dumps(REGISTRATION | {"clientId": "SN-1"}))
            async for text in ws:
                request = json.loads(text)
                kind, stream_id = request["type"], (request["data"] or {}).get("streamId")
                if kind in ("OpenRshSession", "OpenFileStreamSession"):
                    path = "/streams" if kind == "OpenRshSession" else "/files"
                    stream = await websockets.connect(
                        f"{self._url}{path}?clientId=SN-1&streamId={stream_id}",
                        ssl=client_context(self._ca))
                    streams[stream_id] = stream
                    serving.append(asyncio.create_task(self._serve(stream_id, stream)))
                elif kind in ("CloseRshSession", "CloseFileStreamSession"):
                    if stream_id in streams:
                        await streams.pop(stream_id).close()
                self.requests.put(request)
                await ws.send(json.dumps({
                    "requestId": request["requestId"], "deviceId": "SN-1",
                    "type": kind + "Response", "@class": DEVICE_MESSAGE_CLASS, "partial": False,
                    "state": "Completed", "data": None}))


@pytest.fixture
def console_service(certs):
    """A console on an in-process service, its output in a StringIO."""
    out = io.StringIO()
    console = Console(out=out)
    service = MgmtService(certs.server_cert, certs.server_key, on_record=console.on_record,
                          on_connection=console.on_connection)
    console.service = service.start()
    yield console, out
    service.stop()


def test_console_getfile_and_getlogs_save_what_arrives(console_service, certs, codec, tmp_path,
                                                      monkeypatch):
    console, out = console_service
    monkeypatch.chdir(tmp_path)
    content = bytes(range(256)) * 40

    async def serve(stream_id, ws):
        async for message in ws:
            request = codec.read_envelope(message)
            asked = request.record
            if asked["path"] == "/missing":
                await ws.send(file_answer(codec, request, "COMPLETED_SUCCESS",
                                          error="Cannot open file: no such file"))
                continue
            data = content if asked["target"] == "NULL" else b"the logs\n"
            data += repr((asked["archived"], asked["compressed"])).encode()
            for offset in range(0, len(data), 4096):
                await ws.send(file_answer(codec, request, "PARTIAL",
                                          filePart=data[offset:offset + 4096]))
            await ws.send(file_answer(codec, request, "COMPLETED_SUCCESS"))

    device = StandInDevice(console.service.url_for(""), certs.ca, serve)
    try:
        console.service.wait_registration(10)
        for line, saved, expected in [
                ("getfile /var/data.bin", "data.bin", content + b"(False, False)"),
                ("getfile '/var/my file' --gzip", "my file.gz", content + b"(False, True)"),
                ("getfile /var/x --zip -o out.zip", "out.zip", content + b"(True, False)"),
                ("getlogs --zip-deflate", "messages.txt.zip", b"the logs\n(True, True)"),
                ("getlogs -o logs.txt", "logs.txt", b"the logs\n(False, False)")]:
            assert console.run_command(line)
            assert (tmp_path / saved).read_bytes() == expected, line
            assert device.next_request("CloseFileStreamSession")
        shown = out.getvalue()
        assert f"== /var/data.bin: {len(content) + 14} bytes in 3 parts saved to data.bin" in shown
        assert "== the device's logs: 23 bytes in 1 part saved to logs.txt" in shown
        assert f"\r  {len(content) + 14} bytes in 3 parts" in shown   # the progress line

        assert console.run_command("getfile /missing")
        assert "!! /missing: Cannot open file: no such file" in out.getvalue()
        assert not (tmp_path / "missing").exists() and not (tmp_path / "missing.part").exists()
        for usage in ("getfile", "getfile /a /b", "getfile /a --zip --gzip", "getlogs x",
                      "getfile /a -o", "getfile /a --bogus"):
            assert console.run_command(usage)
            assert out.getvalue().rstrip().endswith("[--gzip|--zip|--zip-deflate] [-o FILE]")
        assert "binary (" not in out.getvalue()   # the parts are not shown as frames
    finally:
        device.stop()


def test_console_shell_in_a_terminal(certs):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
    cooked = termios.tcgetattr(slave)
    console = subprocess.Popen(
        [sys.executable, str(REPO / "tools" / "mgmt_service.py"), "--port", str(port),
         "--cert", certs.server_cert, "--key", certs.server_key, "--ping-interval", "0"],
        stdin=slave, stdout=slave, stderr=slave)
    screen = bytearray()

    def read_until(expected, timeout=10):
        deadline = time.monotonic() + timeout
        while expected not in screen:
            remaining = deadline - time.monotonic()
            assert remaining > 0, f"{expected!r} not shown; screen:\n{bytes(screen)!r}"
            if select.select([master], [], [], remaining)[0]:
                screen.extend(os.read(master, 4096))

    typed = queue.Queue()

    async def serve(stream_id, ws):
        await ws.send(b"login: ")
        async for message in ws:
            typed.put(message)
            if message == b"exit\r":
                await ws.send(b"bye\r\n")
                await ws.close()

    def size(request):
        data = request["data"]
        return data["columns"], data["rows"]

    device = None
    try:
        read_until(b"listening on wss://")
        device = StandInDevice(f"wss://127.0.0.1:{port}", certs.ca, serve)
        read_until(b"device SN-1 registered")

        os.write(master, b"shell s1\n")
        assert device.next_request("OpenRshSession")["data"] == {"streamId": "s1"}
        assert device.next_request("StartRshTransfer")["data"] == {"streamId": "s1"}
        assert size(device.next_request("SetTerminalSize")) == (100, 30)
        read_until(b"login: ")
        assert termios.tcgetattr(slave) != cooked   # raw: keys go out as typed
        os.write(master, b"root\r\x03")
        assert typed.get(timeout=5) == b"root\r\x03"
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
        console.send_signal(signal.SIGWINCH)
        assert size(device.next_request("SetTerminalSize")) == (120, 40)
        os.write(master, b"ls\x1dnot sent")
        assert typed.get(timeout=5) == b"ls"
        assert device.next_request("CloseRshSession")["data"] == {"streamId": "s1"}
        read_until(b"== shell on stream s1: left")
        assert termios.tcgetattr(slave) == cooked
        assert typed.empty()

        # The device ends the session: the console leaves the shell by itself.
        os.write(master, b"shell\n")
        device.next_request("SetTerminalSize")
        os.write(master, b"exit\r")
        read_until(b"bye\r\n")
        read_until(b": the device closed the stream")
        # What arrived meanwhile (the stream's close frame at least) shows afterwards.
        read_until(b"== meanwhile:\r\n<- /streams[3] close 1000")
        assert screen.rindex(b"== meanwhile:") > screen.rindex(b"the device closed the stream")
        assert termios.tcgetattr(slave) == cooked
        # No echo of its own and no console lines in the shell (the prompt may come earlier).
        inside = screen[screen.rindex(b"leaves\r\n") + 8:screen.rindex(b"bye\r\n")]
        assert inside in (b"", b"login: ")

        os.write(master, b"quit\n")
        assert console.wait(10) == 0
    finally:
        if device:
            device.stop()
        if console.poll() is None:
            console.kill()
            console.wait()
        os.close(master)
        os.close(slave)
