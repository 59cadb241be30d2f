# Run by CPack on its staging trees, after every install() rule has run and
# before the packages are made (CPACK_PRE_BUILD_SCRIPTS): one tree per
# component, each becoming one binary package. It adds what Debian asks of
# every package and does it for all installed files alike, so a program that
# installs its own man page or configuration needs nothing here.

set(regular OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# gzip -9n: best compression and no name or time stamp in the header, so the
# same input gives the same bytes.
function(compress path)
  execute_process(COMMAND gzip -9nf "${path}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "finish-staging: gzip ${path} failed")
  endif()
endfunction()

# The changelog's newest entry must name the version being packaged. It is the
# source package's, balo-signs, whichever binary package carries it.
file(STRINGS "${CPACK_BALO_DEB_DIR}/changelog" newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^${CPACK_PACKAGE_NAME} \\(${CPACK_PACKAGE_VERSION}\\) ")
  message(FATAL_ERROR "finish-staging: packaging/deb/changelog starts with \"${newest}\"; "
                      "add an entry for version ${CPACK_PACKAGE_VERSION}")
endif()

foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}")
  string(TOUPPER ${component} upper)
  set(package "${CPACK_DEBIAN_${upper}_PACKAGE_NAME}")
  if(NOT IS_DIRECTORY "${root}/usr")
    message(FATAL_ERROR "finish-staging: no usr/ in the staging tree ${root} of ${package}")
  endif()

  # The doc directory: copyright, changelog and the package's own notes.
  set(doc "${root}/usr/share/doc/${package}")
  file(COPY "${CPACK_BALO_DEB_DIR}/copyright" "${CPACK_BALO_DEB_DIR}/changelog"
       DESTINATION "${doc}" FILE_PERMISSIONS ${regular})
  if(EXISTS "${CPACK_BALO_DEB_DIR}/${package}.README.Debian")
    file(COPY_FILE "${CPACK_BALO_DEB_DIR}/${package}.README.Debian" "${doc}/README.Debian")
    file(CHMOD "${doc}/README.Debian" FILE_PERMISSIONS ${regular})
  endif()
  compress("${doc}/changelog")

  # Man pages are shipped compressed.
  file(GLOB_RECURSE pages LIST_DIRECTORIES false "${root}/usr/share/man/*")
  foreach(page IN LISTS pages)
    if(NOT page MATCHES "\\.gz$")
      compress("${page}")
    endif()
  endforeach()

  # Whatever lands in /etc is the administrator's to edit: dpkg keeps their
  # changes on upgrade only for files listed as conffiles.
  file(GLOB_RECURSE etc_files LIST_DIRECTORIES false RELATIVE "${root}" "${root}/etc/*")
  if(etc_files)
    list(TRANSFORM etc_files PREPEND "/")
    list(JOIN etc_files "\n" conffiles)
    set(conffiles_path "${CPACK_TOPLEVEL_DIRECTORY}/${component}-conffiles/conffiles")
    file(WRITE "${conffiles_path}" "${conffiles}\n")
    list(APPEND CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA "${conffiles_path}")
  endif()
endforeach()
