"""File and log retrieval over "/files": sessions opened and closed over the management link,
GetFile requests answered in parts, the archives, the logs, the request loop's end and the
session timers, and hostile peers. Every Avro message is read and written by python3-avro
(tools/avro_codec.py)."""

import gzip
import io
import os
import zipfile

import pytest

from conftest import SERIAL, set_config, thread_names, wait_until
from svc_requests import connected_agent, request

FILES = "/files"
SERVICE_SOURCE = "mgmt-service"


def open_session(service, stream_id):
    reply, = request(service, "OpenFileStreamSession", {"streamId": stream_id})
    assert reply["type"] == "OpenFileStreamSessionResponse" and reply["state"] == "Completed", reply
    assert reply["data"] is None
    return service.stream_connection(stream_id, FILES)


def close_session(service, stream_id):
    reply, = request(service, "CloseFileStreamSession", {"streamId": stream_id})
    assert reply["type"] == "CloseFileStreamSessionResponse" and reply["state"] == "Completed", reply
    return reply


def files_connection(service, conn_id):
    return next(c for c in service.sessions(FILES) if c.id == conn_id)


def connection_closed(service, conn_id):
    return wait_until(lambda: files_connection(service, conn_id).closed, timeout=15,
                      what=f"connection {conn_id} closed")


def agent_fds(process):
    return len(os.listdir(f"/proc/{process.proc.pid}/fd"))


def agent_threads(process, name):
    return sum(n == name for n in thread_names(process.proc.pid).values())


@pytest.fixture
def session(service, agent):
    """A connected agent with the file session "f1" open; gives the agent process."""
    process = connected_agent(service, agent)
    conn = open_session(service, "f1")
    assert conn.query == {"clientId": SERIAL, "streamId": "f1"}
    return process


def test_a_file_arrives_in_parts_with_the_answers_correlated(service, session, tmp_path):
    data = os.urandom(10000)
    (tmp_path / "data.bin").write_bytes(data)
    mark = service.mark()
    result = service.get_file("f1", str(tmp_path / "data.bin"))
    assert [len(p) for p in result.parts] == [4096, 4096, 1808] and result.data == data
    assert result.final.state == "COMPLETED_SUCCESS" and result.error is None
    assert result.final.record["streamId"] == "f1" and result.final.record["filePart"] is None
    answers = service.file_answers("f1", since=mark, sequence_id=result.sequence_id)
    assert [a.state for a in answers] == ["PARTIAL"] * 3 + ["COMPLETED_SUCCESS"]
    assert all(a.source == SERIAL for a in answers)
    # Parts name no destination; the final answer names the requester.
    assert [a.destination for a in answers] == [None, None, None, SERVICE_SOURCE]

    (tmp_path / "empty").write_bytes(b"")
    result = service.get_file("f1", str(tmp_path / "empty"))
    assert result.answers == 1 and result.parts == [] and result.error is None
    assert result.final.state == "COMPLETED_SUCCESS"

    missing = tmp_path / "missing"
    result = service.get_file("f1", str(missing))
    assert result.final.state == "COMPLETED_SUCCESS" and result.parts == []
    assert result.error == f"Cannot open file: open {missing}: no such file or directory"


def test_gzip_and_zip_downloads_read_back(service, session, tmp_path):
    data = b"".join(b"line %d of the log\n" % i for i in range(3000))
    path = tmp_path / "app.log"
    path.write_bytes(data)

    result = service.get_file("f1", str(path), compressed=True)
    assert result.error is None and gzip.decompress(result.data) == data
    assert all(len(p) == 4096 for p in result.parts[:-1])

    for compressed, method in ((False, zipfile.ZIP_STORED), (True, zipfile.ZIP_DEFLATED)):
        result = service.get_file("f1", str(path), archived=True, compressed=compressed)
        assert result.error is None
        archive = zipfile.ZipFile(io.BytesIO(result.data))
        info, = archive.infolist()
        assert info.filename == "app.log" and info.compress_type == method
        assert archive.read(info) == data
        assert not result.data.startswith(b"\x1f\x8b")  # no gzip around the archive


def test_logs_are_script_output_then_rotated_oldest_first_then_current(service, session, sim_root):
    logs = sim_root / "vtrl/logs"
    (logs / "messages").write_text("current\n")
    (logs / "messages.0").write_text("rotated 0\n")
    (logs / "messages.1").write_text("rotated 1\n")
    (logs / "messages.2").write_text("rotated 2: beyond lognumfiles\n")
    script = "=== device summary ===\nuptime: 12345 s\n=== end of summary ===\n"

    # The device keeps two rotated files ("module/lognumfiles" 2).
    expected = script + "rotated 1\nrotated 0\ncurrent\n"
    assert service.get_logs("f1").data.decode() == expected

    result = service.get_logs("f1", archived=True)
    assert zipfile.ZipFile(io.BytesIO(result.data)).read("messages.txt").decode() == expected

    # A change of the configuration is followed: with none, only the current log.
    set_config(sim_root, "module/lognumfiles", "0")
    wait_until(lambda: service.get_logs("f1").data.decode() == script + "current\n", timeout=15,
               what="the logs without rotated files")

    (sim_root / "vtrl/scripts/logFunctions.sh.fail").touch()
    result = service.get_logs("f1")
    assert result.error == "Cannot open logs: exit status 1" and result.parts == []


