# Install layout and the Debian package.
#
#   <prefix>/bin/qbm, <prefix>/bin/qbm-relay
#   <prefix>/<libdir>/quillbeam/qbm-rtc.so   the WebRTC stack, loaded on a peer-to-peer transfer
#   <prefix>/share/quillbeam/static          the download page (qbm finds it beside bin/)
#   <prefix>/lib/quillbeam/qbm-gui.so        the desktop module (when wxWidgets was found)
#   <prefix>/share/man/man1/qbm.1, qbm-relay.1   generated from the programs' help
#   <prefix>/share/bash-completion/completions/qbm (and qbm-relay, the same script)
#   <prefix>/lib/systemd/system/qbm-relay.service, /etc/default/qbm-relay (system installation)
include(GNUInstallDirs)

install(TARGETS qbm qbm-relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS qbm-rtc LIBRARY DESTINATION ${QBM_MODULE_DIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/static/ DESTINATION ${CMAKE_INSTALL_DATADIR}/quillbeam/static)
# qbm looks for it in <bin>/../lib/quillbeam, a fixed "lib" whatever the platform's libdir.
if(TARGET qbm_gui_module)
  install(TARGETS qbm_gui_module LIBRARY DESTINATION lib/quillbeam)
endif()

# Manual pages and completion come from the built programs' help, so they cannot drift from it.
set(QBM_DOCS_DIR ${CMAKE_BINARY_DIR}/docs)
add_custom_command(
  OUTPUT ${QBM_DOCS_DIR}/qbm.1 ${QBM_DOCS_DIR}/qbm-relay.1 ${QBM_DOCS_DIR}/qbm
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/scripts/gen-docs.py $<TARGET_FILE_DIR:qbm>
          ${QBM_DOCS_DIR} ${PROJECT_VERSION}
  DEPENDS qbm qbm-relay ${CMAKE_SOURCE_DIR}/scripts/gen-docs.py
  COMMENT "Manual pages and bash completion from the programs' help"
  VERBATIM)
add_custom_target(qbm_docs ALL DEPENDS ${QBM_DOCS_DIR}/qbm.1)
install(FILES ${QBM_DOCS_DIR}/qbm.1 ${QBM_DOCS_DIR}/qbm-relay.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${QBM_DOCS_DIR}/qbm DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${QBM_DOCS_DIR}/qbm DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME qbm-relay)

# The service unit, and its settings file in /etc/default for a system installation (the
# package: prefix /usr). Any other prefix keeps the settings file under its own share/, so an
# install never writes outside its prefix.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(QBM_SYSTEM_FILES_DEFAULT ON)
else()
  set(QBM_SYSTEM_FILES_DEFAULT OFF)
endif()
option(QBM_SYSTEM_FILES "Install /etc/default/qbm-relay (system installation)"
       ${QBM_SYSTEM_FILES_DEFAULT})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/qbm-relay.service DESTINATION lib/systemd/system)
if(QBM_SYSTEM_FILES)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/qbm-relay.default DESTINATION /etc/default
          RENAME qbm-relay)
else()
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/qbm-relay.default
          DESTINATION ${CMAKE_INSTALL_DATADIR}/quillbeam RENAME qbm-relay.default)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillbeam)
set(CPACK_PACKAGE_VENDOR "Quillbeam")
set(CPACK_PACKAGE_CONTACT "Quillbeam developers <support@quillbeam.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Share files and folders through a link")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "qbm shares a file or folder through a link over a TLS reverse tunnel, with peer-to-peer\n"
       "transfer, resumable downloads, end-to-end encryption and a browser download page.\n"
       "qbm-relay is the tunnel server and service that the links point to.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # quillbeam_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # library dependencies from the binaries themselves
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xclip, ssl-cert")
if(QBM_SYSTEM_FILES)
  # dpkg keeps the administrator's edits of the settings file across upgrades.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/conffiles)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
set(CPACK_STRIP_FILES ON)
include(CPack)
