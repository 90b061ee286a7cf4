# SPDX-License-Identifier: Apache-2.0
# What is installed beside the binary, and the Debian package made of it all (cpack
# --preset deb). The binary's own install rule lives with its target.
include(GNUInstallDirs)

# Manual pages and changelogs are installed compressed, as Debian wants them: gzip -9n
# leaves no name or time in the file, so the bytes depend on the text alone.
set(CRS_DOC_DIR "${CMAKE_INSTALL_DATADIR}/doc/${PROJECT_NAME}")
# The changelog names the package's version, which the build writes (crs_version).
set(CRS_COMPRESSED)
foreach(source IN ITEMS "${CMAKE_CURRENT_SOURCE_DIR}/docs/combine-all-crs.1" "${CRS_VERSION_DIR}/changelog")
  get_filename_component(name "${source}" NAME)
  set(compressed "${CMAKE_CURRENT_BINARY_DIR}/packaging/${name}.gz")
  add_custom_command(OUTPUT "${compressed}"
    COMMAND gzip -9n -c "${source}" > "${compressed}"
    DEPENDS "${source}"
    COMMENT "Compressing ${name}")
  list(APPEND CRS_COMPRESSED "${compressed}")
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${CRS_COMPRESSED})
add_dependencies(compressed_docs crs_version)

install(FILES "${CMAKE_CURRENT_BINARY_DIR}/packaging/combine-all-crs.1.gz"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
# The docs are the users': what the tool does, its options and exit status, and its use
# in CI with the recipes of docs/ci/ as examples; the repository's README is the
# developers'.
install(FILES docs/usage.md DESTINATION "${CRS_DOC_DIR}" RENAME README.md)
install(FILES packaging/copyright "${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz"
        DESTINATION "${CRS_DOC_DIR}")
install(DIRECTORY docs/ci/ DESTINATION "${CRS_DOC_DIR}/examples")

set(CPACK_PACKAGE_CONTACT "combine-all-crs maintainers <maintainers@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "rebuild the combined manifest files of experiment charts")
set(CPACK_PACKAGE_DESCRIPTION
  "combine-all-crs gathers every experiment's custom-resource manifest of a\n"
  "charts repository into its category's experiments.yaml, byte for byte, the\n"
  "first manifest of each resource name only. A check mode tells CI whether the\n"
  "combined files are up to date without writing them.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies (libyaml, libxxhash, libstdc++, libc) come from the binary, via dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_SOURCE_DIR}/packaging/deb-tools.cmake")
# The package's version, written by the build, which deb-tools.cmake reads when cpack runs.
set(CPACK_CRS_VERSION_FILE "${CRS_VERSION_DIR}/crs_version.cmake")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Not CPACK_STRIP_FILES: the release binary is linked stripped (-s, beside its target),
# so the package and a plain install ship the same bytes and nothing strips it twice.
include(CPack)
