"""Fixtures for the end-to-end tests: the real agent binary in simulation mode against the test
management service.

Environment:
  AGENT_BIN   path of the agent binary (default: <repo>/build/bin/agent). Tests that need the
              agent are skipped when it does not exist.

Fixtures:
  certs       test CA and server certificates (tools/certs.py), made once per session
  sim_root    a private copy of the repository's sim/ tree (a pathlib.Path)
  set_config  set_config(sim_root, "section/key", value): changes the device configuration the
              way the device's web interface does (cfgModify set, then cfgModify writetofile)
  service     a started MgmtService (tools/mgmt_service.py) with the server certificate
  agent       factory: agent(**options) starts the agent against the service; see start_agent
"""

import base64
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools"))

from certs import make_certs  # noqa: E402
from mgmt_service import MgmtService  # noqa: E402

AGENT_BIN = pathlib.Path(os.environ.get("AGENT_BIN") or REPO / "build" / "bin" / "agent")
SERIAL = "TEST-SN-0001"
STORE = "vtrl/cfg/agent.cfg"             # public store file of the simulated device (--db)
CFG_TOOL = "vtrl/bin/cfgModify"
AGENT_INFO = "vtrl/bin/agentInfo.json"
RETRY_SECONDS = "1"                      # connect retry period of the agent under test

# Options of the agent that it also takes from the environment: none may leak in from the
# caller's environment.
OPTION_VARIABLES = ("SERIAL_NUMBER", "AGENT_DB", "AGENT_SERVER_URL", "AGENT_TLS_CERT", "LATITUDE",
                    "LONGITUDE", "TENANT_ID", "API", "INSECURE", "INI_FILE",
                    "TUNNEL_PORT_FOR_DEVICES", "LOG_STDOUT", "AGENT_NO_TUNNEL", "GPS", "WS_TIMEOUT")
# The web passwords of the tests (the simulated device's and the one the tests set): no log line
# may hold one, plain or in Base64 (with or without the line end the password script prints).
TEST_PASSWORDS = ("sim-Only-Pa55", "N3w-Secret-42")
SECRET_FORMS = tuple(form for p in TEST_PASSWORDS
                     for form in (p, base64.b64encode(p.encode()).decode(),
                                  base64.b64encode((p + "\n").encode()).decode()))
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer", "runtime error:")


def wait_until(condition, timeout=10.0, interval=0.05, what="condition"):
    """Polls condition() until it gives a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"{what} not met within {timeout}s")
        time.sleep(interval)


def consistently(condition, duration, interval=0.05, what="condition"):
    """Checks that condition() keeps a true value for `duration` seconds: for what must not
    happen within a time. Fails at the first false value, without waiting further."""
    deadline = time.monotonic() + duration
    while True:
        assert condition(), f"{what} no longer held, {deadline - time.monotonic():.2f}s before the end"
        if time.monotonic() >= deadline:
            return
        time.sleep(min(interval, max(0.0, deadline - time.monotonic())))


def set_config(sim_root, name, value):
    """Sets one configuration entry ("section/key") and saves the store, as the web UI does."""
    tool = str(pathlib.Path(sim_root) / CFG_TOOL)
    env = dict(os.environ, AGENT_SYSROOT=str(sim_root))
    for args in (["set", name, value], ["writetofile"]):
        result = subprocess.run([tool, *args], env=env, capture_output=True, text=True,
                                timeout=30)
        assert result.returncode == 0 and result.stdout == "1", \
            f"cfgModify {' '.join(args)}: status {result.returncode}, {result.stdout!r} {result.stderr!r}"


def read_agent_info(sim_root):
    """The agent info file as a dict, or None while it is missing or half written."""
    try:
        return json.loads((pathlib.Path(sim_root) / AGENT_INFO).read_text())
    except (OSError, ValueError):
        return None


def wait_agent_info(sim_root, predicate, timeout=10.0, what="agent info"):
    """Waits until the agent info file satisfies predicate(info); gives the info."""
    def check():
        info = read_agent_info(sim_root)
        try:
            return info if info is not None and predicate(info) else None
        except (KeyError, TypeError):
            return None
    try:
        return wait_until(check, timeout, what=what)
    except TimeoutError:
        raise AssertionError(f"{what}: not reached within {timeout}s; file: "
                             f"{read_agent_info(sim_root)}") from None


def thread_names(pid):
    """{thread id: name} of a process ({} once it is gone)."""
    names = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return names
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as comm:
                names[int(tid)] = comm.read().strip()
        except (FileNotFoundError, ProcessLookupError):
            pass  # the thread ended meanwhile
    return names


def agent_threads(pid):
    """The sorted names of the threads the agent started, its first thread included ([] once it
    is gone). The agent names every thread it starts; the threads a sanitizer or an emulator adds
    keep the first thread's name and are not counted."""
    names = thread_names(pid)
    if pid not in names:
        return []
    first = names.pop(pid)
    return sorted([first] + [name for name in names.values() if name != first])


def connection_state(info):
    return (info.get("Connection") or {}).get("state")


