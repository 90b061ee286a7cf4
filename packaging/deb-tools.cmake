# SPDX-License-Identifier: Apache-2.0
# Read by cpack before it makes a package. Its version is the one the build named last
# (cmake/version.cmake), which follows the commit, unlike the configured one.
if(NOT EXISTS "${CPACK_CRS_VERSION_FILE}")
  message(FATAL_ERROR "no ${CPACK_CRS_VERSION_FILE}: build the project before packaging it")
endif()
include("${CPACK_CRS_VERSION_FILE}")
set(CPACK_PACKAGE_VERSION "${CRS_PACKAGE_VERSION}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${CRS_PACKAGE_VERSION}")

# The Debian package's Depends line comes from
# dpkg-shlibdeps, run on the files that `file` calls dynamically linked; without either
# tool CPack still writes a package, only one that depends on nothing. So none is made.
if(CPACK_GENERATOR STREQUAL "DEB")
  # A program is one that may be run, not merely read.
  cmake_policy(SET CMP0109 NEW)
  set(crs_missing)
  foreach(tool IN ITEMS dpkg-shlibdeps file)
    find_program(crs_found_${tool} NAMES ${tool} NO_CACHE)
    if(NOT crs_found_${tool})
      list(APPEND crs_missing ${tool})
    endif()
  endforeach()
  if(crs_missing)
    list(JOIN crs_missing " and " crs_missing)
    message(FATAL_ERROR
      "no Debian package without its dependencies: they are read from the binary by "
      "dpkg-shlibdeps (of dpkg-dev) and file, and ${crs_missing} cannot be found; "
      "tools/install-deps --package installs both")
  endif()
endif()
