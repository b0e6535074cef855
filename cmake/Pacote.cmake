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
find_program(GZIP gzip)
if(GZIP)
  foreach(src changelog reposicao.1)
    set(dst ${CMAKE_CURRENT_BINARY_DIR}/${src}.gz)
    add_custom_command(OUTPUT ${dst} COMMAND ${GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/${src} > ${dst}
                       DEPENDS ${PROJECT_SOURCE_DIR}/packaging/${src} VERBATIM)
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
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
