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
# 64-bit time: a gateway stays in service past January 2038, and a GPS receiver can report any
# date; with a 32-bit time_t those times overflow. glibc (2.34 and later) provides both ABIs and
# falls back to the older system calls on kernels without the 64-bit time ones.
# No time_t, timespec, timeval or struct stat crosses into a library that was built with the
# 32-bit types: OpenSSL, fmt, re2, Boost.System, GoogleTest and the exported functions of
# libstdc++ take none of them (their time handling is inline or takes std::chrono types). One
# exception to keep in mind: the timed waits of std::counting_semaphore (and the other C++20
# timed atomic waits) in libstdc++ 12 hand a timespec straight to the futex system call, which
# misreads a 64-bit one; the agent uses none of them.
string(APPEND CMAKE_CXX_FLAGS_INIT " -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
# GCC notes that the passing of some arguments changed in GCC 7.1; everything here is built by one
# compiler, so the note says nothing about this program.
string(APPEND CMAKE_CXX_FLAGS_INIT " -Wno-psabi")
