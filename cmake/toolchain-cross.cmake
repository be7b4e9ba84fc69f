# Cross build for a Debian ARM architecture on an amd64 Debian machine,
# against the sysroot that scripts/cross-sysroot makes, with the built
# programs run under qemu's user-mode emulation (tests, try_run checks):
#   armhf  ARMv7 with hardware floating point (Raspberry Pi 2 and later,
#          32-bit systems)
#   arm64  AArch64 (Raspberry Pi 3, 4 and 5 on the 64-bit system)
#
#   scripts/cross-sysroot arm64
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-cross.cmake \
#         -DQUAVID_CROSS_ARCH=arm64 -DQUAVID_SIM_BIN=$PWD/build/sim/pigpiod-sim
#
# QUAVID_CROSS_ARCH (or the environment's) names the architecture;
# QUAVID_CROSS_SYSROOT overrides the sysroot's place (default:
# build-ARCH-sysroot/ in the source tree). scripts/cross-arch holds the same
# names for the scripts.

if(NOT QUAVID_CROSS_ARCH AND DEFINED ENV{QUAVID_CROSS_ARCH})
  set(QUAVID_CROSS_ARCH "$ENV{QUAVID_CROSS_ARCH}")
endif()
if(QUAVID_CROSS_ARCH STREQUAL "armhf")
  set(CMAKE_SYSTEM_PROCESSOR armv7l)
  set(_quavid_triplet arm-linux-gnueabihf)
  set(_quavid_qemu qemu-arm-static qemu-arm)
elseif(QUAVID_CROSS_ARCH STREQUAL "arm64")
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(_quavid_triplet aarch64-linux-gnu)
  set(_quavid_qemu qemu-aarch64-static qemu-aarch64)
else()
  message(FATAL_ERROR "QUAVID_CROSS_ARCH is '${QUAVID_CROSS_ARCH}': set it to armhf or arm64")
endif()
set(QUAVID_CROSS_ARCH "${QUAVID_CROSS_ARCH}" CACHE STRING "The Debian architecture built for")
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${_quavid_triplet})

get_filename_component(_quavid_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(NOT QUAVID_CROSS_SYSROOT)
  if(DEFINED ENV{QUAVID_CROSS_SYSROOT})
    set(QUAVID_CROSS_SYSROOT "$ENV{QUAVID_CROSS_SYSROOT}")
  else()
    set(QUAVID_CROSS_SYSROOT "${_quavid_root}/build-${QUAVID_CROSS_ARCH}-sysroot")
  endif()
endif()
set(QUAVID_CROSS_SYSROOT "${QUAVID_CROSS_SYSROOT}" CACHE PATH
    "The ${QUAVID_CROSS_ARCH} sysroot (scripts/cross-sysroot)")
# try_compile projects read this file anew and see only what is passed on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUAVID_CROSS_ARCH QUAVID_CROSS_SYSROOT)
if(NOT EXISTS "${QUAVID_CROSS_SYSROOT}/etc/ld.so.cache")
  message(FATAL_ERROR "no ${QUAVID_CROSS_ARCH} sysroot in ${QUAVID_CROSS_SYSROOT}: "
                      "run scripts/cross-sysroot ${QUAVID_CROSS_ARCH} first")
endif()

set(CMAKE_C_COMPILER ${_quavid_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${_quavid_triplet}-g++)
set(CMAKE_SYSROOT "${QUAVID_CROSS_SYSROOT}")

# Libraries, headers and package configs from the sysroot only; programs
# (pkg-config, the compilers) from the host.
set(CMAKE_FIND_ROOT_PATH "${QUAVID_CROSS_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The host's pkg-config, reading the sysroot's .pc files and prefixing the
# paths it prints with the sysroot.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${QUAVID_CROSS_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${QUAVID_CROSS_SYSROOT}/usr/lib/${_quavid_triplet}/pkgconfig:${QUAVID_CROSS_SYSROOT}/usr/lib/pkgconfig:${QUAVID_CROSS_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# -L: the guest's absolute paths (its loader, libraries, /etc/ld.so.cache)
# are looked up in the sysroot first. The sysroot carries a loader cache of
# its own, so the guest never picks up a host library by its cache.
find_program(QUAVID_QEMU NAMES ${_quavid_qemu} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${QUAVID_QEMU};-L;${QUAVID_CROSS_SYSROOT}")
