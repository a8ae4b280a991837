# Cross build for 64-bit ARM gateways (Debian arm64) with Debian's cross toolchain:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
# scripts/cross-setup.sh arm64 installs the toolchain, qemu-user and the arm64 libraries.
set(AGENT_CROSS_TRIPLET aarch64-linux-gnu)
set(AGENT_CROSS_PROCESSOR aarch64)
set(AGENT_CROSS_QEMU qemu-aarch64)
set(AGENT_CROSS_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-cross.cmake)
