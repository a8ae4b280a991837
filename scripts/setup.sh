#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need, when some are missing.
# Needs root for the install; says what to install otherwise.
set -euo pipefail

PACKAGES=(
  cmake g++ make pkg-config git lld
  libboost1.81-dev libboost-system1.81-dev libfmt-dev nlohmann-json3-dev libssl-dev libre2-dev
  libavro-dev libjansson-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libarchive-dev zlib1g-dev
  openssl iproute2
  wget iputils-ping
  python3 python3-websockets python3-avro python3-pytest python3-pytest-xdist python3-seccomp
  procps
)

# The VPN bridge is not set up here: the VPN tests prepare it themselves, say so, and put back
# what they found (tests/e2e/test_vpn.py); the demo never touches it.

. "$(dirname "${BASH_SOURCE[0]}")/packages.sh"
ensure_packages "${PACKAGES[@]}"
