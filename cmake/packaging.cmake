# Installation layout of QUAVID's data files and the Debian package (CPack).
#
#   cmake -S . -B build-deb -DCMAKE_INSTALL_PREFIX=/usr -DQUAVID_TESTS=OFF -DQUAVID_BENCH=OFF
#   cmake --build build-deb && (cd build-deb && cpack -G DEB)
#
# installs, besides the three programs (their own install rules, in app/ and
# tools/ and sim/):
#   /etc/quavid/dht22.ini                 the service's settings (a conffile,
#                                         0640 root:quavid: it holds a password)
#   /usr/share/quavid/schema.sql          the readings table
#   /usr/share/man/man1/QUAVID.1.gz, pigpiod-sim.1.gz, quavid-plot.1.gz
#   /lib/systemd/system/quavid.service    QUAVID --gpio-chip auto -i 60 as the user quavid
#   /lib/systemd/system/quavid@.service   one QUAVID per sensor, in /etc/quavid/NAME
#   /usr/share/doc/quavid/                copyright, changelog
# The package is built for /usr only; for another prefix, cmake --install
# puts the settings under its etc/ and the unit under its lib/systemd/system.
# The Debian hardening flags come from dpkg-buildflags (scripts/package-test).

include(GNUInstallDirs)

set(QUAVID_DEB_MAINTAINER "QUAVID maintainers <maintainers@quavid.example>"
    CACHE STRING "The Debian package's Maintainer field")
set(QUAVID_DEB_RELEASE 1 CACHE STRING "The Debian revision of the package")

# The full paths, for the unit and the man page; the install destinations
# are relative to the prefix where they can be, so that cmake --install
# --prefix moves them along. Debian keeps the settings in /etc and, in
# Debian 12, packaged units in /lib/systemd/system.
set(QUAVID_BIN_DIR "${CMAKE_INSTALL_FULL_BINDIR}")
set(QUAVID_CONF_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/quavid")
set(QUAVID_DATA_DIR "${CMAKE_INSTALL_FULL_DATADIR}/quavid")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(QUAVID_UNIT_DIR "/lib/systemd/system")
  set(_quavid_conf_dest "${QUAVID_CONF_DIR}")
  set(_quavid_unit_dest "${QUAVID_UNIT_DIR}")
else()
  set(QUAVID_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  set(_quavid_conf_dest "${CMAKE_INSTALL_SYSCONFDIR}/quavid")
  set(_quavid_unit_dest "lib/systemd/system")
endif()

set(QUAVID_DEB_VERSION "${PROJECT_VERSION}-${QUAVID_DEB_RELEASE}")
# Under SOURCE_DATE_EPOCH, equal sources give an equal package.
string(TIMESTAMP QUAVID_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

set(_quavid_dist "${PROJECT_SOURCE_DIR}/dist")
set(_quavid_out "${PROJECT_BINARY_DIR}/dist")

configure_file(${_quavid_dist}/quavid.service.in ${_quavid_out}/quavid.service @ONLY)
configure_file(${_quavid_dist}/quavid@.service.in ${_quavid_out}/quavid@.service @ONLY)

# Debian wants man pages and changelogs compressed with gzip -9n (no name,
# no time stamp: the same text gives the same bytes).
set(_quavid_gzipped)
foreach(_page QUAVID.1 pigpiod-sim.1 quavid-plot.1 changelog)
  configure_file(${_quavid_dist}/${_page}.in ${_quavid_out}/${_page} @ONLY)
  add_custom_command(
    OUTPUT ${_quavid_out}/${_page}.gz
    COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh ${_quavid_out}/${_page} ${_quavid_out}/${_page}.gz
    DEPENDS ${_quavid_out}/${_page}
    VERBATIM)
  list(APPEND _quavid_gzipped ${_quavid_out}/${_page}.gz)
endforeach()
add_custom_target(quavid_dist ALL DEPENDS ${_quavid_gzipped})

install(FILES ${_quavid_out}/QUAVID.1.gz ${_quavid_out}/pigpiod-sim.1.gz ${_quavid_out}/quavid-plot.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_quavid_dist}/schema.sql DESTINATION ${CMAKE_INSTALL_DATADIR}/quavid)
install(FILES ${_quavid_out}/quavid.service ${_quavid_out}/quavid@.service
        DESTINATION ${_quavid_unit_dest})
install(FILES ${_quavid_dist}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quavid)
install(FILES ${_quavid_out}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quavid
        RENAME changelog.Debian.gz)
# A stripped install (cpack, cmake --install --strip) also drops the
# compilers' version strings and notes, as Debian's own packages do. Runs
# after the programs' install rules, which come from the subdirectories
# added before this file.
if(CMAKE_STRIP)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(_program QUAVID pigpiod-sim quavid-plot)
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/\${_program}\"
                        RESULT_VARIABLE _status)
        if(NOT _status EQUAL 0)
          message(FATAL_ERROR \"cannot strip \${_program}\")
        endif()
      endforeach()
    endif()")
endif()

# The password inside: not readable by other users. Group-readable rather
# than 0600 so that the service's own user (the group, set by the package's
# postinst) can read but not rewrite it, while root edits it.
install(FILES ${_quavid_dist}/dht22.ini.example DESTINATION ${_quavid_conf_dest}
        RENAME dht22.ini
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)

# The package's architecture is the compiler's target's, in Debian's names:
# a cross build with cmake/toolchain-cross.cmake gives armhf or arm64.
function(quavid_deb_architecture out)
  set(_arch "")
  if(NOT CMAKE_CROSSCOMPILING)
    find_program(QUAVID_DPKG dpkg)
    if(QUAVID_DPKG)
      execute_process(COMMAND ${QUAVID_DPKG} --print-architecture
                      OUTPUT_VARIABLE _arch OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE _status ERROR_QUIET)
      if(NOT _status EQUAL 0)
        set(_arch "")
      endif()
    endif()
  endif()
  if(NOT _arch)
    string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _cpu)
    if(_cpu MATCHES "^(x86_64|amd64)$")
      set(_arch amd64)
    elseif(_cpu MATCHES "^i[3-6]86$")
      set(_arch i386)
    elseif(_cpu MATCHES "^(aarch64|arm64)$")
      set(_arch arm64)
    elseif(_cpu MATCHES "^arm")
      # ARM with soft floating point is Debian's armel; every toolchain for
      # a Raspberry Pi 2 or later targets arm-linux-gnueabihf.
      if("${CMAKE_LIBRARY_ARCHITECTURE}${CMAKE_CXX_COMPILER}" MATCHES "gnueabihf"
         OR NOT "${CMAKE_LIBRARY_ARCHITECTURE}${CMAKE_CXX_COMPILER}" MATCHES "gnueabi")
        set(_arch armhf)
      else()
        set(_arch armel)
      endif()
    else()
      message(WARNING "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}; "
                      "set QUAVID_DEB_ARCH")
      set(_arch "${_cpu}")
    endif()
  endif()
  set(${out} "${_arch}" PARENT_SCOPE)
endfunction()
quavid_deb_architecture(_quavid_detected_arch)
set(QUAVID_DEB_ARCH "${_quavid_detected_arch}" CACHE STRING
    "The Debian architecture of the package (default: the compiler's target)")

# The runtime libraries, as dpkg-shlibdeps finds them for Debian 12's builds
# of them. A fixed list, because dpkg-shlibdeps needs the target's libraries
# installed, which a cross build does not have (scripts/package-test checks
# the list against dpkg-shlibdeps on this machine, scripts/cross-test the
# C library's and libgcc's versions for armhf and arm64). 32-bit ARM's
# unwinder entry points are newer in libgcc than the other architectures'
# ones, AArch64's included.
if(QUAVID_DEB_ARCH MATCHES "^arm(hf|el)$")
  set(_quavid_libgcc_min 3.5)
else()
  set(_quavid_libgcc_min 3.0)
endif()
set(QUAVID_DEB_DEPENDS
    "libc6 (>= 2.34), libgcc-s1 (>= ${_quavid_libgcc_min}), libstdc++6 (>= 12), libglib2.0-0 (>= 2.26.0), libmariadb3 (>= 3.0.0), libmosquitto1 (>= 2.0), libsqlite3-0 (>= 3.20.0), libsystemd0, adduser")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quavid)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${QUAVID_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "temperature and humidity logger for DHT11/DHT22 sensors")
