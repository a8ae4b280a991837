"""The Debian package of the agent: its contents (the init script, unit and template the same as
the repository's, which test_init_script.py tests without a package), its defaults file against
the agent's options, the unpacked agent, lintian, and (as root) the package's whole life cycle
on this machine: install, start, an unattended upgrade over edited settings, remove, install
again, purge.

Environment:
  AGENT_DEB           a prebuilt package to test (for example from `scripts/package.sh amd64`)
  AGENT_TEST_PACKAGE  set to 1 to build the package with that script (a device build: a few
                      minutes); with neither set the tests are skipped, so that the whole test
                      run stays short
"""

import os
import pathlib
import re
import shutil
import subprocess
import time

import pytest

from conftest import OPTION_VARIABLES, REPO, SERIAL, STORE, wait_until
from test_init_script import alive
from test_manual import option_table

pytestmark = [
    pytest.mark.skipif(shutil.which("dpkg-deb") is None, reason="dpkg-deb not installed"),
    pytest.mark.skipif(not os.environ.get("AGENT_DEB") and os.environ.get("AGENT_TEST_PACKAGE") != "1",
                       reason="packaging tests: set AGENT_TEST_PACKAGE=1 (builds the .deb) or AGENT_DEB"),
]

INIT_SCRIPT = "etc/init.d/S78-agent"
DEFAULTS = "etc/default/agent"                         # made by postinst from the template
TEMPLATE = "usr/share/telvarix-agent/agent.default"
STATE_DIR = "var/lib/agent"
UNIT = "lib/systemd/system/agent.service"
MANUAL = "usr/share/man/man8/agent.8.gz"
DAEMON = "usr/sbin/agent"


@pytest.fixture(scope="module")
def deb():
    given = os.environ.get("AGENT_DEB")
    if given:
        path = pathlib.Path(given)
        assert path.is_file(), f"AGENT_DEB={given}: no such file"
        return path
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()
    result = subprocess.run([str(REPO / "scripts/package.sh"), arch], capture_output=True,
                            text=True, timeout=3600)
    assert result.returncode == 0, f"package.sh {arch} failed:\n{result.stdout[-4000:]}\n{result.stderr[-4000:]}"
    return pathlib.Path(result.stdout.strip().splitlines()[-1])


@pytest.fixture
def root(deb, sim_root):
    """The package unpacked over a copy of the simulated device tree, with the defaults file
    made from the template as postinst makes it."""
    subprocess.run(["dpkg-deb", "-x", str(deb), str(sim_root)], check=True)
    (sim_root / DEFAULTS).parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(sim_root / TEMPLATE, sim_root / DEFAULTS)
    return sim_root


def test_package_contents(deb):
    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True,
                             check=True).stdout
    files = {line.split()[5].lstrip(".").rstrip("/"): line.split()[0] for line in listing.splitlines()}
    for path in (DAEMON, UNIT, INIT_SCRIPT, TEMPLATE, MANUAL):
        assert "/" + path in files, f"/{path} missing from the package:\n{listing}"
    assert files["/" + DAEMON] == "-rwxr-xr-x" and files["/" + INIT_SCRIPT] == "-rwxr-xr-x"
    # The state directory, and the settings file's directory that only root enters.
    assert files["/" + STATE_DIR] == "drwxr-xr-x"
    assert files["/etc/agent"] == "drwx------"
    # The integrator's settings are no conffile (postinst makes them once): no upgrade asks.
    assert "/" + DEFAULTS not in files
    conffiles = subprocess.run(["dpkg-deb", "-I", str(deb), "conffiles"], capture_output=True,
                               text=True, check=True).stdout.split()
    assert conffiles == ["/" + INIT_SCRIPT]


