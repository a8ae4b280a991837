#!/usr/bin/env bash
# Checks that the device build is reproducible: two clean builds of the checked-out commit, in the
# same directory and with the same SOURCE_DATE_EPOCH, must give the same stripped agent.
#   scripts/repro-check.sh [ARCH]      (amd64, armhf or arm64; default: this machine's)
# Builds without ccache (a cached object would hide a difference) in build-repro-ARCH/, prints
# the two checksums, and exits non-zero when they differ.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ARCH=${1:-$(dpkg --print-architecture)}
JOBS=${JOBS:-2}
BUILD=$REPO/build-repro-$ARCH
"$REPO/scripts/cross-setup.sh" "$ARCH" >/dev/null

options=(-G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DAGENT_TESTS=OFF)
strip=strip
if [ "$ARCH" != "$(dpkg --print-architecture)" ]; then
  options+=(-DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/toolchain-$ARCH.cmake")
  strip=$(sed -n 's/^set(AGENT_CROSS_TRIPLET \([^ )]*\).*/\1/p' "$REPO/cmake/toolchain-$ARCH.cmake")-strip
fi
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$REPO" log -1 --format=%ct)}
export CCACHE_DISABLE=1

sums=()
for run in 1 2; do
  rm -rf "$BUILD"
  echo "== clean build $run of $(git -C "$REPO" rev-parse --short HEAD) for $ARCH (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"
  cmake -S "$REPO" -B "$BUILD" "${options[@]}" >/dev/null
  cmake --build "$BUILD" -j"$JOBS" --target agent >/dev/null
  "$strip" -o "$BUILD/agent.stripped" "$BUILD/bin/agent"
  sums+=("$(sha256sum "$BUILD/agent.stripped" | cut -d' ' -f1)")
  cp "$BUILD/agent.stripped" "$REPO/build-repro-$ARCH.$run"
  echo "stripped agent: $(stat -c %s "$BUILD/agent.stripped") bytes, sha256 ${sums[-1]}"
done
if [ "${sums[0]}" != "${sums[1]}" ]; then
  echo "NOT reproducible: the two stripped agents differ (kept as build-repro-$ARCH.1 and .2)" >&2
  exit 1
fi
rm -f "$REPO/build-repro-$ARCH.1" "$REPO/build-repro-$ARCH.2"
echo "reproducible: both builds give the same stripped agent"
