# Run by cpack on the Debian package it made (CPACK_POST_BUILD_SCRIPTS), as
# CPack can neither write a Built-Using field nor give its archive fixed
# times: the package is unpacked, gets Built-Using
# (cmake/deb-built-using.cmake) and one time on every file, and is packed
# again by dpkg-deb with root as every file's owner and Debian's modes, so
# that packaging the same build twice gives the same bytes, whatever the
# umask and the modes of the checkout. The time is that of
# cmake/source-date-epoch.cmake: SOURCE_DATE_EPOCH, else the last commit's,
# else the changelog entry's.
include(${CMAKE_CURRENT_LIST_DIR}/deb-built-using.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/source-date-epoch.cmake)

pellowharn_source_date_epoch("${CPACK_PELLOWHARN_SOURCE_DIR}" epoch)

pellowharn_built_using("${CPACK_PELLOWHARN_SOURCE_DIR}" "${CPACK_PELLOWHARN_LINK_MAP}" built_using)

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(READ "${tree}/DEBIAN/control" control)
  string(REPLACE "\nDescription:" "\nBuilt-Using: ${built_using}\nDescription:" control "${control}")
  file(WRITE "${tree}/DEBIAN/control" "${control}")
  execute_process(COMMAND find "${tree}" -exec touch --no-dereference --date=@${epoch} {} +
    COMMAND_ERROR_IS_FATAL ANY)
  # Debian's modes, whatever the umask of the build and the modes of the
  # checkout (which configure_file and the unpacking above carry over):
  # every directory 0755, the program 0755 and every other file 0644; the
  # maintainer scripts 0755 and the other control files 0644.
  execute_process(COMMAND find "${tree}" -type d -exec chmod 0755 {} +
    COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND find "${tree}" -type f -exec chmod 0644 {} +
    COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND chmod 0755 "${tree}/usr/bin/pellowharn"
    "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/prerm" "${tree}/DEBIAN/postrm"
    COMMAND_ERROR_IS_FATAL ANY)
  # One compressor thread: xz writes other bytes when it uses several.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${epoch}
    dpkg-deb --root-owner-group -Zxz --threads-max=1 -b "${tree}" "${package}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
