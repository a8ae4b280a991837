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
  libboost1.81-dev libboost-system1.81-dev libfmt-dev libssl-dev libre2-dev libjansson-dev zlib1g-dev
  libgtest-dev libgmock-dev
  libarchive-dev zlib1g-dev
)
TARGET_ALL_PACKAGES=(nlohmann-json3-dev)
# Development packages that cannot be installed for two architectures at once (no "Multi-Arch:
# same"): for a foreign ARCH their package is unpacked, not installed, under CROSS_OVERLAY/ARCH,
# which the cross toolchain files search before the system's own places.
UNPACKED_PACKAGES=(libavro-dev)
CROSS_OVERLAY=/var/lib/agent-cross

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
if [ "$ARCH" = "$(dpkg --print-architecture)" ]; then
  wanted+=("${UNPACKED_PACKAGES[@]}")
  UNPACKED_PACKAGES=()
fi

# Foreign packages need their architecture known to dpkg first.
before_install() {
  if [ "$ARCH" != "$(dpkg --print-architecture)" ] && ! dpkg --print-foreign-architectures | grep -qx "$ARCH"; then
    echo "== adding the $ARCH architecture to dpkg"
    "${AS_ROOT[@]}" dpkg --add-architecture "$ARCH"
  fi
}
[ "$ARCH" = "$(dpkg --print-architecture)" ] || INSTALL_HINT="first: sudo dpkg --add-architecture $ARCH"
. "$(dirname "${BASH_SOURCE[0]}")/packages.sh"
ensure_packages "${wanted[@]}"

# The unpacked packages, each once per version.
for package in "${UNPACKED_PACKAGES[@]}"; do
  version=$(apt-cache policy "$package:$ARCH" | awk '/Candidate:/ {print $2}')
  stamp="$CROSS_OVERLAY/$ARCH/.$package-$version"
  [ -e "$stamp" ] && continue
  [ "$(id -u)" -eq 0 ] || { echo "cross-setup.sh: unpacking $package:$ARCH into $CROSS_OVERLAY needs root" >&2; exit 1; }
  echo "== unpacking $package:$ARCH $version into $CROSS_OVERLAY/$ARCH"
  work=$(mktemp -d)
  chmod 755 "$work"  # apt downloads as its own user
  (cd "$work" && apt-get download -qq "$package:$ARCH=$version")
  mkdir -p "$CROSS_OVERLAY/$ARCH"
  dpkg -x "$work"/*.deb "$CROSS_OVERLAY/$ARCH"
  rm -rf "$work"
  touch "$stamp"
done
