# The Debian package balo-signs, made by CPack from what `cmake --install` puts
# in place (`cpack -G DEB` in the build tree, or packaging/build-deb.sh). Every
# program that brings its own install() rules lands in the package without a
# change here. Included last from the top-level CMakeLists.txt, so that the
# project's version is known.

set(BALO_DEB_MAINTAINER "Balo sign tools maintainers <maintainers@users.noreply.c-seed-6916d7be.example>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME balo-signs)
set(CPACK_PACKAGE_VENDOR "Balo sign tools")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${BALO_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "console and tools for numeric LED price signs")
set(CPACK_PACKAGE_DESCRIPTION
    "Desktop programs that drive numeric LED display signs (price and rate boards)
over a serial line or through a Hayes modem that they dial:
 - ZARN, the sign console: six captioned value lines with format masks, sent
   to one sign at a time, with system data upload, format download, dimming
   and the sign's self test;
 - BaloMenu, the menu launcher of the family's programs;
 - VirtualSign, a stand-in sign on a pseudo-terminal, for trying the console
   without hardware;
 - zarnd, a gateway from an MQTT broker to a site's sign line, run by the
   systemd unit zarnd@.service as the system user zarnd.
Each comes with its man page; ZARN and BaloMenu are in the desktop menu.")

set(CPACK_DEBIAN_PACKAGE_NAME balo-signs)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries the programs link (Qt, with its TLS through OpenSSL, the C++ runtime)
# are found by dpkg-shlibdeps; only what no binary links is named here: the
# postinst makes the gateway's user with systemd-sysusers, as debhelper's
# dh_installsysusers would.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd | systemd-standalone-sysusers | systemd-sysusers")
# The gateway's user and /etc/balo (postinst); /etc/balo removed on purge
# when empty (postrm).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/postrm)
# The windows are laid out for Times New Roman and MS Sans Serif, whose metric
# twins are the Liberation fonts; the message boxes speak Traditional Chinese.
# zarnd trusts an mqtts:// broker by the system's CA certificates.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-liberation, fonts-noto-cjk, ca-certificates")
# zarnd talks to an MQTT broker, which may well run on another machine.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mosquitto")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)

# What Debian asks of a package beyond the installed files (the doc directory,
# compressed man pages, conffiles) is done on CPack's staging tree, so that it
# also covers the files of programs that install themselves.
set(CPACK_BALO_DEB_DIR ${CMAKE_CURRENT_LIST_DIR})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/finish-staging.cmake)

include(CPack)
