"""The manual page agent(8) against the agent's option table and its usage text: the same
options in the same order, each with its environment variable, its help text as the agent
prints it, and its default."""

import re
import shutil
import subprocess

import pytest

from conftest import AGENT_BIN, REPO

MANUAL = REPO / "packaging" / "agent.8"


def option_table():
    """(name, environment variable) of every option, from the agent's own option table."""
    source = (REPO / "src/agent/options.cpp").read_text()
    table = source[source.index("const Flag kOptions[]"):]
    table = table[:table.index("};")]
    rows = re.findall(r'\{"([a-z-]+)",\s*"([A-Z_]*)"', table)
    assert len(rows) >= 16, rows
    return rows


def usage():
    """name -> (help text, default) as `agent --help` prints them; the default "" when the usage
    text names none (an empty text, zero or false)."""
    result = subprocess.run([str(AGENT_BIN), "--help"], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0
    entries = re.findall(r"^  -([a-z-]+)(?: \w+)?\n    \t(.*)$", result.stderr, re.M)
    options = {}
    for name, text in entries:
        match = re.fullmatch(r"(.*?)(?: \(default (.*)\))?", text)
        options[name] = (match.group(1), (match.group(2) or "").strip('"'))
    return options


def manual_options():
    """name -> the text of its entry in the OPTIONS section, in the page's order, with the roff
    escapes for dashes undone."""
    page = MANUAL.read_text().replace("\\-", "-")
    section = page[page.index(".SH OPTIONS"):page.index(".SH ", page.index(".SH OPTIONS") + 1)]
    entries = {}
    for entry in section.split(".TP\n")[1:]:
        head, _, body = entry.partition("\n")
        names = re.findall(r"--([a-z-]+)", head)
        assert names, f"an entry without an option: {head!r}"
        entries[names[-1]] = body
    return entries


@pytest.mark.skipif(not AGENT_BIN.is_file(), reason=f"agent binary not found at {AGENT_BIN}")
def test_manual_page_matches_the_option_table():
    table = option_table()
    printed = usage()
    documented = manual_options()
    assert [name for name, _ in table] == list(printed), "option table and usage text differ"
    assert list(documented) == [name for name, _ in table] + ["help"]
    for name, variable in table:
        entry = documented[name]
        help_text, default = printed[name]
        assert f'Help: "{help_text}".' in entry.split("\n"), f"--{name}: help text"
        environment = f"Environment:\n.BR {variable} ." if variable else "Environment: none."
        assert environment in entry, f"--{name}: environment variable"
        documented_default = re.search(r"^Default: (.*)\.$", entry, re.M)
        assert documented_default, f"--{name}: no default"
        # The usage text names no empty, zero or false default; the page says which it is.
        assert documented_default.group(1) == (default or documented_default.group(1)), name
        if not default:
            assert documented_default.group(1) in ("empty", "0", "false"), name
    # The terse help texts get a sentence of their own.
    assert "The CA roots that the service's certificate must chain to" in documented["cert"]
    assert 'The service\'s "/manager" endpoint' in documented["url"]


def test_manual_page_renders_cleanly():
    if shutil.which("groff") is None:
        pytest.skip("groff not installed")
    result = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", str(MANUAL)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and not result.stderr, result.stderr
    page = MANUAL.read_text()
    for section in ("OPTIONS", "ENVIRONMENT", "LOGGING", '"STATUS API"', '"SETTINGS FILE"',
                    "FILES", "UPGRADING", "SIGNALS", '"EXIT STATUS"'):
        assert f".SH {section}\n" in page, section
