# Common part of the cross toolchain files (toolchain-armhf.cmake, toolchain-arm64.cmake): Debian's
# cross compiler for AGENT_CROSS_TRIPLET, and the libraries of the target architecture from the
# multiarch development packages (PACKAGE:armhf, PACKAGE:arm64; scripts/cross-setup.sh installs
# them). The including file sets AGENT_CROSS_TRIPLET, AGENT_CROSS_PROCESSOR and AGENT_CROSS_QEMU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${AGENT_CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${AGENT_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${AGENT_CROSS_TRIPLET}-g++)
# The cross binutils of the same triplet (the native ones may not read the target's objects,
# and link-time optimisation needs the gcc-ar/gcc-ranlib wrappers of the same compiler).
set(CMAKE_AR ${AGENT_CROSS_TRIPLET}-gcc-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${AGENT_CROSS_TRIPLET}-gcc-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${AGENT_CROSS_TRIPLET}-strip CACHE FILEPATH "")
set(CMAKE_OBJCOPY ${AGENT_CROSS_TRIPLET}-objcopy CACHE FILEPATH "")
set(CMAKE_CXX_COMPILER_AR ${AGENT_CROSS_TRIPLET}-gcc-ar CACHE FILEPATH "")
set(CMAKE_CXX_COMPILER_RANLIB ${AGENT_CROSS_TRIPLET}-gcc-ranlib CACHE FILEPATH "")

# Debian multiarch: the target's libraries and CMake package files live in /usr/lib/<triplet>,
# headers in /usr/include (shared) and /usr/include/<triplet>; the cross C library and the
# cross libstdc++ in /usr/<triplet>. Programs (code generators, tools run at build time) are
# the build machine's; every library, header and package comes from the target's places.
set(CMAKE_LIBRARY_ARCHITECTURE ${AGENT_CROSS_TRIPLET})
# Development packages that Debian does not let two architectures share (avro-c) are unpacked by
# scripts/cross-setup.sh under /var/lib/agent-cross/<Debian architecture>, searched first.
set(CMAKE_FIND_ROOT_PATH /var/lib/agent-cross/${AGENT_CROSS_DEB_ARCH} /usr/${AGENT_CROSS_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (pkg_check_modules) reads the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${AGENT_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Target programs (the unit tests, and gtest_discover_tests when it lists them) run under
# qemu-user. The loader's root is the build machine's own: the target's multiarch libraries
# (libc6:ARCH and every library package above) sit in /lib/<triplet> and /usr/lib/<triplet>
# there, all of one release. (The cross C library in /usr/<triplet> serves the linker only: its
# loader with the multiarch libc of another patch release hangs in the first pthread_create.)
set(CMAKE_CROSSCOMPILING_EMULATOR ${AGENT_CROSS_QEMU} -L /)

# The Debian architecture name, for packaging (CPack DEB).
set(AGENT_DEB_ARCH ${AGENT_CROSS_DEB_ARCH} CACHE STRING "Debian architecture of the build")
