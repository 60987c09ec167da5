# Debian packages, built with "cpack -G DEB" in a build folder (scripts/release
# does it for every architecture): the server, its systemd unit, its settings
# file (a conffile), its manual page, the documentation Debian asks for and
# the lintian override for the static binary, with maintainer scripts that
# enable, start, restart and stop the unit as Debian's service packages do.
# Packaging the same build twice gives the same bytes.
set(PELLOWHARN_DEB_ARCH_x86_64 amd64)
set(PELLOWHARN_DEB_ARCH_AMD64 amd64)
set(PELLOWHARN_DEB_ARCH_i686 i386)
set(PELLOWHARN_DEB_ARCH_aarch64 arm64)
set(PELLOWHARN_DEB_ARCH_armv7l armhf)
set(PELLOWHARN_DEB_ARCH "${PELLOWHARN_DEB_ARCH_${CMAKE_SYSTEM_PROCESSOR}}")
if(NOT PELLOWHARN_DEB_ARCH)
  set(PELLOWHARN_DEB_ARCH "${CMAKE_SYSTEM_PROCESSOR}")
endif()

# A 32-bit binary may run on a 64-bit kernel of its family; its system calls
# are then not the kernel's native ones.
set(PELLOWHARN_SYSCALL_ARCHITECTURES native)
if(PELLOWHARN_DEB_ARCH STREQUAL "i386")
  set(PELLOWHARN_SYSCALL_ARCHITECTURES "native x86")
elseif(PELLOWHARN_DEB_ARCH STREQUAL "armhf")
  set(PELLOWHARN_SYSCALL_ARCHITECTURES "native arm")
endif()
configure_file(deploy/systemd/pellowharn.service.in ${CMAKE_BINARY_DIR}/deb/pellowharn.service @ONLY)
configure_file(deploy/debian/changelog.in ${CMAKE_BINARY_DIR}/deb/changelog.Debian @ONLY)
configure_file(deploy/debian/pellowharn.8.in ${CMAKE_BINARY_DIR}/deb/pellowharn.8 @ONLY)
# gzip -n: no name or time in the header, so the same text compresses to the
# same bytes.
foreach(doc IN ITEMS changelog.Debian pellowharn.8)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/deb/${doc}.gz
    COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/deb/${doc}
    DEPENDS ${CMAKE_BINARY_DIR}/deb/${doc})
endforeach()
# Built with the program, so that a build of the program alone can be packaged.
add_custom_target(pellowharn_deb_files
  DEPENDS ${CMAKE_BINARY_DIR}/deb/changelog.Debian.gz ${CMAKE_BINARY_DIR}/deb/pellowharn.8.gz)
add_dependencies(pellowharn pellowharn_deb_files)

install(TARGETS pellowharn RUNTIME DESTINATION bin)
install(FILES ${CMAKE_BINARY_DIR}/deb/pellowharn.service DESTINATION /lib/systemd/system)
install(FILES deploy/debian/default DESTINATION /etc/default RENAME pellowharn)
install(FILES deploy/debian/copyright ${CMAKE_BINARY_DIR}/deb/changelog.Debian.gz
  DESTINATION share/doc/pellowharn)
install(FILES ${CMAKE_BINARY_DIR}/deb/pellowharn.8.gz DESTINATION share/man/man8)
install(FILES deploy/debian/lintian-overrides DESTINATION share/lintian/overrides
  RENAME pellowharn)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pellowharn)
set(CPACK_PACKAGE_VERSION "${PELLOWHARN_VERSION}")
# The package's first build of this version (a Debian revision, so that the
# changelog has Debian's name for a packaged program).
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "morlandix maintainers <maintainers@users.noreply.c-seed-322d2a31.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small HTTP/1.x greeting service")
set(CPACK_PACKAGE_DESCRIPTION
  "morlandix answers GET /hello with one JSON line and every other request\nwith exact HTTP/1.x replies. One static binary, run by a sandboxed\nsystemd unit; the address to listen on is set in /etc/default/pellowharn.")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${PELLOWHARN_DEB_ARCH}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/deploy/debian/conffiles
  ${CMAKE_SOURCE_DIR}/deploy/debian/postinst
  ${CMAKE_SOURCE_DIR}/deploy/debian/prerm
  ${CMAKE_SOURCE_DIR}/deploy/debian/postrm)
# Control files get Debian's modes (0755 for the scripts, 0644 for the rest)
# rather than those of the checkout, which follow its umask.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Read by cmake/deb-finish.cmake when cpack runs (CPack passes on the
# variables named CPACK_*).
set(CPACK_PELLOWHARN_LINK_MAP "${CMAKE_BINARY_DIR}/pellowharn.map")
set(CPACK_PELLOWHARN_SOURCE_DIR "${CMAKE_SOURCE_DIR}")
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/deb-finish.cmake)
include(CPack)
