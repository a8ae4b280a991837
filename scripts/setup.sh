#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need, when some are missing.
# Needs root for the install; says what to install otherwise.
set -euo pipefail

PACKAGES=(
  cmake g++ make pkg-config git lld
  libboost1.81-dev libboost-system1.81-dev libfmt-dev nlohmann-json3-dev libssl-dev libre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl iproute2
  wget iputils-ping
  python3 python3-websockets python3-pytest python3-pytest-xdist python3-seccomp
  procps
)

# The VPN bridge and its command-line tool for the tunnel tests (root only): their own script
# installs them without ever letting the bridge start with its factory settings.
if [ "$(id -u)" -eq 0 ]; then
  "$(dirname "${BASH_SOURCE[0]}")/../tests/vpn/prepare-bridge.sh" ||
    echo "VPN bridge not prepared: its tests will be skipped" >&2
fi

. "$(dirname "${BASH_SOURCE[0]}")/packages.sh"
ensure_packages "${PACKAGES[@]}"
