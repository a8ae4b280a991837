# Install rules and the Debian package of the agent (CPack DEB):
#   cmake --build <build> --target package       (or scripts/package.sh ARCH)
# The package holds the stripped agent, its systemd unit, the device-style SysV init script,
# the template of the defaults file read by both, the state directory and the manual page
# agent(8). The init script is a conffile. /etc/default/agent is no conffile: postinst makes it
# from the template only when it is missing, so upgrades never ask about it nor change it.
include(GNUInstallDirs)

set(AGENT_DEB_NAME telvarix-agent)
set(AGENT_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(AGENT_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${AGENT_DEB_NAME})

# Compressed the way Debian wants them: gzip -9 without name or time stamp.
set(AGENT_GZ_DIR ${CMAKE_BINARY_DIR}/packaging)
configure_file(${AGENT_PACKAGING_DIR}/changelog.in ${AGENT_GZ_DIR}/changelog @ONLY)
add_custom_command(
  OUTPUT ${AGENT_GZ_DIR}/agent.8.gz
  COMMAND gzip -9n -c ${AGENT_PACKAGING_DIR}/agent.8 > ${AGENT_GZ_DIR}/agent.8.gz
  DEPENDS ${AGENT_PACKAGING_DIR}/agent.8
  VERBATIM)
add_custom_command(
  OUTPUT ${AGENT_GZ_DIR}/changelog.gz
  COMMAND gzip -9n -c ${AGENT_GZ_DIR}/changelog > ${AGENT_GZ_DIR}/changelog.gz
  DEPENDS ${AGENT_GZ_DIR}/changelog
  VERBATIM)
add_custom_target(agent_packaging_files ALL DEPENDS ${AGENT_GZ_DIR}/agent.8.gz ${AGENT_GZ_DIR}/changelog.gz)

install(TARGETS agent RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${AGENT_GZ_DIR}/agent.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${AGENT_PACKAGING_DIR}/copyright ${AGENT_GZ_DIR}/changelog.gz DESTINATION ${AGENT_DOC_DIR})
install(FILES ${AGENT_PACKAGING_DIR}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME ${AGENT_DEB_NAME})
# Debian 12 keeps system units in /lib/systemd/system; the rest of /etc is fixed by the device.
install(FILES ${AGENT_PACKAGING_DIR}/agent.service DESTINATION /lib/systemd/system)
# The init script's name as an alias of the unit: systemd then runs no unit of its own made from
# the init script, and "systemctl restart S78-agent" means the unit.
install(CODE [[
  file(MAKE_DIRECTORY "$ENV{DESTDIR}/lib/systemd/system")
  file(CREATE_LINK agent.service "$ENV{DESTDIR}/lib/systemd/system/S78-agent.service" SYMBOLIC)
]])
install(PROGRAMS ${AGENT_PACKAGING_DIR}/S78-agent DESTINATION /etc/init.d)
install(FILES ${AGENT_PACKAGING_DIR}/agent.default DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/${AGENT_DEB_NAME})
# The agent's working directory (firmware downloads), from the unit and the init script.
install(DIRECTORY DESTINATION /var/lib/agent)
# The directory of the agent settings file that /etc/default/agent names (INI_FILE). The agent
# makes that file writable by everyone, and it may hold the VPN bridge's password: only root
# enters the directory.
install(CODE [[
  file(MAKE_DIRECTORY "$ENV{DESTDIR}/etc/agent")
  file(CHMOD "$ENV{DESTDIR}/etc/agent" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
]])

# The Debian architecture: the cross toolchain files set AGENT_DEB_ARCH; a native build asks dpkg.
if(NOT AGENT_DEB_ARCH)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE AGENT_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${AGENT_DEB_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Telvarix")
set(CPACK_PACKAGE_CONTACT "Telvarix Device Team <devices@telvarix.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "device management agent for cellular gateways")
set(CPACK_PACKAGE_DESCRIPTION
    "The agent keeps one TLS WebSocket link to the cloud management service,\n"
    "registers the device after every connection and carries out what the\n"
    "service asks. A local status API serves the device's own web interface.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${AGENT_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies from the binary (dpkg-shlibdeps; scripts/package.sh sets the target
# architecture for it).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts' "invoke-rc.d --skip-systemd-native".
set(CPACK_DEBIAN_PACKAGE_PREDEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${AGENT_PACKAGING_DIR}/conffiles ${AGENT_PACKAGING_DIR}/preinst ${AGENT_PACKAGING_DIR}/postinst
    ${AGENT_PACKAGING_DIR}/prerm ${AGENT_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/deb)
include(CPack)
