#!/usr/bin/env bash
# Installs what cross-building the agent for a gateway needs, when some of it is missing:
#   scripts/cross-setup.sh ARCH        (ARCH: armhf or arm64)
# Debian's cross toolchain for ARCH, qemu-user to run the target's programs, the packaging tools,
# and the ARCH (multiarch) development packages of every library the agent and its tests link.
# Needs root for the install; says what to install otherwise.
set -euo pipefail

ARCH=${1:?usage: cross-setup.sh armhf|arm64|amd64}

# The libraries the agent and its unit tests link, as development packages. When a component
# gains a dependency, add its -dev package here (and to scripts/setup.sh for the native build):
# it is installed for the target architecture as PACKAGE:ARCH. Architecture-independent packages
# (header-only, "Architecture: all") go to TARGET_ALL_PACKAGES instead.
TARGET_PACKAGES=(
  libboost1.81-dev libboost-system1.81-dev libfmt-dev libssl-dev libre2-dev
  libgtest-dev libgmock-dev
)
TARGET_ALL_PACKAGES=(nlohmann-json3-dev)

# Tools of the build machine.
HOST_PACKAGES=(cmake ninja-build ccache pkg-config file dpkg-dev fakeroot lintian)

case "$ARCH" in
  armhf | arm64)
    HOST_PACKAGES+=("crossbuild-essential-$ARCH" qemu-user)
    ;;
  amd64)
    ARCH=$(dpkg --print-architecture)
    HOST_PACKAGES+=(g++)
    ;;
  *)
    echo "cross-setup.sh: unknown architecture $ARCH (armhf, arm64 or amd64)" >&2
    exit 2
    ;;
esac

wanted=("${HOST_PACKAGES[@]}" "${TARGET_ALL_PACKAGES[@]}")
for package in "${TARGET_PACKAGES[@]}"; do wanted+=("$package:$ARCH"); done

missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages: ${missing[*]}" >&2
  [ "$ARCH" = "$(dpkg --print-architecture)" ] || echo "first: sudo dpkg --add-architecture $ARCH" >&2
  echo "install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
if [ "$ARCH" != "$(dpkg --print-architecture)" ] && ! dpkg --print-foreign-architectures | grep -qx "$ARCH"; then
  echo "== adding the $ARCH architecture to dpkg"
  dpkg --add-architecture "$ARCH"
fi
echo "== installing ${missing[*]}"
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
