# The Debian packages, made by CPack from what `cmake --install` puts in place
# (`cpack -G DEB` in the build tree, or packaging/build-deb.sh), one binary
# package per install component, as a Debian source package makes several:
#   balo-console  ZARN, BaloMenu, VirtualSign and their desktop files
#   balo-gateway  zarnctl, zarnd, its unit, the guards' format and the system
#                 user: no Qt GUI library, so a headless site PC installs no
#                 desktop libraries
#   balo-board    zarnboard, its unit and the alert rules
#   balo-signs    the old single package, now empty and depending on the three,
#                 so that an upgrade from it brings them all
# Each folder names its component with balo_package() (cmake/InstallUnit.cmake),
# so a program that brings its own install() rules lands in its package without
# a change here. Included last from the top-level CMakeLists.txt, so that the
# project's version is known.

set(BALO_DEB_MAINTAINER "Balo sign tools maintainers <maintainers@users.noreply.c-seed-6916d7be.example>"
    CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME balo-signs)
set(CPACK_PACKAGE_VENDOR "Balo sign tools")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${BALO_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_COMPONENTS_ALL console gateway board signs)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries each package's programs link (Qt, with its TLS through
# OpenSSL, the C++ runtime) are found by dpkg-shlibdeps, per package; only
# what no binary links is named below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)

# Everything up to this version was the one package balo-signs: each new
# package takes over its files (Replaces) and cannot stand beside it (Breaks).
set(BALO_DEB_SPLIT_VERSION 1.1)
set(BALO_DEB_TAKES_OVER "balo-signs (<< ${BALO_DEB_SPLIT_VERSION})")

set(BALO_DEB_SUMMARY_TAIL "numeric LED price signs")

set(CPACK_DEBIAN_CONSOLE_PACKAGE_NAME balo-console)
set(CPACK_DEBIAN_CONSOLE_DESCRIPTION
    "desktop console for ${BALO_DEB_SUMMARY_TAIL}
Desktop programs that drive numeric LED display signs (price and rate boards)
over a serial line or through a Hayes modem that they dial:
 - ZARN, the sign console: six captioned value lines with format masks, sent
   to one sign at a time, with system data upload, format download, dimming
   and the sign's self test;
 - BaloMenu, the menu launcher of the family's programs;
 - VirtualSign, a stand-in sign on a pseudo-terminal, for trying the console
   without hardware.
Each comes with its man page; ZARN and BaloMenu are in the desktop menu.
zarnctl, for scripts and cron, is in balo-gateway.")
# The windows are laid out for Times New Roman and MS Sans Serif, whose metric
# twins are the Liberation fonts; the message boxes speak Traditional Chinese.
set(CPACK_DEBIAN_CONSOLE_PACKAGE_RECOMMENDS "fonts-liberation, fonts-noto-cjk")
set(CPACK_DEBIAN_CONSOLE_PACKAGE_SUGGESTS "balo-gateway")
set(CPACK_DEBIAN_CONSOLE_PACKAGE_REPLACES "${BALO_DEB_TAKES_OVER}")
set(CPACK_DEBIAN_CONSOLE_PACKAGE_BREAKS "${BALO_DEB_TAKES_OVER}")

set(CPACK_DEBIAN_GATEWAY_PACKAGE_NAME balo-gateway)
set(CPACK_DEBIAN_GATEWAY_DESCRIPTION
    "site gateway and command-line tool for ${BALO_DEB_SUMMARY_TAIL}
The programs of a site's PC, without a window and without desktop libraries:
 - zarnd, a gateway from an MQTT broker to the site's sign line, with a
   durable journal, schedules, price guards and price sets, run by the
   systemd unit zarnd@.service as the system user zarnd; zarnd --check
   checks a site's set-up;
 - zarnctl, the signs from scripts and cron: send values, fetch, dim,
   formats, price sets and the audit log.
With their man pages, the price guards' format balo-guards(5) and zarnctl's
bash completion.")
# The postinst makes the gateway's user with systemd-sysusers, as debhelper's
# dh_installsysusers would. zarnd trusts an mqtts:// broker by the system's CA
# certificates, and talks to a broker that may well run on another machine.
set(CPACK_DEBIAN_GATEWAY_PACKAGE_DEPENDS "systemd | systemd-standalone-sysusers | systemd-sysusers")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_SUGGESTS "mosquitto")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_REPLACES "${BALO_DEB_TAKES_OVER}")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_BREAKS "${BALO_DEB_TAKES_OVER}")

set(CPACK_DEBIAN_BOARD_PACKAGE_NAME balo-board)
set(CPACK_DEBIAN_BOARD_DESCRIPTION
    "head office's board for ${BALO_DEB_SUMMARY_TAIL}
zarnboard serves one web page for every sign a chain owns, from what the
sites' gateways publish on an MQTT broker: what each sign shows, which sites
are offline, what failed and what is scheduled, and prices changed on one
sign, a site or the whole chain. It runs as the systemd unit
zarnboard.service. The package also holds the Prometheus alert rules over
the gateways' and the board's metrics.")
set(CPACK_DEBIAN_BOARD_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_BOARD_PACKAGE_SUGGESTS "mosquitto, prometheus")
set(CPACK_DEBIAN_BOARD_PACKAGE_REPLACES "${BALO_DEB_TAKES_OVER}")
set(CPACK_DEBIAN_BOARD_PACKAGE_BREAKS "${BALO_DEB_TAKES_OVER}")

set(CPACK_DEBIAN_SIGNS_PACKAGE_NAME balo-signs)
set(CPACK_DEBIAN_SIGNS_DESCRIPTION
    "numeric LED price sign tools (transitional package)
This package brings balo-console, balo-gateway and balo-board, into which
the programs it held have moved. It can be removed once they are installed.")
set(CPACK_DEBIAN_SIGNS_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_SIGNS_PACKAGE_SECTION oldlibs)
set(CPACK_DEBIAN_SIGNS_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_SIGNS_PACKAGE_DEPENDS
    "balo-console (>= ${PROJECT_VERSION}), balo-gateway (>= ${PROJECT_VERSION}), balo-board (>= ${PROJECT_VERSION})")
# A package holds at least its doc folder; the transitional one nothing more.
# Not part of `cmake --install`.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/balo-signs
        COMPONENT signs EXCLUDE_FROM_ALL)

# The maintainer scripts of each package that has a unit: its system user
# (the gateway's), /etc/balo, and on purge the enable links its units left.
function(balo_deb_scripts component units sysusers)
  string(TOUPPER ${component} upper)
  set(BALO_DEB_PACKAGE ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(BALO_DEB_UNITS "${units}")
  set(BALO_DEB_SYSUSERS "${sysusers}")
  set(dir ${CMAKE_BINARY_DIR}/deb-scripts/${component})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/postinst.in ${dir}/postinst @ONLY)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/postrm.in ${dir}/postrm @ONLY)
  set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA ${dir}/postinst ${dir}/postrm PARENT_SCOPE)
endfunction()
balo_deb_scripts(gateway "zarnd@.service" zarnd.conf)
balo_deb_scripts(board "zarnboard.service" "")

# What Debian asks of a package beyond the installed files (the doc directory,
# compressed man pages, conffiles) is done on CPack's staging trees, so that it
# also covers the files of programs that install themselves.
set(CPACK_BALO_DEB_DIR ${CMAKE_CURRENT_LIST_DIR})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/finish-staging.cmake)

include(CPack)