class AgentProcess:
    """A running agent with its standard output and error collected line by line."""

    def __init__(self, args, env, log_path, cwd=None):
        self.args = args
        self.lines = []
        self.expect_exit = False
        self._cond = threading.Condition()
        self._log = open(log_path, "w")
        self.proc = subprocess.Popen(args, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, errors="replace", bufsize=1)
        self._reader = threading.Thread(target=self._read, name="agent-output", daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            self._log.write(line + "\n")
            self._log.flush()
            with self._cond:
                self.lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def mark(self):
        """The number of lines so far: pass it as `since`."""
        with self._cond:
            return len(self.lines)

    def logged(self, substring, since=0):
        """The output lines from `since` on that contain substring."""
        with self._cond:
            return [line for line in self.lines[since:] if substring in line]

    def wait_log(self, substring, timeout=10.0, since=0):
        """Waits for an output line containing substring; gives the line."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines[since:]:
                    if substring in line:
                        return line
                remaining = deadline - time.monotonic()
                if remaining <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    break
                self._cond.wait(min(remaining, 0.5))
        raise AssertionError(f"agent did not log {substring!r} within {timeout}s "
                             f"(exit status {self.proc.poll()}); last lines:\n" + self.tail())

    def tail(self, count=40):
        with self._cond:
            return "\n".join(self.lines[-count:])

    @property
    def running(self):
        return self.proc.poll() is None

    def terminate(self, within=3):
        """Sends SIGTERM, expecting the agent to end; gives the exit status (None when still
        running after `within` seconds) and the seconds it took."""
        self.expect_exit = True
        sent = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=within)
        except subprocess.TimeoutExpired:
            status = None
        return status, time.monotonic() - sent

    def stop(self):
        """Stops the agent (SIGTERM, then SIGKILL); gives whether it was still running."""
        was_running = self.proc.poll() is None
        if was_running:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                self.lines.append("agent did not stop within 10 s of SIGTERM")
        self._reader.join(10)
        self.proc.stdout.close()
        self._log.close()
        return was_running

    def problems(self, was_running):
        """What went wrong with the process: sanitizer reports, crashes, unexpected exits."""
        found = [line for line in self.lines
                 if any(mark in line for mark in SANITIZER_MARKS + ("agent did not stop within",))]
        found += [f"a test password shows in a log line: {line}" for line in self.lines
                  if any(form in line for form in SECRET_FORMS)]
        status = self.proc.returncode
        if not was_running and not self.expect_exit:
            found.append(f"agent exited by itself with status {status}")
        if status is not None and status < 0 and -status not in (signal.SIGTERM, signal.SIGKILL):
            found.append(f"agent died by signal {-status}")
        return found


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    return make_certs(str(tmp_path_factory.mktemp("certs")))


@pytest.fixture
def sim_root(tmp_path):
    """A private copy of the simulated device tree."""
    source = REPO / "sim"
    if not source.is_dir():
        pytest.skip(f"no simulated device tree at {source}")
    root = tmp_path / "sim"
    shutil.copytree(source, root, symlinks=True,
                    ignore=shutil.ignore_patterns("__pycache__", "*.pending", "cfgModify.calls",
                                                  "README.md"))
    for directory in ("tmp", "dev", "var/run"):
        (root / directory).mkdir(parents=True, exist_ok=True)
    return root


@pytest.fixture(name="set_config")
def set_config_fixture():
    return set_config


@pytest.fixture
def service(certs):
    svc = MgmtService(certs.server_cert, certs.server_key).start()
    yield svc
    svc.stop()


@pytest.fixture
def agent(request, tmp_path, sim_root, certs):
    """Factory: agent(url=None, ws_timeout=60, args=(), env=None, cert=None, wrapper=(), cwd=None)
    starts the agent (in the working directory cwd, default the caller's).

    url defaults to the `service` fixture's URL; args are appended to the standard options
    (--logstdout --sn TEST-SN-0001 --db <sim>/vtrl/cfg/agent.cfg --url ... --cert <CA>
    --api unix://<tmp>/agent.sock --ini <tmp>/agent.ini --ws-timeout N --no-tunnel); env entries
    are added to the environment (AGENT_SYSROOT=<sim root>, AGENT_TEST_RETRY_SECONDS=1), and an
    entry whose value is None is removed from it. wrapper is a command that execs the agent in
    the same process (for example ["prlimit", "--nofile=64:64", "--"]), so the process's pid
    stays the agent's. The API socket's path is the factory's `api_socket` attribute.
    At teardown the agent is stopped and the test fails if it crashed or a sanitizer reported.
    """
    if not AGENT_BIN.is_file() or not os.access(AGENT_BIN, os.X_OK):
        pytest.skip(f"agent binary not found at {AGENT_BIN} (set AGENT_BIN)")
    started = []
    api_socket = tmp_path / "agent.sock"

    def start(url=None, ws_timeout=60, args=(), env=None, cert=None, wrapper=(), cwd=None):
        if url is None:
            url = request.getfixturevalue("service").url
        argv = [*wrapper, str(AGENT_BIN), "--logstdout", "--sn", SERIAL, "--db", str(sim_root / STORE),
                "--url", url, "--cert", cert or certs.ca,
                "--api", f"unix://{api_socket}", "--ini", str(tmp_path / "agent.ini"),
                "--ws-timeout", str(ws_timeout), "--no-tunnel", *args]
        environment = {k: v for k, v in os.environ.items() if k not in OPTION_VARIABLES}
        environment.update(AGENT_SYSROOT=str(sim_root), AGENT_TEST_RETRY_SECONDS=RETRY_SECONDS)
        for name, value in (env or {}).items():
            if value is None:
                environment.pop(name, None)
            else:
                environment[name] = value
        process = AgentProcess(argv, environment, tmp_path / f"agent-{len(started) + 1}.log", cwd=cwd)
        started.append(process)
        return process

    start.api_socket = api_socket
    yield start

    failures = []
    for process in started:
        problems = process.problems(process.stop())
        if problems:
            failures.append("\n".join(problems) + "\nlast lines:\n" + process.tail())
    if failures:
        pytest.fail("\n\n".join(failures), pytrace=False)
