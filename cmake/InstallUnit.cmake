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

# Documents and examples of the whole package, in its one docs folder.
set(BALO_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/balo-signs)
