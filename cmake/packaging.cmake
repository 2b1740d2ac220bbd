# Installation and packaging of everything beside the program itself (src/ installs qex):
#   share/man/man1/qex.1                    the manual page
#   share/qex/qex.hlp, qexkey.hlp           the help files of -h and -k
#   share/qex/guide.md                      the User's Guide the program's messages name
#   share/qex/language.txt                  the example language file (German)
#   share/bash-completion/completions/qex   completion for bash
# `cmake --install build --prefix DIR`, `make install` (DESTDIR too) and `cpack -G DEB`
# all use these rules.

set(QEX_INSTALL_DATADIR "${CMAKE_INSTALL_DATADIR}/qex")

install(FILES "${PROJECT_SOURCE_DIR}/doc/qex.1" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${PROJECT_SOURCE_DIR}/doc/qex.hlp" "${PROJECT_SOURCE_DIR}/doc/qexkey.hlp"
              "${PROJECT_SOURCE_DIR}/doc/guide.md" "${PROJECT_SOURCE_DIR}/lang/language.txt"
        DESTINATION "${QEX_INSTALL_DATADIR}")
install(FILES "${PROJECT_SOURCE_DIR}/completion/qex.bash"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" RENAME qex)

# A Debian package: cd build && cpack -G DEB. It installs under /usr; the program finds
# its files there because it looks beside its own bin directory.
set(CPACK_PACKAGE_NAME qex)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "public-key encryption and signatures for files and e-mail")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "qex encrypts files and e-mail text for recipients' RSA public keys or with a pass\n"
    "phrase, signs them (attached, clear-signed or in a separate file), wraps them in\n"
    "printable armor for mail, and keeps key rings with a web of trust.")
set(CPACK_PACKAGE_CONTACT "qex developers <qex-developers@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# dpkg-shlibdeps (dpkg-dev) names every shared library the program loads with its least
# version: none when the program is linked statically (QEX_STATIC_LIBS, unsanitized). Without it the
# package declares them by name.
find_program(QEX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QEX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
elseif(NOT QEX_LINK_STATIC)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "zlib1g, libstdc++6, libgcc-s1, libc6")
endif()
set(CPACK_GENERATOR DEB)
include(CPack)
