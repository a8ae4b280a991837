#!/usr/bin/env bash
# Cross-builds the agent and its unit tests for a gateway architecture, runs the unit tests under
# qemu-user, and prints the footprint of the device build of the agent:
#   scripts/cross-test.sh ARCH          (ARCH: armhf or arm64)
# Installs what is missing first (scripts/cross-setup.sh). Two build directories, with ccache
# when it is there:
#   build-ARCH-tests/  the unit tests and what they link, built for speed: lightly optimised
#                      (-O1), no debug information, no link-time optimisation;
#   build-ARCH/        the device build of the agent alone (MinSizeRel, link-time optimisation),
#                      whose stripped size and `size` are the footprint; scripts/package.sh
#                      packages this same build. CROSS_FOOTPRINT=0 leaves it out.
# $CROSS_BUILD_DIR replaces build-ARCH (the tests then build in $CROSS_BUILD_DIR-tests).
# Exits non-zero when a build or any test fails.
set -euo pipefail

ARCH=${1:-}
case "$ARCH" in
  armhf) TRIPLET=arm-linux-gnueabihf ;;
  arm64) TRIPLET=aarch64-linux-gnu ;;
  *)
    echo "usage: scripts/cross-test.sh armhf|arm64" >&2
    exit 2
    ;;
esac

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${JOBS:-2}
BUILD=${CROSS_BUILD_DIR:-$REPO/build-$ARCH}
TESTS_BUILD=$BUILD-tests
"$REPO/scripts/cross-setup.sh" "$ARCH"

options=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/toolchain-$ARCH.cmake")
command -v ccache >/dev/null && options+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

echo "== cross build of the unit tests for $ARCH ($TRIPLET)"
start=$SECONDS
cmake -S "$REPO" -B "$TESTS_BUILD" "${options[@]}" -DAGENT_TESTS=ON \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" >/dev/null
cmake --build "$TESTS_BUILD" -j"$JOBS"
echo "== built in $((SECONDS - start)) s"

echo "== unit tests under qemu-user ($ARCH)"
# Tests that need what qemu-user does not emulate skip themselves when they see this.
export AGENT_UNDER_EMULATION=1
# The loader's root for target programs that the tests start themselves (through binfmt_misc,
# where the build machine has it): the multiarch libraries of the build machine, as the
# toolchain file's emulator that runs the test binaries.
export QEMU_LD_PREFIX=/
start=$SECONDS
status=0
ctest --test-dir "$TESTS_BUILD" --output-on-failure -j"$JOBS" --timeout 300 || status=$?
echo "== tests ran in $((SECONDS - start)) s"

if [ "${CROSS_FOOTPRINT:-1}" = 0 ]; then
  exit $status
fi

echo "== device build of the agent for $ARCH"
start=$SECONDS
cmake -S "$REPO" -B "$BUILD" "${options[@]}" -DAGENT_TESTS=OFF -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target agent
echo "== built in $((SECONDS - start)) s"

agent="$BUILD/bin/agent"
stripped="$BUILD/agent.stripped"
"$TRIPLET-strip" -o "$stripped" "$agent"
bytes=$(stat -c %s "$stripped")
budget=$((3 * 1024 * 1024 / 2))
echo "== footprint of the agent on $ARCH"
awk -v b="$bytes" -v max="$budget" 'BEGIN {
  printf "stripped agent: %d bytes (%.2f MiB), budget 1.5 MiB: %s\n", b, b / 1048576, b <= max ? "within" : "OVER" }'
"$TRIPLET-size" "$stripped"
exit $status
