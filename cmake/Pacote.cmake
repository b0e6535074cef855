# Release builds carry Debian's hardening flags; `cpack -G DEB` (scripts/package.sh) makes the
# package.
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND DPKG_BUILDFLAGS)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${DPKG_BUILDFLAGS} --get ${kind}
                    OUTPUT_VARIABLE flags_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE)
    separate_arguments(flags_${kind} UNIX_COMMAND "${flags_${kind}}")
  endforeach()
  add_compile_options(${flags_CPPFLAGS} ${flags_CXXFLAGS})
  add_link_options(${flags_LDFLAGS})
endif()

include(GNUInstallDirs)
set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/reposicao)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/reposicao-once.service ${PROJECT_SOURCE_DIR}/packaging/reposicao-once.timer
        DESTINATION lib/systemd/user)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${docdir})
# Debian wants the changelog and the manual page compressed, with no time stamp in the archive.
# The manual page takes the version and its month from the changelog's newest entry.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog reposicao_assinatura REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX MATCH "[0-9]+ ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9])" reposicao_data "${reposicao_assinatura}")
set(reposicao_meses Jan janeiro Feb fevereiro Mar março Apr abril May maio Jun junho Jul julho Aug agosto
    Sep setembro Oct outubro Nov novembro Dec dezembro)
list(FIND reposicao_meses "${CMAKE_MATCH_1}" reposicao_i)
math(EXPR reposicao_i "${reposicao_i} + 1")
list(GET reposicao_meses ${reposicao_i} reposicao_mes)
set(REPOSICAO_MES "${reposicao_mes} de ${CMAKE_MATCH_2}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/reposicao.1.in ${CMAKE_CURRENT_BINARY_DIR}/reposicao.1 @ONLY)
find_program(GZIP gzip)
if(GZIP)
  foreach(src ${PROJECT_SOURCE_DIR}/packaging/changelog ${CMAKE_CURRENT_BINARY_DIR}/reposicao.1)
    get_filename_component(nome ${src} NAME)
    set(dst ${CMAKE_CURRENT_BINARY_DIR}/${nome}.gz)
    add_custom_command(OUTPUT ${dst} COMMAND ${GZIP} -9nc ${src} > ${dst} DEPENDS ${src} VERBATIM)
    list(APPEND comprimidos ${dst})
  endforeach()
  add_custom_target(documentos ALL DEPENDS ${comprimidos})
  # A native package (no Debian revision): its changelog is changelog.gz.
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz DESTINATION ${docdir})
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/reposicao.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME reposicao)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Reposicao maintainers <maintainers@users.noreply.c-seed-8d6c4af6.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "store agent: point-of-sale and cloud database in step, backups")
set(CPACK_PACKAGE_DESCRIPTION
    "Keeps a shop's point-of-sale database (a folder of SQLite table files) and
the central cloud PostgreSQL database in step, and backs the shop's data up to
an FTP host, unattended, every ten minutes, from a tray window or from a
systemd user timer.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt's own texts (message boxes, field menus, the file chooser, the command line's errors) in
# Portuguese; the libraries' dependencies are added to it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
