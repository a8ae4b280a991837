#!/usr/bin/python3
"""Test management service: a TLS WebSocket server with the endpoints "/manager", "/streams"
and "/files".

Used two ways:

* as a library from the end-to-end tests: MgmtService runs its asyncio loop on a background
  thread, and every public method is safe to call from any thread;
* as a developer console: `python3 tools/mgmt_service.py --port 8443 --cert server.pem
  --key server.key` serves and reads commands from standard input (type `help`).

As a library the service pings only when asked (ping_interval): liveness of a link is what the
test makes of it. The console pings every connection every 10 seconds, as a management service
does, well inside the agent's read deadline (30 s by default); `pinging off` shows that deadline.
Every received frame (data frames and ping, pong and close control frames) is recorded in order, and
so is every dial (TCP accept, on any path, before TLS). The TLS handshake of new dials can be
held back (hang_dials), and links can be ended as soon as they register
(end_after_registration), for tests of the agent's connection lifecycle.

The stream endpoints: the device dials "/streams" (remote shell) and "/files" (file retrieval)
with the query keys "clientId" and "streamId"; the methods below find a stream's connection by
its stream id (the latest one with that id).

    conn = service.stream_connection("s1")               # waits for the dial; a Connection
    service.send_stream("s1", b"ls\r")                  # terminal input (str: a text message)
    service.wait_stream_output("s1", "$ ", since=mark)   # waits for the bytes; gives the output
    service.stream_output("s1", since=mark)              # the binary messages joined
    service.stream_records("s1", "/files", kind=None)    # every Record of the connection
    service.close_stream("s1", 1000, "", "/files")       # close frame, waits for the end
    service.stall("/files", conn.id); service.resume("/files", conn.id)   # a peer not reading
    service.drop("/streams", conn.id)                    # TCP closed without a close frame

    result = service.get_file("f1", "/etc/hosts", archived=True, compressed=True)
    result.data, result.parts, result.final, result.error, result.failure   # see FileResult
    service.get_logs("f1")                               # target "GATEWAY_LOGS"
    service.send_get_file("f1", path=...)                # only sends; gives the sequence id
    service.file_answers("f1", since=mark)               # decoded envelopes (avro_codec.Envelope)
    service.send_stream("f1", b"junk", "/files")         # anything else, raw
    service.codec                                        # the avro_codec.Codec for own envelopes
"""

import argparse
import asyncio
import base64
import collections
import contextlib
import dataclasses
import http
import json
import os
import select
import shlex
import signal
import ssl
import sys
import termios
import threading
import time
import tty
import uuid
from typing import Any, Callable, Optional
from urllib.parse import parse_qs, urlsplit

import websockets
from websockets.frames import Close, Opcode
from websockets.legacy.server import WebSocketServerProtocol

from avro_codec import Codec, CodecError  # noqa: F401 (CodecError: for the library's users)

PATHS = ("/manager", "/streams", "/files")
MANAGER = "/manager"
STREAMS = "/streams"
FILES = "/files"
CLIENT_CONNECT_CLASS = "com.quorlin.ws.common.ClientConnect"
DEVICE_MESSAGE_CLASS = "com.vantrel.device.messages.DeviceMessage"
MAX_RECEIVE_SIZE = 16 * 1024 * 1024
CLOSE_TIMEOUT = 2.0
KEEPALIVE = b"keepalive "   # payload prefix of the service's own periodic pings
CONSOLE_PING_SECONDS = 10.0


@dataclasses.dataclass
class Record:
    """One received frame. `kind` is "text", "binary", "ping", "pong" or "close"."""

    index: int
    conn: int            # id of the connection it came on (Connection.id)
    path: str            # endpoint path of that connection, without the query
    kind: str
    data: Any            # str for text frames, bytes for the others
    json: Any = None     # the parsed JSON of a text frame, None if it does not parse
    close_code: Optional[int] = None
    close_reason: str = ""
    time: float = 0.0    # time.monotonic() at receipt
    # The data frames that carried a text or binary message, as they came on the wire:
    # (fin, opcode name, payload length) each.
    wire_frames: tuple = ()

    @property
    def text(self):
        return self.data if self.kind == "text" else None


@dataclasses.dataclass
class Connection:
    """One accepted WebSocket connection. `id` counts all connections, from 1."""

    id: int
    path: str
    query: dict          # query parameters, first value of each
    raw_path: str
    headers: dict
    opened: float
    closed: Optional[float] = None
    close_code: Optional[int] = None     # the close code the peer sent (1006: no close frame)
    close_reason: str = ""

    @property
    def is_open(self):
        return self.closed is None


@dataclasses.dataclass
class FileResult:
    """What get_file collected: the parts (the "filePart" of each PARTIAL answer, unless they
    went to on_part), their total size, the final answer and its outcome, and envelopes of other
    sequences that came meanwhile."""

    sequence_id: str
    parts: list = dataclasses.field(default_factory=list)
    size: int = 0
    answers: int = 0              # answers of this sequence, the final one included
    final: Any = None             # avro_codec.Envelope
    others: list = dataclasses.field(default_factory=list)

    @property
    def data(self):
        return b"".join(self.parts)

    @property
    def error(self):
        """The "error" text of the final answer's body (a failure told in a successful answer)."""
        return ((self.final.record or {}).get("error") if self.final else None)

    @property
    def failure(self):
        """(errorCode, errorDescription) of a COMPLETED_FAILED final answer, else None."""
        if self.final is None or self.final.state != "COMPLETED_FAILED":
            return None
        return self.final.error_code, self.final.error_description

    def __str__(self):
        return (f"{self.answers} answer(s), {self.size} bytes in parts, final "
                f"{'none' if self.final is None else self.final.state}")


class _Protocol(WebSocketServerProtocol):
    """The server protocol with a hook on every received frame and switchable pong replies.

    The listening socket is plain TCP: each accepted connection is reported to the service as a
    dial, and TLS starts on it (loop.start_tls) once the service's dial gate is open. Only then
    does the WebSocket protocol see the connection.
    """

    auto_pong = True
    on_control_frame: Callable = None

    def __init__(self, *args, service=None, **kwargs):
        super().__init__(*args, **kwargs)
        self._service = service
        self._admitted = False
        self.wire_frames = []   # data frames of the message being read

    def connection_made(self, transport):
        # Nothing is read (no TLS handshake) until admitted. The transport starts its reader
        # only after this call, so pausing has to come after that.
        loop = asyncio.get_event_loop()
        loop.call_soon(transport.pause_reading)
        self._service._dialled(transport)
        loop.create_task(self._admit(transport))

    async def _admit(self, transport):
        service = self._service
        try:
            await service._dial_gate.wait()
            if transport.is_closing():
                return
            tls = await asyncio.get_running_loop().start_tls(
                transport, self, service._tls_context, server_side=True)
        except asyncio.CancelledError:
            transport.abort()
            raise
        except Exception:  # handshake failed or the peer went away
            transport.abort()
            return
        finally:
            service._held.discard(transport)
        self._admitted = True
        super().connection_made(tls)

    def connection_lost(self, exc):
        if self._admitted:  # before TLS, the WebSocket side was never set up
            super().connection_lost(exc)

    async def read_frame(self, max_size):
        frame = await super().read_frame(max_size)
        if frame.opcode in (Opcode.TEXT, Opcode.BINARY, Opcode.CONT):
            self.wire_frames.append((frame.fin, frame.opcode.name, len(frame.data)))
        if frame.opcode in (Opcode.PING, Opcode.PONG, Opcode.CLOSE) and self.on_control_frame:
            self.on_control_frame(self, frame)
        return frame

    async def pong(self, data=b""):
        if self.auto_pong:
            await super().pong(data)


def _clipped(data, limit=200):
    data = bytes(data)
    return repr(data) if len(data) <= limit else f"{data[:limit]!r}... ({len(data)} bytes)"


def _summary(record):
    if record.kind == "text":
        body = record.data if len(record.data) <= 120 else record.data[:117] + "..."
        return f"#{record.index} {record.path}[{record.conn}] text {body.strip()!r}"
    if record.kind == "close":
        return f"#{record.index} {record.path}[{record.conn}] close {record.close_code} {record.close_reason!r}"
    return f"#{record.index} {record.path}[{record.conn}] {record.kind} {bytes(record.data[:40])!r}"


