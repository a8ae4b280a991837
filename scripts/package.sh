#!/usr/bin/env bash
# Builds the Debian package of the agent for a gateway (or the build machine) and checks it with
# lintian:
#   scripts/package.sh ARCH          (ARCH: amd64, armhf or arm64)
# Installs what is missing first (scripts/cross-setup.sh). Builds only the agent, as a device
# build (MinSizeRel), in build-ARCH/ (or $PACKAGE_BUILD_DIR): the same directory as
# scripts/cross-test.sh, so a package after the cross tests costs only the packaging. Prints the
# path of the .deb last; exits non-zero when the build fails or lintian reports an error.
set -euo pipefail

ARCH=${1:-}
case "$ARCH" in
  amd64 | armhf | arm64) ;;
  *)
    echo "usage: scripts/package.sh amd64|armhf|arm64" >&2
    exit 2
    ;;
esac

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${JOBS:-2}
BUILD=${PACKAGE_BUILD_DIR:-$REPO/build-$ARCH}
"$REPO/scripts/cross-setup.sh" "$ARCH"

options=(-G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel)
command -v ccache >/dev/null && options+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
if [ "$ARCH" != "$(dpkg --print-architecture)" ]; then
  options+=(-DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/toolchain-$ARCH.cmake")
fi
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  options+=(-DAGENT_TESTS=OFF)  # a build directory of its own needs no tests
fi

# The build time stamped into the agent is the last commit's, so that two builds of one commit
# give the same binary (CMake takes SOURCE_DATE_EPOCH for its time stamps).
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$REPO" log -1 --format=%ct 2>/dev/null || date +%s)}
echo "== building the agent for $ARCH"
cmake -S "$REPO" -B "$BUILD" "${options[@]}" >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target agent agent_packaging_files

echo "== packaging"
rm -rf "$BUILD/deb"
# dpkg-shlibdeps (the package's library dependencies) looks at the target architecture's
# libraries with that architecture's objdump.
DEB_HOST_ARCH=$ARCH cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$BUILD/deb" >/dev/null
deb=$(ls "$BUILD"/deb/*.deb)
dpkg-deb --field "$deb"
dpkg-deb --contents "$deb"

echo "== lintian"
# Errors fail the package; warnings and notes are shown. A package that is not in Debian's
# archive needs no entry in its changelog that closes an ITP bug.
lintian --fail-on error --suppress-tags new-package-should-close-itp-bug "$deb"
echo "$deb"