def test_unknown_and_undecodable_requests(service, session, tmp_path):
    codec = service.codec
    mark = session.mark()
    since = service.mark()
    terminal = codec.envelope(sequence_id="t1", body_type="com.vantrel.avro.TerminalData",
                              body={"streamId": "f1", "data": b"x"})
    service.send_stream("f1", terminal, FILES)
    session.wait_log("Error: No registered handler for message", since=mark)

    junk_body = codec.envelope(sequence_id="j1", body_type="com.vantrel.avro.GetFile",
                               body=b"\xff\xff\xff")
    no_body = codec.envelope(sequence_id="n1", body_type="com.vantrel.avro.GetFile")
    for sequence_id, message in (("j1", junk_body), ("n1", no_body)):
        service.send_stream("f1", message, FILES)
        answer, = wait_until(lambda: service.file_answers("f1", since, sequence_id) or None,
                             what=f"the answer to {sequence_id}")
        assert answer.state == "COMPLETED_FAILED" and answer.error_code == "DecodingError"
        assert answer.source == SERIAL and answer.destination == SERVICE_SOURCE

    # The request loop goes on; the unknown type got no answer at all.
    (tmp_path / "ok").write_bytes(b"still here")
    assert service.get_file("f1", str(tmp_path / "ok")).data == b"still here"
    assert service.file_answers("f1", since, "t1") == []
    assert len(session.logged("Error: No registered handler for message", since=mark)) == 1


def test_a_text_message_ends_the_request_loop(service, session, tmp_path):
    mark = session.mark()
    service.send_stream("f1", "not a request", FILES)
    session.wait_log("Unexpected non-binary message on /files!", since=mark)
    (tmp_path / "ok").write_bytes(b"data")
    with pytest.raises(TimeoutError):
        service.get_file("f1", str(tmp_path / "ok"), timeout=1)
    # A close request closes the connection and is answered.
    conn = service.stream_connection("f1", FILES)
    close_session(service, "f1")
    connection_closed(service, conn.id)


def test_session_timers_and_close_requests(service, agent, tmp_path):
    process = connected_agent(service, agent, env={"AGENT_TEST_FILES_GETFILE_SECONDS": "3",
                                                   "AGENT_TEST_FILES_SESSION_SECONDS": "6"})
    (tmp_path / "x").write_bytes(b"x")

    # A session that gets no request is closed by the GetFile timeout.
    mark = process.mark()
    conn = open_session(service, "f2")
    connection_closed(service, conn.id)
    process.wait_log("Timeout GetFile request", since=mark)
    # A close that comes afterwards, even for another stream id, still succeeds.
    close_session(service, "other")

    # A session that gets a request keeps its connection until the session limit.
    mark = process.mark()
    conn = open_session(service, "f3")
    assert service.get_file("f3", str(tmp_path / "x")).data == b"x"
    connection_closed(service, conn.id)
    process.wait_log("Timeout CloseFileSession", since=mark)
    assert not process.logged("Timeout GetFile request", since=mark)

    # A close with another stream id closes the open connection and stops its timers.
    mark = process.mark()
    conn = open_session(service, "f4")
    close_session(service, "not-f4")
    connection_closed(service, conn.id)
    process.wait_log("Cleaning timers", since=mark)


def test_hostile_paths_get_an_error_answer_at_once(service, session, tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    cases = {
        "/dev/zero": "Cannot open file: open /dev/zero: not a regular file",
        str(fifo): f"Cannot open file: open {fifo}: not a regular file",
        str(tmp_path): f"Cannot open file: open {tmp_path}: is a directory",
    }
    for path, error in cases.items():
        for archived in (False, True):
            result = service.get_file("f1", path, archived=archived, timeout=5)
            assert result.error == error and result.parts == [], path


@pytest.mark.parametrize("message, log", [
    (b"\x00junk that is no envelope", "Failed to decode message for /files"),
    (b"\x02" * 5000, "Failed to read message on /files"),
])
def test_junk_and_oversized_messages_end_only_that_connection(service, session, tmp_path, message, log):
    mark = session.mark()
    service.send_stream("f1", message, FILES)
    session.wait_log(log, since=mark)
    # The agent serves a new session.
    open_session(service, "f2")
    (tmp_path / "ok").write_bytes(b"fine")
    assert service.get_file("f2", str(tmp_path / "ok")).data == b"fine"
    close_session(service, "f2")
    assert session.running


def test_a_peer_that_never_reads_loses_its_session(service, agent, tmp_path):
    process = connected_agent(service, agent, env={"AGENT_TEST_FILES_WRITE_SECONDS": "1"})
    conn = open_session(service, "f1")
    big = tmp_path / "big"
    big.write_bytes(os.urandom(16 << 20))
    mark = process.mark()
    service.stall(FILES, conn.id)
    service.send_get_file("f1", str(big))
    process.wait_log("Error executing request", since=mark, timeout=30)
    service.resume(FILES, conn.id)
    connection_closed(service, conn.id)
    # The next session works.
    open_session(service, "f2")
    (tmp_path / "ok").write_bytes(b"ok")
    assert service.get_file("f2", str(tmp_path / "ok")).data == b"ok"


def test_open_close_cycles_leave_no_descriptor_or_thread_behind(service, session):
    close_session(service, "f1")
    wait_until(lambda: agent_threads(session, "files") == 0, what="no files task")
    fds = agent_fds(session)
    for i in range(100):
        open_session(service, f"c{i}")
        close_session(service, f"c{i}")
    wait_until(lambda: agent_threads(session, "files") == 0, what="no files task after the cycles")
    wait_until(lambda: agent_fds(session) <= fds, what=f"descriptors back to {fds}")