set(CPACK_PACKAGE_DESCRIPTION
    "QUAVID reads a DHT11 or DHT22 (AM2302) sensor on a GPIO pin through the
kernel's GPIO character device (every Raspberry Pi, the 5 included, and other
Linux boards, with no daemon) or through the pigpio GPIO daemon, once or every
N seconds, prints each reading and stores each good one as a row in a MySQL or
MariaDB table, and can publish each to an MQTT broker, where Home Assistant
finds the sensor by itself. The database, the broker, and the daemon where one
is used, may run on other hosts.

The package holds the program, a systemd service that logs a reading a
minute through the board's GPIO chip and a template service for one logger
per sensor, the settings file it reads, the table's schema, quavid-plot,
which draws the stored readings with gnuplot as a PNG or SVG chart, and
pigpiod-sim, a simulated GPIO daemon with a scriptable sensor for trying
QUAVID without the hardware.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE "${QUAVID_DEB_RELEASE}")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${QUAVID_DEB_ARCH}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${QUAVID_DEB_DEPENDS}")
# quavid-plot runs gnuplot; the logger does without it. The daemon path
# loads the pigpio client library when it is asked for, and the chip path,
# which the services use, needs none: Recommends, so that apt brings it where
# the distribution has it (the daemon path, and trying QUAVID with the
# packaged pigpiod-sim, then work at once), and installs the package without
# it where it has none (Raspberry Pi OS 13). gpiod's gpioinfo finds a
# sensor's line.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnuplot-nox | gnuplot, libpigpiod-if2-1")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gpiod, pigpiod, default-mysql-server | virtual-mysql-server")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_quavid_dist}/deb/conffiles ${_quavid_dist}/deb/postinst ${_quavid_dist}/deb/prerm
    ${_quavid_dist}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The maintainer scripts and the conffiles list name /etc/quavid and the
# unit /usr/bin: a package for another prefix would not work.
set(CPACK_QUAVID_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/quavid-cpack-check.cmake")
file(WRITE ${CPACK_PROJECT_CONFIG_FILE} [=[
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_QUAVID_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "the quavid package needs a build configured with "
                      "-DCMAKE_INSTALL_PREFIX=/usr, not ${CPACK_QUAVID_INSTALL_PREFIX}")
endif()
]=])

include(CPack)
