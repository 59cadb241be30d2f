# Run by CPack on its staging tree, after every install() rule has run and before
# the .deb is made (CPACK_PRE_BUILD_SCRIPTS). It adds what Debian asks of every
# package and does it for all installed files alike, so a program that installs
# its own man page or configuration needs nothing here.

set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
if(NOT IS_DIRECTORY "${root}/usr")
  message(FATAL_ERROR "finish-staging: no usr/ in the staging tree ${root}")
endif()

# gzip -9n: best compression and no name or time stamp in the header, so the
# same input gives the same bytes.
function(compress path)
  execute_process(COMMAND gzip -9nf "${path}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "finish-staging: gzip ${path} failed")
  endif()
endfunction()

set(regular OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The doc directory: copyright, changelog and the notes for this system. The
# changelog's newest entry must name the version being packaged.
file(STRINGS "${CPACK_BALO_DEB_DIR}/changelog" newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^${CPACK_DEBIAN_PACKAGE_NAME} \\(${CPACK_PACKAGE_VERSION}\\) ")
  message(FATAL_ERROR "finish-staging: packaging/deb/changelog starts with \"${newest}\"; "
                      "add an entry for version ${CPACK_PACKAGE_VERSION}")
endif()
set(doc "${root}/usr/share/doc/${CPACK_DEBIAN_PACKAGE_NAME}")
file(COPY "${CPACK_BALO_DEB_DIR}/copyright" "${CPACK_BALO_DEB_DIR}/README.Debian"
             "${CPACK_BALO_DEB_DIR}/changelog"
     DESTINATION "${doc}" FILE_PERMISSIONS ${regular})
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
  set(conffiles_path "${CPACK_TOPLEVEL_DIRECTORY}/conffiles")
  file(WRITE "${conffiles_path}" "${conffiles}\n")
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${conffiles_path}")
endif()
