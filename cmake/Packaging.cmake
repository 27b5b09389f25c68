# The Debian packages, one per kind of machine, made by CPack from the install rules of each
# folder (scripts/package.sh builds them into build/packages/):
#
#   solvanta-agent     the user's machine: the Agent with its copy of the channel library and the
#                      print plug-in in lib/solvanta/agent/, the launcher, menu and autostart entries
#   solvanta-session   the session host: the channel library with the gateway connector beside it,
#                      solvanta-print, the C headers and the files an application developer links by
#   solvanta-gateway   the reference gateway, its systemd unit, user and state folder
#   solvanta-common    what every machine shares: the machine settings (made with a key of their own
#                      at the first install), the logging settings and the log reader
#
# Install components of the same names; the component "machine-settings" (the shipped
# registry.ini straight into /etc/solvanta) is for a plain `cmake --install` only: the packages
# make that file in solvanta-common's postinst instead, with a random log key.
include(CMakePackageConfigHelpers)

set(SOLVANTA_PACKAGE_VERSION "0.1.0" CACHE STRING "Version of the Debian packages")
set(SOLVANTA_PACKAGE_MAINTAINER "Solvanta Channels developers <packages@solvanta.example.com>"
    CACHE STRING "Maintainer field of the Debian packages")
set(packaging ${PROJECT_SOURCE_DIR}/packaging)
set(generated ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${generated})

set(SOLVANTA_AGENT_PROGRAM
    ${CMAKE_INSTALL_PREFIX}/${SOLVANTA_INSTALL_AGENT_DIR}/Solvanta.Channels.Agent)
set(SOLVANTA_GATEWAY_PROGRAM
    ${CMAKE_INSTALL_PREFIX}/${SOLVANTA_INSTALL_GATEWAY_DIR}/Solvanta.Channels.Gateway)
set(SOLVANTA_SETTINGS_DIR ${SOLVANTA_INSTALL_SETTINGS_DIR})

# --- the common part ------------------------------------------------------------------------
# The shipped registry.ini is the template of the machine's own (see the postinst).
install(FILES ${PROJECT_SOURCE_DIR}/tools/registry.ini
        DESTINATION ${CMAKE_INSTALL_DATADIR}/solvanta COMPONENT common)
install(FILES ${packaging}/etc/Pylox.ini
        DESTINATION ${SOLVANTA_INSTALL_SETTINGS_DIR} COMPONENT common)

# --- the user's machine ---------------------------------------------------------------------
configure_file(${packaging}/solvanta-agent.in ${generated}/solvanta-agent @ONLY)
install(PROGRAMS ${generated}/solvanta-agent DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT agent)
install(FILES ${packaging}/solvanta-agent.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT agent)
install(FILES ${PROJECT_SOURCE_DIR}/agent/resources/icon.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME solvanta-agent.svg COMPONENT agent)
# Once per login: the desktop session starts it from the XDG autostart folder.
install(FILES ${packaging}/solvanta-agent-autostart.desktop DESTINATION /etc/xdg/autostart
        RENAME solvanta-agent.desktop COMPONENT agent)

# --- the session host -----------------------------------------------------------------------
# Symbolic links, made here and installed as links: the library where the linker and the loader
# look, the print client on the PATH (it loads the library from its real folder), and the
# settings files the programs read beside themselves, kept with the machine's other settings.
set(links ${generated}/links)
file(MAKE_DIRECTORY ${links}/lib ${links}/bin ${links}/session ${links}/sbin)
file(RELATIVE_PATH to_library /${CMAKE_INSTALL_LIBDIR} /${SOLVANTA_INSTALL_SESSION_DIR})
file(CREATE_LINK ${to_library}/libSolvanta.Channels.so ${links}/lib/libSolvanta.Channels.so SYMBOLIC)
file(RELATIVE_PATH to_print /${CMAKE_INSTALL_BINDIR} /${SOLVANTA_INSTALL_SESSION_DIR})
file(CREATE_LINK ${to_print}/solvanta-print ${links}/bin/solvanta-print SYMBOLIC)
foreach(ini Solvanta.Channels.ini Solvanta.Channels.GwConnector.ini)
  file(CREATE_LINK ${SOLVANTA_INSTALL_SETTINGS_DIR}/${ini} ${links}/session/${ini} SYMBOLIC)
  install(FILES ${links}/session/${ini} DESTINATION ${SOLVANTA_INSTALL_SESSION_DIR}
          COMPONENT session)
  install(FILES ${packaging}/etc/${ini} DESTINATION ${SOLVANTA_INSTALL_SETTINGS_DIR}
          COMPONENT session)
