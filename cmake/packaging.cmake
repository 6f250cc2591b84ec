# Installation and the Debian package.
#
#   cmake --install build --prefix /usr/local
#   cpack --config build/CPackConfig.cmake -B /tmp/out    # quillbox_<version>_<arch>.deb
#
# Only the component "quillbox" is installed and packaged: the executable,
# its manual page and the shell completions. The sandbox, the generator and
# the tests stay in the build tree.
include(GNUInstallDirs)

# Installing builds nothing: CPack's "preinstall" step would otherwise build
# the whole tree (tests, sandbox, benchmarks) just to package one program.
# Build first (the default target makes everything that is installed).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

if(NOT TARGET quillbox OR NOT TARGET quillbox-docs)
  return()
endif()

install(TARGETS quillbox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT quillbox)
install(FILES ${QB_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT quillbox)
# The places each shell searches by itself, under the prefix.
install(FILES ${QB_COMPLETIONS_DIR}/quillbox
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT quillbox)
install(FILES ${QB_COMPLETIONS_DIR}/_quillbox
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/site-functions COMPONENT quillbox)
install(FILES ${QB_COMPLETIONS_DIR}/quillbox.fish
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/fish/vendor_completions.d COMPONENT quillbox)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillbox)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "quillbox developers <quillbox@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mail client for a service whose mailboxes belong to Nostr keys")
set(CPACK_PACKAGE_DESCRIPTION
    "quillbox reads, waits for and sends mail of a hosted mail service whose mailboxes belong to Nostr identities. An account is one secp256k1 key; every request is signed (NIP-98), and paid requests are settled over Lightning, optionally from a built-in Cashu ecash wallet.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};quillbox;quillbox;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps (from dpkg-dev) names the packages of the libraries the
# executable actually links: libsecp256k1, libsodium, libcurl, libssl ...
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
include(CPack)