def test_manual_page_and_defaults_name_every_option(root):
    # The page itself is checked against the option table by test_manual.py.
    manual = subprocess.run(["zcat", str(root / MANUAL)], capture_output=True, text=True,
                            check=True).stdout
    assert manual == (REPO / "packaging/agent.8").read_text()
    defaults = (root / DEFAULTS).read_text()
    assigned = dict(re.findall(r"^([A-Z_]+)=(.*)$", defaults, re.M))
    for name, variable in option_table():
        if variable:
            assert f"--{name}" in defaults, f"--{name} not documented in the defaults file"
            assert variable in assigned, f"{variable} not set in the defaults file"


def test_defaults_file_gives_the_built_in_defaults(root, tmp_path):
    """The agent reads the shipped defaults file as its options, through the same variables."""
    assigned = dict(re.findall(r"^([A-Z_]+)=(.*)$", (root / DEFAULTS).read_text(), re.M))
    env = {k: v for k, v in os.environ.items() if k not in OPTION_VARIABLES}
    env.update({k: v for k, v in assigned.items() if not k.startswith("DAEMON_")},
               AGENT_SYSROOT=str(root), INI_FILE=str(tmp_path / "agent.ini"), LOG_STDOUT="true")
    result = subprocess.run([str(root / DAEMON)], env=env, capture_output=True, text=True, timeout=30)
    # The three required settings are empty in the shipped file.
    assert result.returncode == 0
    assert "Missing required parameters [--cert, --db, --url]" in result.stdout


def test_unpacked_agent_version(root):
    result = subprocess.run([str(root / DAEMON), "--version"], capture_output=True, text=True,
                            timeout=30)
    assert result.returncode == 0
    assert result.stdout.startswith("Version: 1.10.30\nBuildId: ")