endforeach()
install(FILES ${links}/lib/libSolvanta.Channels.so DESTINATION ${CMAKE_INSTALL_LIBDIR}
        COMPONENT session)
install(FILES ${links}/bin/solvanta-print DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT session)

install(FILES ${PROJECT_SOURCE_DIR}/include/solvanta/channels.h
              ${PROJECT_SOURCE_DIR}/include/solvanta/plugin.h
              ${PROJECT_SOURCE_DIR}/include/solvanta/print.proto
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/solvanta COMPONENT session)

# pkg-config solvanta-channels, find_package(SolvantaChannels). Both link the library in its own
# folder, beside the gateway connector it starts, and put that folder in the application's run
# path; the link in the lib folder serves builds that name only -lSolvanta.Channels.
set(SOLVANTA_PC_LIBDIR "\${libdir}/solvanta")
configure_file(${packaging}/solvanta-channels.pc.in ${generated}/solvanta-channels.pc @ONLY)
install(FILES ${generated}/solvanta-channels.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT session)
configure_package_config_file(${packaging}/SolvantaChannelsConfig.cmake.in
  ${generated}/SolvantaChannelsConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/SolvantaChannels
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR SOLVANTA_INSTALL_SESSION_DIR)
write_basic_package_version_file(${generated}/SolvantaChannelsConfigVersion.cmake
  VERSION ${SOLVANTA_PACKAGE_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${generated}/SolvantaChannelsConfig.cmake
              ${generated}/SolvantaChannelsConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/SolvantaChannels COMPONENT session)

# --- the gateway ----------------------------------------------------------------------------
file(RELATIVE_PATH to_gateway /${CMAKE_INSTALL_SBINDIR} /${SOLVANTA_INSTALL_GATEWAY_DIR})
file(CREATE_LINK ${to_gateway}/Solvanta.Channels.Gateway ${links}/sbin/solvanta-gateway SYMBOLIC)
install(FILES ${links}/sbin/solvanta-gateway DESTINATION ${CMAKE_INSTALL_SBINDIR}
        COMPONENT gateway)
configure_file(${packaging}/solvanta-gateway.service.in ${generated}/solvanta-gateway.service
               @ONLY)
# Debian 12's systemd looks in /lib/systemd/system for the units packages ship.
install(FILES ${generated}/solvanta-gateway.service DESTINATION /lib/systemd/system
        COMPONENT gateway)
install(FILES ${packaging}/etc/gateway.conf DESTINATION ${SOLVANTA_INSTALL_SETTINGS_DIR}
        COMPONENT gateway)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/nginx/solvanta-gateways.conf
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/solvanta-gateway/examples COMPONENT gateway)
install(FILES ${PROJECT_SOURCE_DIR}/docs/deployment.md ${PROJECT_SOURCE_DIR}/docs/relay.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/solvanta-gateway COMPONENT gateway)

