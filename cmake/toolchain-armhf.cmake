# Cross build for 32-bit ARM gateways (Debian armhf: ARMv7, hard-float ABI) with Debian's cross
# toolchain:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
# scripts/cross-setup.sh armhf installs the toolchain, qemu-user and the armhf libraries.
set(AGENT_CROSS_TRIPLET arm-linux-gnueabihf)
set(AGENT_CROSS_PROCESSOR arm)
set(AGENT_CROSS_QEMU qemu-arm)
set(AGENT_CROSS_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-cross.cmake)
