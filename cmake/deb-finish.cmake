# Run by cpack on the Debian package it made (CPACK_POST_BUILD_SCRIPTS), as
# CPack can neither write a Built-Using field nor give its archive fixed
# times: the package is unpacked, gets Built-Using
# (cmake/deb-built-using.cmake) and one time on every file, and is packed
# again by dpkg-deb with root as every file's owner, so that packaging the
# same build twice gives the same bytes, whatever the umask. The time is
# that of cmake/source-date-epoch.cmake: SOURCE_DATE_EPOCH, else the last
# commit's, else the changelog entry's.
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
  # Nothing group- or world-writable, whatever the umask of the build.
  execute_process(COMMAND chmod -R go-w "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  # One compressor thread: xz writes other bytes when it uses several.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${epoch}
    dpkg-deb --root-owner-group -Zxz --threads-max=1 -b "${tree}" "${package}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
