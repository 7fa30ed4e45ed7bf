# The installation (cmake --install, DESTDIR respected), laid out like a
# Linux desktop program:
#   <prefix>/lib/jexulvent/   the program and the certificate tool, the card
#                             minidriver, the dialog texts and the commented
#                             "jexulvent.xml": the program's own folder, where
#                             it finds its files and loads its modules from
#   <prefix>/bin/             "jexulvent" and "jexulvent-cert", links into it
#   <prefix>/share/applications, share/icons: the menu entry, the handler of
#                             certificate files, the icon
#   <prefix>/share/jex-sorvat: the folder of the published trusted-CA list
# The program finds its folder from its own path (links resolved), so the
# whole tree may be moved; pages and pictures are compiled into it.
set(JEX_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/jexulvent)

install(TARGETS jexulvent jexulvent-cert RUNTIME DESTINATION ${JEX_INSTALL_DIR})
install(TARGETS jex_sorvat_minidriver jexulvent-help LIBRARY DESTINATION ${JEX_INSTALL_DIR})
install(FILES
  ${CMAKE_SOURCE_DIR}/pki/src/GUI/GUI_texts.json
  ${CMAKE_SOURCE_DIR}/pki/src/DeleteOldCert/GUI_deleteOld_texts.json
  ${CMAKE_SOURCE_DIR}/dist/jexulvent.xml
  DESTINATION ${JEX_INSTALL_DIR})

# The commands on the PATH: relative links, so that the tree moves whole.
foreach(program jexulvent jexulvent-cert)
  file(RELATIVE_PATH target /${CMAKE_INSTALL_BINDIR} /${JEX_INSTALL_DIR}/${program})
  install(CODE "
    set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\")
    message(STATUS \"Installing: \${link} -> ${target}\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(CREATE_LINK \"${target}\" \"\${link}\" SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${link}\")")
endforeach()

install(FILES ${CMAKE_SOURCE_DIR}/dist/jexulvent.desktop ${CMAKE_SOURCE_DIR}/dist/jexulvent-cert.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/dist/jexulvent.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The published trusted-CA list goes into this folder (root-owned, read only
# for everyone else); the program reads it from JEX_SORVAT_CA_DIR.
install(DIRECTORY DESTINATION ${CMAKE_INSTALL_DATADIR}/jex-sorvat
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# What scripts/run.sh builds: the program and what it loads or ships with.
add_custom_target(jex_program DEPENDS jexulvent jexulvent-cert jex_sorvat_minidriver jexulvent-help)

# The installation into a temporary folder, started from there under a
# display: its files in place, the program finding its configuration and
# texts in its own folder and writing its log.
add_test(NAME install_check
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/tests/test_install.sh ${CMAKE_BINARY_DIR})
set_tests_properties(install_check PROPERTIES LABELS gui RUN_SERIAL TRUE TIMEOUT 300)