class MgmtService:
    """The test management service. Start it with start(), stop it with stop()."""

    def __init__(self, certfile, keyfile, host="127.0.0.1", port=0, on_record=None,
                 on_connection=None, max_size=MAX_RECEIVE_SIZE, ping_interval=None):
        self._certfile = certfile
        self._keyfile = keyfile
        self.host = host
        self._requested_port = port
        self.port = None
        self._max_size = max_size
        self._on_record = on_record
        self._on_connection = on_connection
        self._auto_pong = True

        self._cond = threading.Condition()
        self._records = []
        self._conns = []
        self._sockets = {}          # Connection.id -> protocol; touched on the loop only
        self._dials = []            # time.monotonic() of each TCP accept
        self._held = set()          # raw transports not yet through TLS; loop only
        self._dial_gate = None      # asyncio.Event: set while dials go on to TLS at once
        self._gate_timer = None
        self._tls_context = None
        self._after_registration = None   # None, "drop" or "close"
        self._ping_interval = ping_interval  # seconds between keep-alive pings; None: no pings
        self._ping_changed = None   # asyncio.Event: wakes the keep-alive task on a change
        self._keepalive_task = None
        self._stalled = set()       # Connection.id of stalled links: not pinged; loop only
        self.device_id = ""         # clientId of the last registration
        self._codec = None          # avro_codec.Codec of "/files", loaded on first use

        self._loop = None
        self._thread = None
        self._server = None

    # ---- lifecycle -----------------------------------------------------------------------

    def start(self):
        ready = threading.Event()
        failure = []

        def run():
            loop = asyncio.new_event_loop()
            self._loop = loop
            try:
                loop.run_until_complete(self._listen())
            except BaseException as e:  # reported to start()
                failure.append(e)
                ready.set()
                loop.close()
                return
            ready.set()
            loop.run_forever()
            loop.close()

        self._thread = threading.Thread(target=run, name="mgmt-service", daemon=True)
        self._thread.start()
        ready.wait()
        if failure:
            self._thread.join()
            raise failure[0]
        return self

    def stop(self):
        """Closes every connection (close code 1001), stops listening and ends the thread."""
        if self._thread is None:
            return
        try:
            self._call(self._shutdown(), timeout=4 * CLOSE_TIMEOUT + 5)
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join()
            self._thread = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def url(self):
        return f"wss://{self.host}:{self.port}{MANAGER}"

    def url_for(self, path):
        return f"wss://{self.host}:{self.port}{path}"

    # ---- what was received ---------------------------------------------------------------

    @property
    def frames(self):
        """All received records in order (a copy)."""
        with self._cond:
            return list(self._records)

    def mark(self):
        """The index that the next received record will get: pass it as `since`."""
        with self._cond:
            return len(self._records)

    @property
    def connections(self):
        """The number of accepted "/manager" connections so far."""
        return len(self.sessions(MANAGER))

    def sessions(self, path=MANAGER):
        """The connections accepted on `path`, oldest first (copies)."""
        with self._cond:
            return [dataclasses.replace(c) for c in self._conns if c.path == path]

    def open_sessions(self, path=MANAGER):
        return [c for c in self.sessions(path) if c.is_open]

    def wait_connection(self, timeout=10.0, count=1, path=MANAGER):
        """Waits until `count` connections have been accepted on `path`; gives the count-th."""
        def ready():
            conns = [c for c in self._conns if c.path == path]
            return conns[count - 1] if len(conns) >= count else None
        found = self._wait(ready, timeout)
        if found is None:
            raise TimeoutError(f"{path}: {self.connections if path == MANAGER else '?'} "
                               f"connection(s) within {timeout}s, wanted {count}")
        return dataclasses.replace(found)

    def wait_closed(self, timeout=10.0, conn=None, path=MANAGER):
        """Waits until a connection (default: the latest one on `path`) has closed; gives it."""
        def ready():
            target = self._find_conn(conn, path, open_only=False)
            return target if target is not None and not target.is_open else None
        found = self._wait(ready, timeout)
        if found is None:
            raise TimeoutError(f"{path}: connection still open after {timeout}s")
        return dataclasses.replace(found)

    def wait_record(self, predicate, timeout=5.0, since=0):
        """Waits for the first record at index >= since that satisfies predicate(record)."""
        def ready():
            for record in self._records[since:]:
                if predicate(record):
                    return record
            return None
        found = self._wait(ready, timeout)
        if found is None:
            raise TimeoutError(f"no matching frame within {timeout}s; received:\n"
                               + "\n".join(_summary(r) for r in self.frames[-20:]))
        return found

    def wait_frame(self, predicate, timeout=5.0, since=0, path=MANAGER):
        """Waits for a JSON text frame on `path` whose parsed value satisfies predicate(value).

        The predicate is only given JSON objects (dicts with the keys in received order);
        the result is the Record, with .json and .text.
        """
        return self.wait_record(
            lambda r: r.path == path and r.kind == "text" and isinstance(r.json, dict)
            and predicate(r.json), timeout, since)

    def json_frames(self, predicate=lambda m: True, since=0, path=MANAGER):
        """The JSON object frames received on `path` so far that satisfy the predicate."""
        return [r for r in self.frames[since:]
                if r.path == path and r.kind == "text" and isinstance(r.json, dict)
                and predicate(r.json)]

    def wait_registration(self, timeout=10.0, since=0):
        """Waits for a registration record ("ClientConnect")."""
        return self.wait_frame(lambda m: m.get("@class") == CLIENT_CONNECT_CLASS, timeout, since)

    def registrations(self, since=0):
        """The registration records received so far (from record index `since` on)."""
        return self.json_frames(lambda m: m.get("@class") == CLIENT_CONNECT_CLASS, since)

    @property
    def dials(self):
        """time.monotonic() of every TCP connection accepted so far (a copy), oldest first."""
        with self._cond:
            return list(self._dials)

    def wait_dials(self, count, timeout=10.0):
        """Waits until `count` dials have been accepted in all; gives the count-th's time."""
        found = self._wait(lambda: self._dials[count - 1] if len(self._dials) >= count else None,
                           timeout)
        if found is None:
            raise TimeoutError(f"{len(self.dials)} dial(s) within {timeout}s, wanted {count}")
        return found

    # ---- behaviour towards later connections ---------------------------------------------

    def hang_dials(self, seconds=None):
        """From now on, accepted TCP connections get no TLS handshake: the server reads nothing
        from them until release_dials(), or until `seconds` have passed. Held connections then
        go on as usual (a client that still waits gets its handshake)."""
        async def apply():
            self._cancel_gate_timer()
            self._dial_gate.clear()
            if seconds is not None:
                self._gate_timer = self._loop.call_later(seconds, self._open_gate)
        self._call(apply())

    def release_dials(self):
        """Ends hang_dials(): held and new connections get their TLS handshake."""
        async def apply():
            self._open_gate()
        self._call(apply())

    @property
    def held_dials(self):
        """The number of accepted TCP connections still waiting for their TLS handshake. A held
        connection is not read, so one that its client has given up on still counts."""
        async def count():
            return sum(1 for t in self._held if not t.is_closing())
        return self._call(count())

    def end_after_registration(self, how):
        """Ends every "/manager" link as soon as its registration record arrives: "drop" (TCP
        closed without a close frame), "close" (close frame 1000), or None to stop doing so."""
        if how not in (None, "drop", "close"):
            raise ValueError(f"end_after_registration: {how!r}")
        self._after_registration = how

    # ---- acting on the latest open connection of a path ----------------------------------

    def send_request(self, type, data=None, request_id=None, device_id=None, path=MANAGER):
        """Sends a request record; gives the request id used (a fresh UUID if none given)."""
        request_id = str(uuid.uuid4()) if request_id is None else request_id
        message = {
            "requestId": request_id,
            "deviceId": self.device_id if device_id is None else device_id,
            "type": type,
            "@class": DEVICE_MESSAGE_CLASS,
            "partial": False,
            "data": data,
        }
        self.send_raw(json.dumps(message), path=path)
        return request_id

    def send_requests(self, type, count, data=None, path=MANAGER, conn=None):
        """Sends `count` request records back to back, as fast as the link takes them; gives
        their request ids in the order sent."""
        ids = [str(uuid.uuid4()) for _ in range(count)]
        payloads = [json.dumps({"requestId": i, "deviceId": self.device_id, "type": type,
                                "@class": DEVICE_MESSAGE_CLASS, "partial": False, "data": data})
                    for i in ids]

        async def send_all(ws):
            for payload in payloads:
                await ws.send(payload)
        self._call(self._with_socket(path, conn, send_all), timeout=30.0)
        return ids

    def send_raw(self, payload, path=MANAGER, conn=None):
        """Sends a text frame (str) or a binary frame (bytes)."""
        self._call(self._with_socket(path, conn, lambda ws: ws.send(payload)))

    def ping(self, payload=b"", timeout=5.0, path=MANAGER, conn=None):
        """Sends a ping; gives the payload of the next pong from that connection, or None."""
        if isinstance(payload, str):
            payload = payload.encode()

        async def do(ws):
            since = self.mark()
            await ws.ping(payload)
            return since

        target = self._find_conn(conn, path, open_only=True, locked=False)
        since = self._call(self._with_socket(path, conn, do))
        try:
            record = self.wait_record(
                lambda r: r.kind == "pong" and target is not None and r.conn == target.id,
                timeout, since)
            return bytes(record.data)
        except TimeoutError:
            return None
        finally:
            self._call(self._with_socket(path, conn, lambda ws: self._forget_ping(ws, payload),
                                         must_be_open=False))

    def drop(self, path=MANAGER, conn=None):
        """Closes the TCP connection without a close frame."""
        self._call(self._with_socket(path, conn, self._abort))

    def close(self, code=1000, reason="", path=MANAGER, conn=None, timeout=4 * CLOSE_TIMEOUT):
        """Starts the closing handshake with `code` and `reason`; waits until it has ended."""
        self._call(self._with_socket(path, conn, lambda ws: ws.close(code, reason)),
                   timeout=timeout + 1)

    def stall(self, path=MANAGER, conn=None):
        """Stops reading from the connection: nothing is received, pings are not answered."""
        self._call(self._with_socket(path, conn, self._pause))

    def resume(self, path=MANAGER, conn=None):
        """Reads again after stall()."""
        self._call(self._with_socket(path, conn, self._unpause))

    @property
    def ping_interval(self):
        return self._ping_interval

    def set_ping_interval(self, seconds):
        """Pings every open connection every `seconds` (payload "keepalive N"); None stops."""
        if seconds is not None and seconds <= 0:
            raise ValueError(f"ping interval {seconds}: not a positive number of seconds")

        async def apply():
            self._ping_interval = seconds
            self._ping_changed.set()
        if self._thread is None:
            self._ping_interval = seconds
        else:
            self._call(apply())

    def set_auto_pong(self, enabled):
        """Whether pings are answered with pongs (on current and later connections)."""
        self._auto_pong = bool(enabled)

        async def apply():
            for ws in self._sockets.values():
                ws.auto_pong = self._auto_pong
        self._call(apply())

    # ---- the stream endpoints ("/streams" and "/files") ---------------------------------

    def stream_connection(self, stream_id, path=STREAMS, timeout=10.0):
        """Waits until the device has dialled `path` for `stream_id` (its query "streamId");
        gives that Connection, the latest one when the id came more than once."""
        found = self._wait(lambda: self._find_stream(stream_id, path), timeout)
        if found is None:
            raise TimeoutError(f"no {path} connection for stream {stream_id!r} within {timeout}s")
        return dataclasses.replace(found)

    def send_stream(self, stream_id, payload, path=STREAMS):
        """Sends a binary (bytes) or text (str) message on the latest open connection of the
        stream: on "/streams", bytes are terminal input."""
        self.send_raw(payload, conn=self._stream_id_conn(stream_id, path))

    def close_stream(self, stream_id, code=1000, reason="", path=STREAMS):
        """Closes the stream's latest connection with a close frame; waits until it has ended."""
        self.close(code, reason, conn=self._stream_id_conn(stream_id, path))

    def stream_records(self, stream_id, path=STREAMS, since=0, kind="binary"):
        """The records of `kind` (None: all) received on the stream's latest connection."""
        conn = self._stream_id_conn(stream_id, path, open_only=False)
        return [r for r in self.frames[since:] if r.conn == conn
                and (kind is None or r.kind == kind)]

    def stream_output(self, stream_id, since=0):
        """The bytes of the binary messages received on a "/streams" connection, joined."""
        return b"".join(bytes(r.data) for r in self.stream_records(stream_id, STREAMS, since))

    def wait_stream_output(self, stream_id, expected, timeout=10.0, since=0):
        """Waits until the joined "/streams" output (from record `since` on) holds `expected`
        (bytes, or a str taken as UTF-8); gives the output so far."""
        if isinstance(expected, str):
            expected = expected.encode()
        conn = self.stream_connection(stream_id, STREAMS, timeout).id
        output = bytearray()
        for record in self._follow(conn, since, timeout, lambda: f"{expected!r} on stream "
                                   f"{stream_id!r}; output so far: {_clipped(output)}"):
            if record.kind == "binary":
                output += record.data
                if expected in output:
                    return bytes(output)
        raise ConnectionError(f"stream {stream_id!r} closed before {expected!r} came; "
                              f"output: {_clipped(output)}")

    @property
    def codec(self):
        """The Avro codec of "/files" (avro_codec.Codec), loaded on first use."""
        with self._cond:
            if self._codec is None:
                self._codec = Codec()
            return self._codec

    def send_get_file(self, stream_id, path=None, target="NULL", archived=False,
                      compressed=False, sequence_id=None):
        """Sends a GetFile request on the stream's "/files" connection; gives its sequence id."""
        conn = self._open_stream(stream_id, FILES)
        sequence_id, request = self.codec.get_file_request(
            stream_id, path=path, target=target, archived=archived, compressed=compressed,
            sequence_id=sequence_id, destination=conn.query.get("clientId"))
        self.send_raw(request, conn=conn.id)
        return sequence_id

    def file_answers(self, stream_id, since=0, sequence_id=None):
        """The envelopes (avro_codec.Envelope) received on the stream's "/files" connection,
        all or those of one sequence id; a message that does not decode raises CodecError."""
        answers = (self.codec.read_envelope(r.data)
                   for r in self.stream_records(stream_id, FILES, since))
        return [a for a in answers if sequence_id is None or a.sequence_id == sequence_id]

    def get_file(self, stream_id, path=None, target="NULL", archived=False, compressed=False,
                 timeout=30.0, on_part=None):
        """Asks the device for a file (or, with target "GATEWAY_LOGS", its logs) on the open
        "/files" connection of the stream and collects the answers until the final one (any
        state but PARTIAL). Gives a FileResult. `timeout` bounds the wait for each answer;
        TimeoutError when one does not come in time, ConnectionError when the connection ends
        first, CodecError for an answer that does not decode. With `on_part`, each part is
        passed to on_part(bytes) as it comes instead of being kept in the result."""
        since = self.mark()
        conn = self._open_stream(stream_id, FILES).id
        sequence_id = self.send_get_file(stream_id, path, target, archived, compressed)
        result = FileResult(sequence_id)
        for record in self._follow(conn, since, timeout, lambda: "the final answer to GetFile "
                                   f"{sequence_id} on stream {stream_id!r}; {result}"):
            if record.kind != "binary":
                continue
            answer = self.codec.read_envelope(record.data)
            if answer.sequence_id != sequence_id:
                result.others.append(answer)
                continue
            result.answers += 1
            part = (answer.record or {}).get("filePart")
            if answer.is_partial:
                result.size += len(part or b"")
                if on_part is not None:
                    on_part(part or b"")
                else:
                    result.parts.append(part or b"")
                continue
            result.final = answer
            return result
        raise ConnectionError(f"/files connection of stream {stream_id!r} ended before the "
                              f"final answer; {result}")

    def get_logs(self, stream_id, archived=False, compressed=False, timeout=30.0, on_part=None):
        """get_file of the device's logs (target "GATEWAY_LOGS")."""
        return self.get_file(stream_id, None, "GATEWAY_LOGS", archived, compressed, timeout,
                             on_part)

    # ---- internals -----------------------------------------------------------------------

    def _call(self, coro, timeout=10.0):
        if self._loop is None or self._thread is None:
            coro.close()
            raise RuntimeError("service is not running")
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    def _open_gate(self):
        self._cancel_gate_timer()
        self._dial_gate.set()

    def _cancel_gate_timer(self):
        if self._gate_timer is not None:
            self._gate_timer.cancel()
            self._gate_timer = None

    def _dialled(self, transport):
        self._held.add(transport)
        with self._cond:
            self._dials.append(time.monotonic())
            self._cond.notify_all()

    def _wait(self, ready, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = ready()
                remaining = deadline - time.monotonic()
                if found is not None or remaining <= 0:
                    return found
                self._cond.wait(remaining)

    def _find_conn(self, conn, path, open_only, locked=True):
        """The Connection with id `conn`, or the latest (open) one on `path`."""
        if not locked:
            with self._cond:
                return self._find_conn(conn, path, open_only)
        wanted = conn.id if isinstance(conn, Connection) else conn
        for c in reversed(self._conns):
            if wanted is not None:
                if c.id == wanted:
                    return c
            elif c.path == path and (c.is_open or not open_only):
                return c
        return None

    def _find_stream(self, stream_id, path, open_only=False):
        """The latest Connection on `path` whose query "streamId" is `stream_id` (lock held)."""
        for c in reversed(self._conns):
            if c.path == path and c.query.get("streamId") == stream_id and (
                    c.is_open or not open_only):
                return c
        return None

    def _open_stream(self, stream_id, path, open_only=True):
        """(A copy of) the stream's latest (open) connection; ConnectionError when none."""
        with self._cond:
            found = self._find_stream(stream_id, path, open_only)
            if found is None:
                raise ConnectionError(f"no {'open ' if open_only else ''}{path} connection "
                                      f"for stream {stream_id!r}")
            return dataclasses.replace(found)

    def _stream_id_conn(self, stream_id, path, open_only=True):
        return self._open_stream(stream_id, path, open_only).id

    def _follow(self, conn_id, since, timeout, describe):
        """Yields the records of connection `conn_id` from index `since` on as they arrive;
        ends once the connection has closed and all its records were given. TimeoutError when
        nothing came for `timeout` seconds (describe() tells what was awaited)."""
        position = since
        while True:
            def ready():
                conn = next(c for c in self._conns if c.id == conn_id)
                return (len(self._records) > position) or not conn.is_open or None
            if self._wait(ready, timeout) is None:
                raise TimeoutError(f"nothing came within {timeout}s while waiting for "
                                   + describe())
            with self._cond:
                batch = self._records[position:]
                closed = not next(c for c in self._conns if c.id == conn_id).is_open
            position += len(batch)
            for record in batch:
                if record.conn == conn_id:
                    yield record
            if closed and not batch:
                return

    async def _with_socket(self, path, conn, action, must_be_open=True):
        target = self._find_conn(conn, path, open_only=must_be_open, locked=False)
        ws = self._sockets.get(target.id) if target is not None else None
        if ws is None:
            if not must_be_open:
                return None
            raise ConnectionError(f"no open connection on {path}")
        result = action(ws)
        if asyncio.iscoroutine(result):
            result = await result
        return result

    @staticmethod
    def _forget_ping(ws, payload):
        ws.pings.pop(payload, None)

    @staticmethod
    def _abort(ws):
        ws.transport.abort()

    def _pause(self, ws):
        ws.transport.pause_reading()
        ws.auto_pong = False
        self._stalled.add(self._conn_id(ws))

    def _unpause(self, ws):
        ws.auto_pong = self._auto_pong
        ws.transport.resume_reading()
        self._stalled.discard(self._conn_id(ws))

    def _conn_id(self, ws):
        return next((i for i, s in self._sockets.items() if s is ws), None)

    async def _keepalive(self):
        """Pings every open, unstalled connection every ping interval."""
        count = 0
        while True:
            self._ping_changed.clear()
            if self._ping_interval is None:
                await self._ping_changed.wait()
                continue
            try:
                await asyncio.wait_for(self._ping_changed.wait(), self._ping_interval)
                continue  # the interval changed: start over with the new one
            except asyncio.TimeoutError:
                pass
            count += 1
            for conn_id, ws in list(self._sockets.items()):
                if conn_id in self._stalled or ws.closed:
                    continue
                try:
                    # The pong waiter is not awaited: an answered ping leaves nothing behind.
                    await ws.ping(KEEPALIVE + str(count).encode())
                except websockets.ConnectionClosed:
                    pass

    async def _listen(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self._certfile, self._keyfile)
        self._tls_context = context
        self._dial_gate = asyncio.Event()
        self._dial_gate.set()
        self._ping_changed = asyncio.Event()
        self._keepalive_task = asyncio.get_running_loop().create_task(self._keepalive())
        # Plain TCP listener: each protocol starts TLS itself once its dial is admitted.
        self._server = await websockets.serve(
            self._handle, self.host, self._requested_port,
            create_protocol=lambda *a, **k: _Protocol(*a, service=self, **k),
            process_request=self._check_path,
            ping_interval=None, ping_timeout=None, close_timeout=CLOSE_TIMEOUT,
            max_size=self._max_size, max_queue=None, compression=None)
        self.port = self._server.sockets[0].getsockname()[1]

    async def _shutdown(self):
        self._cancel_gate_timer()
        self._keepalive_task.cancel()
        for transport in list(self._held):
            transport.abort()
        self._held.clear()
        self._dial_gate.set()  # their admissions see the aborted transports and end
        self._server.close()
        try:
            await asyncio.wait_for(self._server.wait_closed(), 4 * CLOSE_TIMEOUT + 2)
        except asyncio.TimeoutError:
            for ws in list(self._sockets.values()):
                ws.transport.abort()

    @staticmethod
    async def _check_path(path, headers):
        if urlsplit(path).path not in PATHS:
            return http.HTTPStatus.NOT_FOUND, [], b"no such endpoint\n"
        return None

    def _record(self, conn_id, path, kind, data, close=None, wire_frames=()):
        """Records one received frame or message; gives the Record."""
        parsed = None
        if kind == "text":
            try:
                parsed = json.loads(data)
            except ValueError:
                parsed = None
        with self._cond:
            record = Record(index=len(self._records), conn=conn_id, path=path, kind=kind,
                            data=data, json=parsed, time=time.monotonic(),
                            wire_frames=tuple(wire_frames))
            if close is not None:
                record.close_code, record.close_reason = close.code, close.reason
            if (path == MANAGER and isinstance(parsed, dict)
                    and parsed.get("@class") == CLIENT_CONNECT_CLASS):
                self.device_id = str(parsed.get("clientId", ""))
            self._records.append(record)
            self._cond.notify_all()
        if self._on_record:
            self._on_record(record)
        return record

    async def _handle(self, ws, _path=None):
        parts = urlsplit(ws.path)
        with self._cond:
            conn = Connection(id=len(self._conns) + 1, path=parts.path,
                              query={k: v[0] for k, v in parse_qs(parts.query).items()},
                              raw_path=ws.path, headers=dict(ws.request_headers.raw_items()),
                              opened=time.monotonic())
            self._conns.append(conn)
            self._sockets[conn.id] = ws
            self._cond.notify_all()
        ws.auto_pong = self._auto_pong

        def control(_ws, frame):
            if frame.opcode == Opcode.CLOSE:
                self._record(conn.id, conn.path, "close", frame.data, close=Close.parse(frame.data))
            else:
                self._record(conn.id, conn.path, frame.opcode.name.lower(), frame.data)
        ws.on_control_frame = control
        if self._on_connection:
            self._on_connection(dataclasses.replace(conn))
        try:
            async for message in ws:
                wire, ws.wire_frames = ws.wire_frames, []
                record = self._record(conn.id, conn.path,
                                      "text" if isinstance(message, str) else "binary", message,
                                      wire_frames=wire)
                how = self._after_registration
                if (how and conn.path == MANAGER and isinstance(record.json, dict)
                        and record.json.get("@class") == CLIENT_CONNECT_CLASS):
                    if how == "drop":
                        ws.transport.abort()
                    else:
                        await ws.close(1000, "")
        except websockets.ConnectionClosed:
            pass
        finally:
            await ws.wait_closed()
            self._sockets.pop(conn.id, None)
            self._stalled.discard(conn.id)
            with self._cond:
                conn.closed = time.monotonic()
                conn.close_code, conn.close_reason = ws.close_code, ws.close_reason or ""
                self._cond.notify_all()
            if self._on_connection:
                self._on_connection(dataclasses.replace(conn))


# ---- developer console ---------------------------------------------------------------------

REPLY_SECONDS = 5.0      # a request without a reply in this time is reported as unanswered
LOG_LINES = 20           # lines that `log` shows without a count
HIDDEN = "(hidden)"      # stands for the web password wherever the console shows a record
STREAM_REPLY_SECONDS = 30.0   # the longest wait for a stream request's reply or a file's next part
HELD_LINES = 200         # output blocks kept while a shell or a download has the terminal
PROGRESS_SECONDS = 0.2   # how often a download's progress line is rewritten
LEAVE_KEY = b"\x1d"      # Ctrl-]: leaves a shell
LEAVE_KEY_NAME = "Ctrl-]"

HELP = """\
commands (they act on the latest open /manager connection):
  send <Type> [json data]   send a request with a fresh requestId and the device's id; the reply
                            shows when it comes, or a note when none came within {reply:g} s
  getconfig                 ask for the device configuration ("GetConfiguration")
  setconfig <section/key=value> ...
                            change device settings ("SetConfiguration"); the device restarts the
                            services that read them, for example system/ntpserver=time.example.net
                            restarts the time service (see `log`); web/pass takes the plain
                            password (it is sent in Base64)
  log [N]                   the last N lines of the agent's log (default {log_lines})
  pinging on [seconds]|off  ping every connection every {ping:g} s (or as given), or stop pinging
                            to let the agent's read deadline end the link
  ping [payload]            send a ping and show the pong
  raw <text>                send <text> as one text frame
  drop                      close the TCP connection without a close frame
  close <code> [reason]     close the WebSocket with a close frame
  stall                     stop reading and stop answering pings (resume: `resume`)
  resume                    read again after stall
  burst <N> <Type> [json]   send N requests of one type back to back (replies are not shown)
  hang [seconds]            later dials get no TLS handshake (until `release` or for seconds)
  release                   end `hang`: held and new dials get their handshake
  after-registration <how>  end each link once it registers: drop, close or off
  dials                     show the number of dials (TCP accepts) so far
  tunnel-open <name> [sra|pdn]
                            open a VPN tunnel ("OpenTunnel"): a cascade on the hub BRIDGE that
                            points at a closed loopback port, so it never goes online
  tunnel-close <name>       close a VPN tunnel ("CloseTunnel")
  tunnels                   show the tunnels opened from here and the device's last answers
  list                      show the connections
  shell [stream id]         a remote shell in this terminal ("OpenRshSession", "StartRshTransfer"):
                            what you type goes to the device, its output shows here, the window
                            size follows this terminal's; {leave} leaves ("CloseRshSession"); what
                            else arrives meanwhile shows afterwards
  getfile PATH [--gzip|--zip|--zip-deflate] [-o FILE]
                            fetch a file of the device over /files ("OpenFileStreamSession",
                            GetFile, "CloseFileStreamSession"), plain, gzip'd, or in a ZIP archive
                            stored or deflated, into FILE (default: the file's name plus .gz or
                            .zip, in the current directory), with a progress line
  getlogs [--gzip|--zip|--zip-deflate] [-o FILE]
                            the same for the device's logs (default file messages.txt)
  help                      this text
  quit                      stop the service

requests for `send`, with an example of their data (the reply is <Type>Response unless noted):
{requests}"""

# (type, example data, what answers it): what `help` lists.
REQUESTS = (
    ("GetConfiguration", "{}", ""),
    ("SetConfiguration", '{"system": {"ntpserver": "time.example.net"}}', ""),
    ("GetStats", "null", "answered by StatsNotify"),
    ("GetInitStats", "null", "answered by InitStatsNotify"),
    ("ExecuteRemoteCommand", '{"cmd": ["ping", "-c", "1", "127.0.0.1"]}', ""),
    ("SetTime", '{"date": "2026-12-16", "time": "10:00:00"}', "(UTC)"),
    ("SetActivation", '{"activationKey": "DEMO-KEY-1", "activationState": "ACTIVATED"}', ""),
    ("UpdateFirmware", '{"downloadUrl": "https://fw.example.net/fw.img", "downloadSize": "1048576"}',
     "answered by FirmwareUpdateProgress"),
    ("GetLogs", "{}", "refused: GetLogsResponse with \"err\""),
    ("Reboot", "null", "no reply: the device reboots"),
    ("ResetCellStats", "null", "no reply: the usage counters restart"),
    ("OpenTunnel", '{"ConnectionName": "t1", "BridgeCommand": "[Hub BRIDGE,CascadeCreate t1 ...]"}',
     "or tunnel-open"),
    ("CloseTunnel", '{"ConnectionName": "t1"}', "or tunnel-close"),
    ("OpenRshSession", '{"streamId": "s1"}', "the device dials /streams"),
    ("StartRshTransfer", '{"streamId": "s1"}', ""),
    ("SetTerminalSize", '{"streamId": "s1", "columns": 80, "rows": 24}', ""),
    ("CloseRshSession", '{"streamId": "s1"}', ""),
    ("OpenFileStreamSession", '{"streamId": "f1"}', "the device dials /files"),
    ("CloseFileStreamSession", '{"streamId": "f1"}', ""),
)


class _Terminal:
    """The developer's own terminal as the remote shell's: raw mode, what is typed goes to the
    stream, what the stream brings is written out as it is, the window size is sent at the start
    and on every SIGWINCH, and LEAVE_KEY ends it. Runs on the main thread (signal handlers)."""

    CLOSED = b"c"    # wake-up bytes: the stream connection ended ...
    RESIZED = b"w"   # ... or the window changed

    def __init__(self, stream_id, in_fd, out_fd):
        self.stream_id = stream_id
        self._in, self._out = in_fd, out_fd
        self._lock = threading.Lock()
        self._wake_read, self._wake_write = os.pipe()
        os.set_blocking(self._wake_write, False)

    def wake(self, why):
        with self._lock:
            if self._wake_write is not None:
                with contextlib.suppress(BlockingIOError):  # full: it wakes anyway
                    os.write(self._wake_write, why)

    def close(self):
        with self._lock:
            os.close(self._wake_read)
            os.close(self._wake_write)
            self._wake_read = self._wake_write = None

    def output(self, data):
        """Writes the stream's bytes to the terminal (from the service's thread)."""
        view = memoryview(data)
        while view:
            try:
                view = view[os.write(self._out, view):]
            except BlockingIOError:
                select.select([], [self._out], [])

    def run(self, send, resize):
        """Runs the session; gives how it ended."""
        saved = termios.tcgetattr(self._in)
        previous = signal.signal(signal.SIGWINCH, lambda *_: self.wake(self.RESIZED))
        try:
            tty.setraw(self._in, termios.TCSANOW)   # keys typed ahead go to the shell too
            resize(*os.get_terminal_size(self._out))
            while True:
                ready, _, _ = select.select([self._in, self._wake_read], [], [])
                if self._wake_read in ready:
                    why = os.read(self._wake_read, 64)
                    if self.CLOSED in why:
                        return "the device closed the stream"
                    if self.RESIZED in why:
                        resize(*os.get_terminal_size(self._out))
                if self._in in ready:
                    data = os.read(self._in, 4096)
                    if not data:
                        return "end of input"
                    typed, leave, _ = data.partition(LEAVE_KEY)
                    if typed:
                        send(typed)
                    if leave:
                        return "left"
        finally:
            termios.tcsetattr(self._in, termios.TCSAFLUSH, saved)
            signal.signal(signal.SIGWINCH, previous)


class _Progress:
    """The progress line of a download: rewritten in place, at most every PROGRESS_SECONDS."""

    def __init__(self, out, lock):
        self._out, self._lock = out, lock
        self._bytes = self._parts = 0
        self._started = self._shown = time.monotonic()
        self._width = 0

    def add(self, count):
        self._bytes += count
        self._parts += 1
        now = time.monotonic()
        if now - self._shown >= PROGRESS_SECONDS:
            self._shown = now
            self._show(now)

    def end(self):
        if not self._parts:
            return   # an answer without parts: no line to finish
        self._show(time.monotonic())
        with self._lock:
            self._out.write("\n")
            self._out.flush()

    def _show(self, now):
        rate = self._bytes / max(now - self._started, 1e-3)
        text = f"  {self._bytes} bytes in {self._parts} parts ({rate / 1024:.0f} KiB/s)"
        with self._lock:
            self._out.write("\r" + text.ljust(self._width))
            self._out.flush()
        self._width = len(text)


def _download_options(command, words):
    """(path, target, archived, compressed, output file) of a getfile or getlogs command line,
    or None when it is not valid."""
    if words is None:
        return None
    kinds = {"--gzip": (False, True, ".gz"), "--zip": (True, False, ".zip"),
             "--zip-deflate": (True, True, ".zip")}
    paths, kind, out = [], None, None
    words = list(words)
    while words:
        word = words.pop(0)
        if word in kinds and kind is None:
            kind = word
        elif word == "-o" and words and out is None:
            out = words.pop(0)
        elif not word.startswith("-") and command == "getfile" and not paths:
            paths.append(word)
        else:
            return None
    if command == "getfile" and not paths:
        return None
    archived, compressed, suffix = kinds.get(kind, (False, False, ""))
    if command == "getfile":
        path, target = paths[0], "NULL"
        name = os.path.basename(path.rstrip("/")) or "download"
    else:
        path, target, name = None, "GATEWAY_LOGS", "messages.txt"
    return path, target, archived, compressed, out or name + suffix


def help_text():
    requests = "\n".join(f"  {kind:<22} {data}" + (f"\n  {'':<22} {note}" if note else "")
                         for kind, data, note in REQUESTS)
    return HELP.format(reply=REPLY_SECONDS, log_lines=LOG_LINES, ping=CONSOLE_PING_SECONDS,
                       leave=LEAVE_KEY_NAME, requests=requests)


def parse_settings(words):
    """"section/key=value" words as the data of a "SetConfiguration": {section: {key: value}}.
    The web password is given plain and sent in Base64, as the service sends it. None when a
    word is malformed."""
    sections = {}
    for word in words:
        name, eq, value = word.partition("=")
        section, slash, key = name.partition("/")
        if not eq or not slash or not section or not key:
            return None
        if (section, key) == ("web", "pass"):
            value = base64.b64encode(value.encode()).decode()
        sections.setdefault(section, {})[key] = value
    return sections


def _report_summary(message):
    """A one-line summary of a statistics or fault report, or None for other records."""
    kind, data = message.get("type"), message.get("data") or {}
    if kind == "InitStatsNotify":
        return (f"init stats: imei {data.get('imei')!r}, radio {data.get('radio')!r}, "
                f"model {data.get('radioCardModel')!r}")
    if kind == "StatsNotify":
        cell, wan = data.get("cell") or {}, data.get("wan") or {}
        return (f"stats: {cell.get('networkType')!r} {cell.get('networkName')!r} "
                f"signal {cell.get('signalLevel')}, usage {cell.get('currentUsage')}, "
                f"link up {cell.get('linkTime')} s, wan {wan.get('name')} {wan.get('ipAddress')}, "
                f"gateway {data.get('gateway')!r}")
    if kind == "FaultNotify":
        return f"fault: {data.get('reason')!r} at {data.get('timestamp')}"
    return None


def _shown(data):
    """The data as the console shows it: indented JSON, with the web password hidden."""
    def hide(value, path=()):
        if isinstance(value, dict):
            return {k: HIDDEN if path + (k,) == ("web", "pass") else hide(v, path + (k,))
                    for k, v in value.items()}
        if isinstance(value, list):
            return [hide(v) for v in value]
        return value
    return json.dumps(hide(data), indent=2, ensure_ascii=False)


def _text_blocks(data):
    """Texts of several lines in the data (a remote command's output) once more as lines of their
    own, indented, after the JSON that holds them escaped."""
    if not isinstance(data, dict):
        return ""
    blocks = [f"\n{key}:\n" + "\n".join("  | " + line for line in value.rstrip("\n").split("\n"))
              for key, value in data.items() if isinstance(value, str) and "\n" in value.rstrip("\n")]
    return "".join(blocks)


def tail_lines(path, count, chunk=8192):
    """The last `count` lines of the file at path, reading back from its end (never the whole
    of a large file)."""
    with open(path, "rb") as f:
        f.seek(0, 2)
        end = position = f.tell()
        data = b""
        while position > 0 and data.count(b"\n") <= count:
            position = max(0, position - chunk)
            f.seek(position)
            data = f.read(end - position)
    lines = data.decode(errors="replace").splitlines()
    return lines[-count:] if count else []


class _Pending:
    """A request sent from the console that waits for its reply."""

    def __init__(self, kind, request_id, sent):
        self.kind, self.request_id, self.sent = kind, request_id, sent
        self.deadline = sent + REPLY_SECONDS


class Console:
    """The developer console: shows what an operator wants to see (connections, registrations,
    requests sent and their replies, notifications), each as one whole block of lines, and runs
    the commands typed."""

    def __init__(self, out=sys.stdout, agent_log=None, reply_seconds=REPLY_SECONDS,
                 stdin=sys.stdin):
        self._out = out
        self._in = stdin
        self._lock = threading.Lock()
        self._held = None           # a deque while a shell or download has the terminal
        self._dropped = 0           # lines that did not fit in _held
        self._streams = {}          # connection id -> stream id, of "/streams" and "/files"
        self._own_streams = set()   # stream ids of this console's shell and downloads
        self._terminal = None       # the _Terminal of the running shell
        self._quiet = collections.OrderedDict()  # requestIds whose success is not shown
        self.service = None
        self.agent_log = agent_log
        self.reply_seconds = reply_seconds
        self.tunnel_requests = {}   # requestId -> (operation, tunnel name)
        self.tunnels = {}           # tunnel name -> state shown by `tunnels`
        self._pending = {}          # requestId -> _Pending, until the reply or the deadline
        self._overdue = collections.OrderedDict()  # requestId -> _Pending, the latest 100
        self._watch = threading.Condition(self._lock)
        self._watcher = threading.Thread(target=self._watch_replies, name="reply-watch",
                                         daemon=True)
        self._watcher.start()

    def print(self, text):
        with self._lock:
            self._write(text)

    def _write(self, text):
        if self._held is not None:
            if len(self._held) == self._held.maxlen:
                self._dropped += 1
            self._held.append(text)
            return
        # One write per block: a reply never shows split by other output.
        self._out.write(text + "\n")
        self._out.flush()

    @contextlib.contextmanager
    def _holding(self):
        """Keeps what arrives meanwhile (the latest HELD_LINES blocks) and shows it afterwards:
        a shell or a progress line has the terminal."""
        with self._lock:
            self._held, self._dropped = collections.deque(maxlen=HELD_LINES), 0
        try:
            yield
        finally:
            with self._lock:
                held, dropped, self._held = self._held, self._dropped, None
                if held:
                    dropped = f" ({dropped} earlier blocks dropped)" if dropped else ""
                    self._write(f"== meanwhile{dropped}:")
                for text in held:
                    self._write(text)

    # ---- what arrives ------------------------------------------------------------------

    def on_record(self, record):
        if record.kind in ("ping", "pong") and bytes(record.data).startswith(KEEPALIVE):
            return  # the service's own keep-alive
        where = f"{record.path}[{record.conn}]"
        if self._streams.get(record.conn) in self._own_streams and record.kind == "binary":
            terminal = self._terminal
            if terminal is not None and record.path == STREAMS:
                terminal.output(bytes(record.data))
            return  # the shell or the download shows it
        if record.kind == "text":
            if record.path == MANAGER and isinstance(record.json, dict):
                self._on_message(record, record.json)
            elif record.json is not None:
                self.print(f"<- {where} text:\n{_shown(record.json)}")
            else:
                self.print(f"<- {where} text: {record.data.rstrip()!r}")
        elif record.kind == "close":
            self.print(f"<- {where} close {record.close_code} {record.close_reason!r}")
        else:
            data = bytes(record.data)
            shown = data[:32].hex(" ") + (" ..." if len(data) > 32 else "")
            self.print(f"<- {where} {record.kind} ({len(data)} bytes) {shown}")

    def _on_message(self, record, message):
        if message.get("@class") == CLIENT_CONNECT_CLASS:
            self.print(f"== device {message.get('clientId', '')} registered on connection "
                       f"{record.conn}")
            return
        kind, state = message.get("type"), message.get("state")
        request_id = message.get("requestId") or ""
        data = message.get("data")
        with self._lock:
            if self._quiet.pop(request_id, None) and state == "Completed":
                return
            asked = self._pending.get(request_id)
            late = self._overdue.pop(request_id, None) if asked is None else None
            if asked is not None:
                if message.get("partial"):
                    asked.deadline = time.monotonic() + self.reply_seconds  # more to come
                else:
                    del self._pending[request_id]
        if asked is not None or late is not None:
            first = asked or late
            head = (f"<- {kind} {state} (reply to {first.kind} {request_id}"
                    f"{', late' if late else ''}, after {time.monotonic() - first.sent:.1f} s)")
        elif not request_id:
            summary = _report_summary(message)
            head = f"<- {summary}" if summary else f"<- {kind}"
            if summary:
                data = None  # the summary says what matters; `send GetStats` shows it all
        else:
            head = f"<- {kind} {state} (requestId {request_id})"
        self.print(head if data is None else f"{head}\n{_shown(data)}{_text_blocks(data)}")
        self._tunnel_answer(message)

    def _tunnel_answer(self, message):
        """Follows the answers to the tunnel requests sent from the console."""
        asked = self.tunnel_requests.pop(message.get("requestId"), None)
        if not asked:
            return
        operation, name = asked
        outcome = (message.get("data") or {}).get("message")
        if operation == "open":
            self.tunnels[name] = "open" if outcome == "success" else "open failed"
        else:
            self.tunnels[name] = "closed" if outcome == "success" else "close failed"
        self.print(f"== tunnel {name}: {operation} {outcome}")

    def on_connection(self, conn):
        if conn.path in (STREAMS, FILES):
            stream_id = conn.query.get("streamId")
            if conn.is_open:
                self._streams[conn.id] = stream_id
            else:
                self._streams.pop(conn.id, None)
                terminal = self._terminal
                if terminal is not None and stream_id == terminal.stream_id:
                    terminal.wake(_Terminal.CLOSED)
        query = f" {conn.query}" if conn.query else ""
        if conn.is_open:
            self.print(f"== connection {conn.id} opened on {conn.path}{query}")
        else:
            self.print(f"== connection {conn.id} on {conn.path} closed ({conn.close_code} "
                       f"{conn.close_reason!r})")

    # ---- replies that do not come ------------------------------------------------------

    def _expect_reply(self, kind, request_id):
        with self._lock:
            self._pending[request_id] = _Pending(kind, request_id, time.monotonic())
            self._watch.notify()

    def _watch_replies(self):
        """Reports each request whose reply has not come by its deadline (no polling: sleeps
        until the earliest deadline or a new request)."""
        with self._lock:
            while True:
                now = time.monotonic()
                for pending in [p for p in self._pending.values() if p.deadline <= now]:
                    del self._pending[pending.request_id]
                    self._overdue[pending.request_id] = pending
                    while len(self._overdue) > 100:
                        self._overdue.popitem(last=False)
                    self._write(f"!! no reply to {pending.kind} {pending.request_id} within "
                                f"{now - pending.sent:.0f} s")
                deadlines = [p.deadline for p in self._pending.values()]
                self._watch.wait(min(deadlines) - now if deadlines else None)

    # ---- commands ----------------------------------------------------------------------

    def _send(self, kind, data, request_id=None):
        """Shows one request, sends it, and waits for its reply in the background."""
        request_id = request_id or str(uuid.uuid4())
        shown = "" if data is None or data == {} else f"\n{_shown(data)}"
        self.print(f"-> {kind} requestId {request_id} deviceId {self.service.device_id!r}{shown}")
        self._expect_reply(kind, request_id)
        try:
            self.service.send_request(kind, data, request_id=request_id)
        except BaseException:
            with self._lock:
                self._pending.pop(request_id, None)
            raise
        return request_id

    def _show_log(self, rest):
        if not self.agent_log:
            self.print("no agent log: start the console with --agent-log FILE")
            return
        count = int(rest) if rest.strip() else LOG_LINES
        try:
            lines = tail_lines(self.agent_log, count)
        except OSError as e:
            self.print(f"agent log {self.agent_log}: {e.strerror}")
            return
        self.print("\n".join([f"-- last {len(lines)} lines of {self.agent_log}", *lines, "--"]))

    def _pinging(self, rest):
        words = rest.split()
        if words[:1] == ["off"] and len(words) == 1:
            self.service.set_ping_interval(None)
            self.print("-> pinging off: the agent ends a silent link after its read deadline")
        elif words[:1] == ["on"] and len(words) <= 2:
            seconds = float(words[1]) if len(words) == 2 else CONSOLE_PING_SECONDS
            self.service.set_ping_interval(seconds)
            self.print(f"-> pinging every connection every {seconds:g} s")
        else:
            interval = self.service.ping_interval
            self.print("usage: pinging on [seconds]|off; now "
                       + ("off" if interval is None else f"every {interval:g} s"))

    # ---- stream sessions: shell, getfile, getlogs ------------------------------------

    def _send_quiet(self, kind, data):
        """Sends a request whose reply shows only when it is a failure; gives its id."""
        request_id = str(uuid.uuid4())
        with self._lock:
            self._quiet[request_id] = True
            while len(self._quiet) > 100:
                self._quiet.popitem(last=False)
        self.service.send_request(kind, data, request_id=request_id)
        return request_id

    def _ask(self, kind, data, timeout=STREAM_REPLY_SECONDS, quiet=False):
        """Sends a request and waits for its reply; gives whether it succeeded ("Completed").
        A quiet request shows only a failure."""
        since = self.service.mark()
        request_id = self._send_quiet(kind, data) if quiet else self._send(kind, data)
        try:
            reply = self.service.wait_frame(lambda m: m.get("requestId") == request_id,
                                            timeout, since)
        except TimeoutError:
            self.print(f"!! {kind}: no reply within {timeout:g} s")
            return False
        return reply.json.get("state") == "Completed"

    def _shell(self, rest):
        """An interactive session in this terminal until the leave key (or the device's end)."""
        words = rest.split()
        if len(words) > 1:
            self.print("usage: shell [stream id]")
            return
        if not (os.isatty(self._in.fileno()) and os.isatty(self._out.fileno())):
            self.print("shell: needs the console to run in a terminal")
            return
        stream_id = words[0] if words else f"sh-{uuid.uuid4().hex[:8]}"
        terminal = _Terminal(stream_id, self._in.fileno(), self._out.fileno())
        ended = "not started"
        self._own_streams.add(stream_id)
        self._terminal = terminal   # from now on the stream's output goes to the terminal
        try:
            if not self._ask("OpenRshSession", {"streamId": stream_id}):
                return
            self.print(f"== shell on stream {stream_id}: {LEAVE_KEY_NAME} leaves")
            with self._holding():
                if self._ask("StartRshTransfer", {"streamId": stream_id}, quiet=True):
                    ended = terminal.run(
                        lambda data: self.service.send_stream(stream_id, data),
                        lambda cols, rows: self._send_quiet(
                            "SetTerminalSize", {"streamId": stream_id, "columns": cols,
                                                "rows": rows}))
                with self._lock:   # before what was held meanwhile
                    self._out.write(f"\r\n== shell on stream {stream_id}: {ended}\n")
                    self._out.flush()
        finally:
            self._terminal = None
            self._own_streams.discard(stream_id)
            terminal.close()
        self._ask("CloseRshSession", {"streamId": stream_id})

    def _download(self, command, rest):
        """getfile PATH / getlogs, with [--gzip|--zip|--zip-deflate] [-o FILE]: saves the parts
        to FILE (through FILE.part, renamed when complete) with a progress line."""
        usage = (f"usage: {command}{' PATH' if command == 'getfile' else ''} "
                 "[--gzip|--zip|--zip-deflate] [-o FILE]")
        try:
            words = shlex.split(rest)
        except ValueError:
            words = None
        options = _download_options(command, words)
        if options is None:
            self.print(usage)
            return
        path, target, archived, compressed, out = options
        stream_id = f"f-{uuid.uuid4().hex[:8]}"
        self._own_streams.add(stream_id)
        try:
            if self._ask("OpenFileStreamSession", {"streamId": stream_id}):
                self._fetch(stream_id, path, target, archived, compressed, out)
                self._ask("CloseFileStreamSession", {"streamId": stream_id})
        finally:
            self._own_streams.discard(stream_id)

    def _fetch(self, stream_id, path, target, archived, compressed, out):
        what = path if target == "NULL" else "the device's logs"
        partial = out + ".part"
        progress = _Progress(self._out, self._lock)
        try:
            with open(partial, "wb") as f, self._holding():
                def on_part(data):
                    f.write(data)
                    progress.add(len(data))
                try:
                    result = self.service.get_file(stream_id, path, target, archived, compressed,
                                                   timeout=STREAM_REPLY_SECONDS, on_part=on_part)
                finally:
                    progress.end()
            if result.failure:
                outcome = f"!! {what}: the device failed the request: {result.failure[0]}: " \
                          f"{result.failure[1]}"
            elif result.error:
                outcome = f"!! {what}: {result.error}"
            else:
                os.replace(partial, out)
                parts = result.answers - 1
                outcome = (f"== {what}: {result.size} bytes in {parts} "
                           f"part{'' if parts == 1 else 's'} saved to {out}")
        except (OSError, ConnectionError, TimeoutError, CodecError) as e:
            outcome = f"!! {what}: {e}"
        except KeyboardInterrupt:
            outcome = f"!! {what}: interrupted"
        finally:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(partial)
        self.print(outcome)

    def run_command(self, line):
        """Runs one console line; gives False when the console should end."""
        words = line.strip().split(None, 1)
        if not words:
            return True
        command, rest = words[0], (words[1] if len(words) > 1 else "")
        service = self.service
        if command == "send":
            parts = rest.split(None, 1)
            if not parts:
                self.print("usage: send <Type> [json data]")
                return True
            self._send(parts[0], json.loads(parts[1]) if len(parts) > 1 else None)
        elif command == "getconfig":
            self._send("GetConfiguration", {})
        elif command == "setconfig":
            sections = parse_settings(rest.split())
            if not sections:
                self.print("usage: setconfig <section/key=value> [<section/key=value> ...]")
                return True
            self._send("SetConfiguration", sections)
        elif command == "log":
            self._show_log(rest)
        elif command == "pinging":
            self._pinging(rest)
        elif command == "raw":
            service.send_raw(rest)
            self.print(f"-> raw {len(rest)} characters")
        elif command == "ping":
            pong = service.ping(rest.encode())
            self.print("no pong" if pong is None else f"pong {pong!r}")
        elif command == "drop":
            service.drop()
            self.print("-> dropped")
        elif command == "close":
            parts = rest.split(None, 1)
            code = int(parts[0]) if parts else 1000
            service.close(code, parts[1] if len(parts) > 1 else "")
            self.print(f"-> closed with {code}")
        elif command == "stall":
            service.stall()
            self.print("-> stalled: not reading, not answering pings")
        elif command == "resume":
            service.resume()
            self.print("-> reading again")
        elif command == "burst":
            parts = rest.split(None, 2)
            if len(parts) < 2 or not parts[0].isdigit():
                self.print("usage: burst <N> <Type> [json data]")
                return True
            data = json.loads(parts[2]) if len(parts) > 2 else None
            service.send_requests(parts[1], int(parts[0]), data)
            self.print(f"-> {parts[0]} x {parts[1]}")
        elif command == "hang":
            service.hang_dials(float(rest) if rest.strip() else None)
            self.print("-> dials hang before the TLS handshake")
        elif command == "release":
            service.release_dials()
            self.print("-> dials go on to the TLS handshake")
        elif command == "after-registration":
            how = rest.strip()
            service.end_after_registration(None if how == "off" else how)
            self.print(f"-> after registration: {how}")
        elif command == "dials":
            self.print(f"  dials: {len(service.dials)}")
        elif command == "tunnel-open":
            parts = rest.split()
            if not parts or len(parts) > 2 or (len(parts) == 2 and parts[1] not in ("sra", "pdn")):
                self.print("usage: tunnel-open <name> [sra|pdn]")
                return True
            name = parts[0]
            data = {"ConnectionName": name,
                    "BridgeCommand": f"[Hub BRIDGE,CascadeCreate {name} /SERVER:127.0.0.1:9 /HUB:X /USERNAME:u]"}
            if len(parts) == 2:
                data["ConnectionType"] = parts[1]
            self.tunnels[name] = "opening"
            request_id = str(uuid.uuid4())
            self.tunnel_requests[request_id] = ("open", name)
            self._send("OpenTunnel", data, request_id)
        elif command == "tunnel-close":
            name = rest.strip()
            if not name:
                self.print("usage: tunnel-close <name>")
                return True
            self.tunnels[name] = "closing"
            request_id = str(uuid.uuid4())
            self.tunnel_requests[request_id] = ("close", name)
            self._send("CloseTunnel", {"ConnectionName": name}, request_id)
        elif command == "tunnels":
            for name, state in sorted(self.tunnels.items()):
                self.print(f"  {name}: {state}")
            if not self.tunnels:
                self.print("  no tunnel requested from this console")
        elif command == "list":
            conns = [c for p in PATHS for c in service.sessions(p)]
            for c in sorted(conns, key=lambda c: c.id):
                state = "open" if c.is_open else f"closed {c.close_code}"
                self.print(f"  {c.id}: {c.raw_path} {state}")
            self.print(f"  device: {service.device_id or '(none registered)'}")
        elif command == "shell":
            self._shell(rest)
        elif command in ("getfile", "getlogs"):
            self._download(command, rest)
        elif command == "help":
            self.print(help_text())
        elif command in ("quit", "exit"):
            return False
        else:
            self.print(f"unknown command {command!r}; type help")
        return True

    def loop(self, stdin):
        # Line by line, never reading ahead: a shell takes the terminal's input after its line.
        for line in iter(stdin.readline, ""):
            try:
                if not self.run_command(line):
                    return
            except (ConnectionError, ValueError, RuntimeError, TimeoutError) as e:
                self.print(f"error: {e}")
        # Standard input ended (for example </dev/null): serve until stopped by a signal.
        threading.Event().wait()


def main(argv=None):
    parser = argparse.ArgumentParser(description="Test management service and console.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8443)
    parser.add_argument("--cert", required=True, help="server certificate (PEM)")
    parser.add_argument("--key", required=True, help="server private key (PEM)")
    parser.add_argument("--ping-interval", type=float, default=CONSOLE_PING_SECONDS,
                        help="seconds between the pings of every connection; 0: no pings "
                        f"(default {CONSOLE_PING_SECONDS:g})")
    parser.add_argument("--agent-log", help="the agent's log file, which `log` shows")
    args = parser.parse_args(argv)

    console = Console(agent_log=args.agent_log)
    service = MgmtService(args.cert, args.key, host=args.host, port=args.port,
                          on_record=console.on_record, on_connection=console.on_connection,
                          ping_interval=args.ping_interval or None)
    console.service = service
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    service.start()
    pinging = (f"pings every {args.ping_interval:g} s" if args.ping_interval else "no pings")
    console.print(f"listening on {service.url} ({pinging}; type help)")
    try:
        console.loop(sys.stdin)
    except KeyboardInterrupt:
        pass
    finally:
        service.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