def test_unit_file_verifies(root, tmp_path):
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze not installed")
    # The unit as installed, with the unpacked agent in place of /usr/sbin/agent (which the
    # check requires to exist); the rest of the system's units as the machine has them.
    unit = tmp_path / "agent.service"
    unit.write_text((root / UNIT).read_text().replace("/" + DAEMON, str(root / DAEMON)))
    result = subprocess.run(["systemd-analyze", "verify", "--man=no", str(unit)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and not result.stderr.strip(), result.stdout + result.stderr
    assert os.readlink(root / "lib/systemd/system/S78-agent.service") == "agent.service"


def test_packaged_files_are_the_repositorys(root):
    """The init script, the unit and the template as tested from the repository
    (test_init_script.py)."""
    for packaged, source in ((INIT_SCRIPT, "S78-agent"), (UNIT, "agent.service"),
                             (TEMPLATE, "agent.default")):
        assert (root / packaged).read_bytes() == (REPO / "packaging" / source).read_bytes(), packaged


def test_lintian_is_clean(deb):
    if shutil.which("lintian") is None:
        pytest.skip("lintian not installed")
    result = subprocess.run(["lintian", "--fail-on", "error,warning", "--suppress-tags",
                             "new-package-should-close-itp-bug", str(deb)],
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0 and not result.stdout.strip(), result.stdout + result.stderr


# ---- the life cycle on this machine (root) -------------------------------------------------

PACKAGE = "telvarix-agent"
NONINTERACTIVE = {"DEBIAN_FRONTEND": "noninteractive"}


def dpkg(*args, timeout=300):
    """Runs dpkg as an unattended upgrade does: no terminal, nothing to answer a question."""
    env = {k: v for k, v in os.environ.items() if k not in OPTION_VARIABLES and k != "AGENT_SYSROOT"}
    env.update(NONINTERACTIVE)
    result = subprocess.run(["dpkg", *args], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                            text=True, timeout=timeout)
    assert result.returncode == 0, f"dpkg {' '.join(args)}:\n{result.stdout}{result.stderr}"
    return result.stdout + result.stderr


def machine_init_script(action):
    env = {k: v for k, v in os.environ.items() if k not in OPTION_VARIABLES and k != "AGENT_SYSROOT"}
    return subprocess.run(["/etc/init.d/S78-agent", action], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60)


def package_status():
    result = subprocess.run(["dpkg-query", "-W", "-f", "${Status} ${Version}", PACKAGE],
                            capture_output=True, text=True)
    return result.stdout if result.returncode == 0 else "not known"


def next_version(deb, tmp_path):
    """The same package as a later version whose defaults template changed: what an upgrade
    brings."""
    tree = tmp_path / "next"
    subprocess.run(["dpkg-deb", "-R", str(deb), str(tree)], check=True)
    control = tree / "DEBIAN/control"
    version = re.search(r"^Version: (.*)$", control.read_text(), re.M).group(1)
    control.write_text(control.read_text().replace(f"Version: {version}", f"Version: {version}+next"))
    template = tree / TEMPLATE
    template.write_text(template.read_text() + "\n# A setting of the next version.\nNEXT_SETTING=1\n")
    built = tmp_path / "next.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", str(tree), str(built)], check=True,
                   capture_output=True)
    return built, f"{version}+next"


def left_behind():
    """What of the package and its registrations is on the machine."""
    patterns = ["/usr/sbin/agent", "/lib/systemd/system/agent.service",
                "/lib/systemd/system/S78-agent.service", "/etc/init.d/S78-agent",
                "/etc/default/agent*", "/etc/agent", "/var/lib/agent", "/var/log/agent.out*",
                "/var/run/agent.pid", "/usr/share/telvarix-agent", "/usr/share/doc/telvarix-agent",
                "/usr/share/man/man8/agent.8.gz", "/etc/rc?.d/[SK][0-9][0-9]S78-agent",
                "/etc/systemd/system/agent.service", "/etc/systemd/system/*/agent.service",
                "/var/lib/systemd/deb-systemd-helper-enabled/**/agent.service*",
                "/var/lib/systemd/deb-systemd-helper-enabled/agent.service.dsh-also",
                "/var/lib/systemd/deb-systemd-helper-masked/agent.service"]
    return sorted({str(p) for pattern in patterns for p in pathlib.Path("/").glob(pattern.lstrip("/"))})


def enabled_not_masked():
    unit_link = pathlib.Path("/etc/systemd/system/multi-user.target.wants/agent.service")
    assert unit_link.is_symlink() and os.readlink(unit_link) == "/lib/systemd/system/agent.service"
    assert not pathlib.Path("/etc/systemd/system/agent.service").is_symlink(), "unit masked"
    # deb-systemd-helper answers maintainer scripts only.
    helper = subprocess.run(["deb-systemd-helper", "--quiet", "is-enabled", "agent.service"],
                            env=dict(os.environ, DPKG_MAINTSCRIPT_PACKAGE=PACKAGE))
    assert helper.returncode == 0, "deb-systemd-helper: not enabled"
    assert list(pathlib.Path("/etc").glob("rc2.d/S[0-9][0-9]S78-agent")), "no start link in runlevel 2"
    assert os.access("/etc/init.d/S78-agent", os.X_OK)


def running_agent():
    """The pid of the agent that the machine's init script started, or None."""
    try:
        pid = int(pathlib.Path("/var/run/agent.pid").read_text())
    except (OSError, ValueError):
        return None
    return pid if alive(pid) else None


@pytest.mark.skipif(os.geteuid() != 0, reason="the package's life cycle installs on this machine: root only")
def test_package_life_cycle(deb, tmp_path, sim_root, service, certs):
    """Install, start, an unattended upgrade over edited settings, remove, install again, purge.
    This machine runs no systemd: the unit's registrations are checked through deb-systemd-helper's
    state and the init script is what starts the agent."""
    if package_status() != "not known" or left_behind():
        pytest.skip(f"{PACKAGE} is or was installed here ({package_status()}; {left_behind()}): "
                    "the life-cycle test needs a machine without it")
    began = time.monotonic()
    try:
        dpkg("-i", str(deb))
        assert package_status().startswith("install ok installed")
        defaults = pathlib.Path("/" + DEFAULTS)
        assert defaults.read_text() == pathlib.Path("/" + TEMPLATE).read_text()
        assert pathlib.Path("/" + STATE_DIR).is_dir()
        enabled_not_masked()

        # The integrator's settings: the agent against the test service, in simulation mode.
        settings = dict(AGENT_SYSROOT=sim_root, AGENT_DB=sim_root / STORE, AGENT_SERVER_URL=service.url,
                        AGENT_TLS_CERT=certs.ca, SERIAL_NUMBER=SERIAL,
                        API=f"unix://{tmp_path}/agent.sock", INI_FILE=tmp_path / "agent.ini",
                        AGENT_NO_TUNNEL="true", LOG_STDOUT="true", WS_TIMEOUT=60,
                        DAEMON_OUTPUT=tmp_path / "agent.out")
        text = defaults.read_text()
        for name, value in settings.items():
            text, count = re.subn(rf"^{name}=.*$", f"{name}={value}", text, flags=re.M)
            if not count:
                text += f"{name}={value}\n"
        defaults.write_text(text)
        edited = defaults.read_text()

        started = machine_init_script("start")
        assert started.returncode == 0 and "OK" in started.stdout, started.stdout + started.stderr
        service.wait_registration(timeout=30)
        pid = running_agent()
        assert pid and os.readlink(f"/proc/{pid}/exe") == "/usr/sbin/agent"
        assert os.readlink(f"/proc/{pid}/cwd") == "/" + STATE_DIR

        # An unattended upgrade to a version whose template changed: no question, settings kept.
        upgrade, version = next_version(deb, tmp_path)
        output = dpkg("-i", str(upgrade))
        assert "Configuration file" not in output and "conffile" not in output.lower(), output
        assert package_status() == f"install ok installed {version}"
        assert defaults.read_text() == edited
        assert "NEXT_SETTING" in pathlib.Path("/" + TEMPLATE).read_text()
        enabled_not_masked()
        mark = len(service.registrations())
        restarted = machine_init_script("restart")
        assert restarted.returncode == 0, restarted.stdout + restarted.stderr
        wait_until(lambda: len(service.registrations()) > mark, timeout=30, what="registration after the upgrade")

        # Remove: the settings stay and the kept init script starts nothing; the unit is not
        # masked. (This machine's policy-rc.d refuses invoke-rc.d's stop: the test stops the
        # agent.)
        assert machine_init_script("stop").returncode == 0
        dpkg("-r", PACKAGE)
        assert package_status().startswith("deinstall ok config-files")
        assert not pathlib.Path("/usr/sbin/agent").exists()
        assert defaults.read_text() == edited
        assert not os.access("/etc/init.d/S78-agent", os.X_OK)
        assert not pathlib.Path("/etc/systemd/system/agent.service").is_symlink()

        # Install again: enabled and not masked, the settings still the integrator's; also over
        # the mask that earlier versions left at removal.
        subprocess.run(["deb-systemd-helper", "mask", "agent.service"], check=True, capture_output=True,
                       env=dict(os.environ, DPKG_MAINTSCRIPT_PACKAGE=PACKAGE))
        assert os.readlink("/etc/systemd/system/agent.service") == "/dev/null"
        dpkg("-i", str(upgrade))
        enabled_not_masked()
        assert defaults.read_text() == edited
        again = machine_init_script("start")
        assert again.returncode == 0 and "OK" in again.stdout, again.stdout + again.stderr
        assert machine_init_script("stop").returncode == 0

        # Purge: nothing left.
        dpkg("-P", PACKAGE)
        assert package_status() == "not known" or package_status().startswith("unknown ok not-installed")
        assert left_behind() == []
    finally:
        if running_agent():
            os.kill(running_agent(), 15)
        if package_status() != "not known":
            subprocess.run(["dpkg", "-P", PACKAGE], env=dict(os.environ, **NONINTERACTIVE),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        print(f"\npackage life cycle: {time.monotonic() - began:.0f} s")