# --- manual pages, copyright and changelog of each package ------------------------------------
# Debian wants manual pages and changelogs compressed with gzip -9n (no name, no time stamp).
find_program(SOLVANTA_GZIP gzip REQUIRED)
function(solvanta_gzip source target)
  execute_process(COMMAND ${SOLVANTA_GZIP} -9nc ${source} OUTPUT_FILE ${target}
                  COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endfunction()
foreach(page solvanta-agent.1:agent solvanta-logread.1:common solvanta-gateway.8:gateway)
  string(REPLACE ":" ";" page ${page})
  list(GET page 0 file)
  list(GET page 1 component)
  string(REGEX REPLACE ".*\\." "" section ${file})
  solvanta_gzip(${packaging}/man/${file} ${generated}/${file}.gz)
  install(FILES ${generated}/${file}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
          COMPONENT ${component})
endforeach()
# solvanta-print's page is its own --help, so that the two never disagree.
find_program(SOLVANTA_HELP2MAN help2man)
if(SOLVANTA_HELP2MAN)
  install(CODE "
    execute_process(COMMAND \"${SOLVANTA_HELP2MAN}\" --no-info --no-discard-stderr
        --version-string=${SOLVANTA_PACKAGE_VERSION}
        --name=\"print on the user's printers from a remote session\"
        --section=1 --output=${generated}/solvanta-print.1 \"$<TARGET_FILE:solvanta-print>\"
      COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND \"${SOLVANTA_GZIP}\" -9nf ${generated}/solvanta-print.1
      COMMAND_ERROR_IS_FATAL ANY)" COMPONENT session)
  install(FILES ${generated}/solvanta-print.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT session)
else()
  message(STATUS "help2man not found: the session package is made without solvanta-print(1)")
endif()

string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(component common agent session gateway)
  set(package solvanta-${component})
  file(MAKE_DIRECTORY ${generated}/doc/${package})
  file(WRITE ${generated}/${package}.changelog
    "${package} (${SOLVANTA_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
    "  * Packaged from the project's build (scripts/package.sh).\n\n"
    " -- ${SOLVANTA_PACKAGE_MAINTAINER}  ${changelog_date}\n")
  execute_process(COMMAND ${SOLVANTA_GZIP} -9nc ${generated}/${package}.changelog
                  OUTPUT_FILE ${generated}/doc/${package}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${packaging}/copyright ${generated}/doc/${package}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

# --- CPack ----------------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME solvanta)
set(CPACK_PACKAGE_VERSION ${SOLVANTA_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "Solvanta")
set(CPACK_PACKAGE_CONTACT ${SOLVANTA_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL common agent session gateway)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://solvanta.example.com/")
set(same "solvanta-common (= ${SOLVANTA_PACKAGE_VERSION})")
set(scripts ${packaging}/debian)

set(CPACK_DEBIAN_COMMON_PACKAGE_NAME solvanta-common)
set(CPACK_DEBIAN_COMMON_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_COMMON_DESCRIPTION "Solvanta Channels: machine settings and log reader
What every machine of the Solvanta Channels system shares: the machine
settings in /etc/solvanta (made at the first install with a log key of
this machine's own), the logging settings read while the programs run,
and solvanta-logread, the reader of the encrypted logs.")
set(CPACK_DEBIAN_COMMON_PACKAGE_CONTROL_EXTRA
    ${scripts}/solvanta-common/postinst ${scripts}/solvanta-common/postrm
    ${scripts}/solvanta-common/conffiles)

set(CPACK_DEBIAN_AGENT_PACKAGE_NAME solvanta-agent)
set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS ${same})
# The printers it serves are those of the machine's CUPS; the tray icon is an SVG; Qt's own
# dialogs speak the user's language with its translations.
set(CPACK_DEBIAN_AGENT_PACKAGE_RECOMMENDS "cups, qt6-svg-plugins, qt6-translations-l10n")
set(CPACK_COMPONENT_AGENT_DESCRIPTION "Solvanta Channels Agent for the user's machine
The program a user runs once per login (started by the desktop's
autostart) so that applications in remote-desktop and web-published
sessions can print on the printers of this computer. It listens on
127.0.0.1 for the relay page in the user's browser and hosts the print
plug-in, which prints raw data, images, PDF and XPS documents through
CUPS.")
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_EXTRA ${scripts}/solvanta-agent/conffiles)

set(CPACK_DEBIAN_SESSION_PACKAGE_NAME solvanta-session)
set(CPACK_DEBIAN_SESSION_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_SESSION_PACKAGE_DEPENDS ${same})
set(CPACK_COMPONENT_SESSION_DESCRIPTION "Solvanta Channels for the session host
The channel library applications in a remote-desktop or web-published
session open named channels with, the gateway connector it starts for
each session, and solvanta-print, the print client. With the C headers,
the print protocol, a pkg-config file (solvanta-channels) and a CMake
package (SolvantaChannels) for application developers.")
set(CPACK_DEBIAN_SESSION_PACKAGE_CONTROL_EXTRA
    ${scripts}/solvanta-session/postrm ${scripts}/solvanta-session/conffiles
    ${scripts}/solvanta-session/triggers)

set(CPACK_DEBIAN_GATEWAY_PACKAGE_NAME solvanta-gateway)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_DEPENDS "${same}, adduser")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_SUGGESTS "nginx")
set(CPACK_COMPONENT_GATEWAY_DESCRIPTION "Solvanta Channels reference gateway
The server that joins each session's gateway connector with the relay
page in the user's browser, run by systemd as its own system user with
its state in /var/lib/solvanta-gateway. An nginx configuration for
several gateways is among its examples.")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_CONTROL_EXTRA
    ${scripts}/solvanta-gateway/postinst ${scripts}/solvanta-gateway/prerm
    ${scripts}/solvanta-gateway/postrm ${scripts}/solvanta-gateway/conffiles)

include(CPack)
