# A systemd unit names its program by the prefix it is installed under, which is
# known only when installing: /usr/local for `cmake --install`, /usr in the
# package. So the unit is made then, not when the build is configured; the
# template says @BALO_SBINDIR@ where the program's folder goes.
function(balo_install_unit template)
  get_filename_component(name "${template}" NAME_WLE)
  set(unit "${CMAKE_CURRENT_BINARY_DIR}/install/${name}")
  install(CODE "
    set(BALO_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
    if(NOT IS_ABSOLUTE \"\${BALO_SBINDIR}\")
      set(BALO_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/\${BALO_SBINDIR}\")
    endif()
    configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/${template}\" \"${unit}\" @ONLY)
  ")
  install(FILES "${unit}" DESTINATION lib/systemd/system)
endfunction()

# Which Debian binary package the install() rules of this folder (and the
# folders below it) go into: console (balo-console: the desktop programs),
# gateway (balo-gateway: zarnctl, zarnd and what a headless site PC needs) or
# board (balo-board: the head office's board). It sets the folder's default
# install component, which CPack makes one package of, and BALO_DOCDIR, that
# package's docs folder for examples. Every folder that installs anything
# names its package; packaging/check-deb.sh fails on a file in none.
macro(balo_package name)
  set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME ${name})
  set(BALO_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/balo-${name})
endmacro()
