"""The demo (scripts/demo.sh) as a newcomer runs it: without a terminal (--check), and at the
console in a pseudo-terminal, typing the README's example session."""

import json
import os
import pty
import re
import select
import signal
import subprocess
import time

import pytest

from conftest import AGENT_BIN, OPTION_VARIABLES, REPO

DEMO = REPO / "scripts" / "demo.sh"
SERIAL = "DEMO-SN-0001"
# A line of the agent's log: the tag, then the source file and line.
AGENT_LOG_LINE = re.compile(r"Telvarix \S+:\d+: ")

pytestmark = pytest.mark.skipif(not AGENT_BIN.is_file(),
                                reason=f"agent binary not found at {AGENT_BIN} (set AGENT_BIN)")


def demo_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in OPTION_VARIABLES}
    env.update(AGENT_BIN=str(AGENT_BIN), **extra)
    return env


def test_demo_check_keeps_one_link_past_the_agents_deadline():
    """One registration and no reconnect while the demo is watched for 70 s: more than twice the
    agent's 30 s read deadline, which ends a link that the service never pings."""
    result = subprocess.run([str(DEMO), "--check"], env=demo_env(), stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=200)
    assert result.returncode == 0, result.stdout + result.stderr
    assert (f"demo check passed: device {SERIAL} registered once and kept its link for 70s"
            in result.stdout)
    # Nothing of the agent's log on the demo's own output.
    assert not AGENT_LOG_LINE.search(result.stdout + result.stderr)


class Terminal:
    """A program on a pseudo-terminal; what it writes is collected as the transcript."""

    def __init__(self, argv, env):
        self.master, slave = pty.openpty()
        self.proc = subprocess.Popen(argv, env=env, stdin=slave, stdout=slave, stderr=slave,
                                     start_new_session=True)
        os.close(slave)
        self.transcript = ""
        self.cursor = 0   # where the last text found ends: the next search starts there

    def read_until(self, text, timeout=30.0):
        """Reads until `text` shows after the text found last; gives the transcript."""
        deadline = time.monotonic() + timeout
        while (found := self.transcript.find(text, self.cursor)) < 0:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([self.master], [], [], remaining)[0]:
                raise AssertionError(f"{text!r} not shown within {timeout}s:\n{self.transcript}")
            try:
                chunk = os.read(self.master, 65536)
            except OSError:  # the program ended
                chunk = b""
            if not chunk:
                raise AssertionError(f"the program ended before showing {text!r}:\n{self.transcript}")
            self.transcript += chunk.decode(errors="replace").replace("\r\n", "\n")
        self.cursor = found + len(text)
        return self.transcript

    def type(self, line):
        os.write(self.master, (line + "\n").encode())

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        os.close(self.master)


def reply_block(transcript, head):
    """The JSON that follows the line starting with `head`: the lines up to the first "}" at
    the start of a line, parsed."""
    lines = transcript[transcript.index(head):].split("\n")[1:]
    end = next(i for i, line in enumerate(lines) if line == "}")
    return json.loads("\n".join(lines[:end + 1]))


def test_console_session_of_the_readme():
    """The README's example session at the console: replies whole, pretty-printed and apart
    from everything else; no agent log line but the ones `log` is asked for; a request
    without a reply is reported."""
    terminal = Terminal([str(DEMO)], demo_env(TERM="dumb"))
    try:
        terminal.read_until(f"device {SERIAL} registered on connection 1")
        log_file = re.search(r"the agent's log: (\S+)", terminal.transcript).group(1)

        terminal.type("help")
        terminal.read_until("CloseFileStreamSession")
        assert "ExecuteRemoteCommand   {\"cmd\": [\"ping\"" in terminal.transcript

        terminal.type("getconfig")
        text = terminal.read_until("(reply to GetConfiguration")
        text = terminal.read_until("\n}\n")
        config = reply_block(text, "<- GetConfigurationResponse Completed")
        assert config["system"]["ntpserver"] == "pool.ntp.org"
        assert config["web"]["pass"] == "(hidden)"

        terminal.type("setconfig system/ntpserver=time.example.net")
        terminal.read_until("<- SetConfigurationResponse")
        terminal.type("getconfig")
        terminal.read_until("<- GetConfigurationResponse", timeout=30)
        text = terminal.read_until("\n}\n")
        last = text[text.rindex("<- GetConfigurationResponse"):]
        assert reply_block(last, "<- GetConfigurationResponse")["system"]["ntpserver"] == \
            "time.example.net"

        # A remote command's output: in the JSON, and once more as lines of its own.
        terminal.type('send ExecuteRemoteCommand {"cmd": ["ping", "-c", "1", "127.0.0.1"]}')
        terminal.read_until("<- ExecuteRemoteCommandResponse Completed")
        terminal.read_until("stdout:\n  | PING 127.0.0.1")

        # Nothing answers a usage reset: the console says so.
        terminal.type("send ResetCellStats")
        terminal.read_until("!! no reply to ResetCellStats", timeout=20)

        # The agent's log is in its file, and at the console only when asked for.
        before_log = terminal.transcript
        terminal.type("log 5")
        text = terminal.read_until(f"-- last 5 lines of {log_file}")
        text = terminal.read_until("\n--\n")
        shown = text[len(before_log):]
        assert len(AGENT_LOG_LINE.findall(shown)) >= 4, shown
        assert not AGENT_LOG_LINE.search(before_log), before_log
        # The reload of the time service shows in the log.
        assert "S77-ntpd" in open(log_file, errors="replace").read()

        terminal.type("quit")
        assert terminal.proc.wait(20) == 0
    finally:
        terminal.close()
