# Installation and the Debian packages.
#
#   cmake --install build --prefix /usr/local --strip --component quillbox
#   cpack --config build/CPackConfig.cmake -B /tmp/out
#
# Two packages, stripped (no debug information is shipped):
#   quillbox_<version>_<arch>.deb          the program, its manual page and
#                                          the bash, zsh and fish completions,
#                                          and the MCP document
#   quillbox-sandbox_<version>_<arch>.deb  the local stand-in of the three
#                                          services and its manual page
# Each carries, as Debian policy asks, share/doc/<package>/copyright and
# changelog.gz, and its manual page compressed with gzip -9n (no name, no
# time: the same bytes at every build). The generator and the tests stay in
# the build tree.
include(GNUInstallDirs)

# Installing builds nothing: CPack's "preinstall" step would otherwise build
# the whole tree (tests, benchmarks) just to package two programs. Build
# first (the default target makes everything that is installed).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

if(NOT TARGET quillbox OR NOT TARGET quillbox-docs)
  return()
endif()

# What is installed beside the programs, made in the build tree's package/.
set(package_dir ${PROJECT_BINARY_DIR}/package)
set(package_files "")
# qb_gzip(<source> <name>): package/<name>, compressed for installing.
function(qb_gzip source name)
  add_custom_command(
    OUTPUT ${package_dir}/${name}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${package_dir}
    COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${source} ${package_dir}/${name}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
  set(package_files ${package_files} ${package_dir}/${name} PARENT_SCOPE)
endfunction()
qb_gzip(${QB_MAN_PAGE} quillbox.1.gz)
qb_gzip(${PROJECT_SOURCE_DIR}/cmake/debian/changelog changelog.gz)

# Documentation folders by package name: CMAKE_INSTALL_DOCDIR names the
# project's only.
set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc)
install(TARGETS quillbox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT quillbox)
install(FILES ${package_dir}/quillbox.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT quillbox)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${package_dir}/changelog.gz
              ${PROJECT_SOURCE_DIR}/docs/mcp.md
        DESTINATION ${docdir}/quillbox COMPONENT quillbox)
# The places each shell searches by itself, under the prefix.
install(FILES ${QB_COMPLETIONS_DIR}/quillbox
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT quillbox)
install(FILES ${QB_COMPLETIONS_DIR}/_quillbox
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/site-functions COMPONENT quillbox)
install(FILES ${QB_COMPLETIONS_DIR}/quillbox.fish
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/fish/vendor_completions.d COMPONENT quillbox)
set(components quillbox)

if(TARGET quillbox-sandbox)
  set(QB_SANDBOX_MAN_PAGE ${PROJECT_BINARY_DIR}/quillbox-sandbox.1 CACHE INTERNAL "")
  add_custom_command(
    OUTPUT ${QB_SANDBOX_MAN_PAGE}
    COMMAND ${CMAKE_COMMAND} -DSANDBOX=$<TARGET_FILE:quillbox-sandbox>
            -DTEMPLATE=${PROJECT_SOURCE_DIR}/man/quillbox-sandbox.1.in -DVERSION=${PROJECT_VERSION}
            -DOUTPUT=${QB_SANDBOX_MAN_PAGE} -P ${PROJECT_SOURCE_DIR}/cmake/sandbox_man.cmake
    DEPENDS quillbox-sandbox ${PROJECT_SOURCE_DIR}/man/quillbox-sandbox.1.in
            ${PROJECT_SOURCE_DIR}/cmake/sandbox_man.cmake
    COMMENT "Writing the manual page quillbox-sandbox.1"
    VERBATIM)
  add_custom_target(quillbox-sandbox-docs ALL DEPENDS ${QB_SANDBOX_MAN_PAGE})
  qb_gzip(${QB_SANDBOX_MAN_PAGE} quillbox-sandbox.1.gz)
  install(FILES ${package_dir}/quillbox-sandbox.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT sandbox)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${package_dir}/changelog.gz
          DESTINATION ${docdir}/quillbox-sandbox COMPONENT sandbox)
  list(APPEND components sandbox)
endif()
# The pages are made by other targets (in other folders), so this one runs
# after them.
add_custom_target(quillbox-package-files ALL DEPENDS ${package_files})
add_dependencies(quillbox-package-files quillbox-docs)
if(TARGET quillbox-sandbox-docs)
  add_dependencies(quillbox-package-files quillbox-sandbox-docs)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillbox)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "quillbox developers <quillbox@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};quillbox;ALL;/")
set(CPACK_COMPONENTS_ALL ${components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_QUILLBOX_PACKAGE_NAME quillbox)
# Each package's description: its own first line (the synopsis dpkg and apt
# list), then lines that fit 80 columns. No CPACK_PACKAGE_DESCRIPTION_SUMMARY:
# CPack would put it in front of both as their common first line.
string(JOIN "\n" CPACK_COMPONENT_QUILLBOX_DESCRIPTION
  "mail client for a service whose mailboxes belong to Nostr keys"
  "quillbox reads, waits for and sends mail of a hosted mail service whose"
  "mailboxes belong to Nostr identities. An account is one secp256k1 key;"
  "every request is signed (NIP-98), and paid requests are settled over"
  "Lightning, optionally from a built-in Cashu ecash wallet.")
set(CPACK_DEBIAN_SANDBOX_PACKAGE_NAME quillbox-sandbox)
set(CPACK_DEBIAN_SANDBOX_PACKAGE_SECTION devel)
string(JOIN "\n" CPACK_COMPONENT_SANDBOX_DESCRIPTION
  "local stand-in for the quillbox mail service, a mint and a Lightning service"
  "quillbox-sandbox serves the mail service of quillbox, a Cashu mint and a"
  "Lightning-address service on 127.0.0.1, speaking their real formats, so"
  "sign-up flows, clients and wallets can be tested offline.")
# dpkg-shlibdeps (from dpkg-dev) names the packages of the libraries the
# executables actually link: libsecp256k1, libsodium, libcurl, libssl ...
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
include(CPack)
