# Debian packages, built with "cpack -G DEB" in a build folder (scripts/release
# does it for every architecture): the server, its systemd unit, its settings
# file (a conffile), the documentation Debian asks for and the lintian
# override for the static binary; no maintainer scripts.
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
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/deb/changelog.Debian.gz
  COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/deb/changelog.Debian
  DEPENDS ${CMAKE_BINARY_DIR}/deb/changelog.Debian)
# Built with the program, so that a build of the program alone can be packaged.
add_custom_target(pellowharn_deb_files DEPENDS ${CMAKE_BINARY_DIR}/deb/changelog.Debian.gz)
add_dependencies(pellowharn pellowharn_deb_files)

install(TARGETS pellowharn RUNTIME DESTINATION bin)
install(FILES ${CMAKE_BINARY_DIR}/deb/pellowharn.service DESTINATION /lib/systemd/system)
install(FILES deploy/debian/default DESTINATION /etc/default RENAME pellowharn)
install(FILES deploy/debian/copyright ${CMAKE_BINARY_DIR}/deb/changelog.Debian.gz
  DESTINATION share/doc/pellowharn)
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
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/deploy/debian/conffiles)
include(CPack)
