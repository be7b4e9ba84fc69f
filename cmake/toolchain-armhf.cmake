# Cross build for Debian's armhf (ARMv7 with hardware floating point: the
# Raspberry Pi 2 and later) on an amd64 Debian machine, against the sysroot
# that scripts/armhf-sysroot makes, with the built programs run under qemu's
# user-mode emulation (tests, try_run checks).
#
#   scripts/armhf-sysroot
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake \
#         -DQUAVID_SIM_BIN=$PWD/build/sim/pigpiod-sim
#
# QUAVID_ARMHF_SYSROOT overrides the sysroot's place (default:
# build-armhf-sysroot/ in the source tree).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

get_filename_component(_quavid_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(NOT QUAVID_ARMHF_SYSROOT)
  if(DEFINED ENV{QUAVID_ARMHF_SYSROOT})
    set(QUAVID_ARMHF_SYSROOT "$ENV{QUAVID_ARMHF_SYSROOT}")
  else()
    set(QUAVID_ARMHF_SYSROOT "${_quavid_root}/build-armhf-sysroot")
  endif()
endif()
set(QUAVID_ARMHF_SYSROOT "${QUAVID_ARMHF_SYSROOT}" CACHE PATH "The armhf sysroot (scripts/armhf-sysroot)")
# try_compile projects read this file anew and see only what is passed on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUAVID_ARMHF_SYSROOT)
if(NOT EXISTS "${QUAVID_ARMHF_SYSROOT}/etc/ld.so.cache")
  message(FATAL_ERROR "no armhf sysroot in ${QUAVID_ARMHF_SYSROOT}: run scripts/armhf-sysroot first")
endif()

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_SYSROOT "${QUAVID_ARMHF_SYSROOT}")

# Libraries, headers and package configs from the sysroot only; programs
# (pkg-config, the compilers) from the host.
set(CMAKE_FIND_ROOT_PATH "${QUAVID_ARMHF_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The host's pkg-config, reading the sysroot's .pc files and prefixing the
# paths it prints with the sysroot.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${QUAVID_ARMHF_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${QUAVID_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig:${QUAVID_ARMHF_SYSROOT}/usr/lib/pkgconfig:${QUAVID_ARMHF_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# -L: the guest's absolute paths (its loader, libraries, /etc/ld.so.cache)
# are looked up in the sysroot first. The sysroot carries a loader cache of
# its own, so the guest never picks up a host library by its cache.
find_program(QUAVID_QEMU_ARM NAMES qemu-arm-static qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${QUAVID_QEMU_ARM};-L;${QUAVID_ARMHF_SYSROOT}")
