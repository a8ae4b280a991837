# Cross build for 32-bit ARM gateways (Debian armhf: ARMv7, hard-float ABI) with Debian's cross
# toolchain:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
# scripts/cross-setup.sh armhf installs the toolchain, qemu-user and the armhf libraries.
set(AGENT_CROSS_TRIPLET arm-linux-gnueabihf)
set(AGENT_CROSS_PROCESSOR arm)
set(AGENT_CROSS_QEMU qemu-arm)
set(AGENT_CROSS_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-cross.cmake)
# 64-bit file offsets and inode numbers: without them readdir fails (EOVERFLOW) on file systems
# with large inode numbers, and directory listings (/proc, the firmware directory) come out empty.
string(APPEND CMAKE_CXX_FLAGS_INIT " -D_FILE_OFFSET_BITS=64")
