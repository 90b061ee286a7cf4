# SPDX-License-Identifier: Apache-2.0
# Names the build's version, run as a script (cmake -P) when configuring and at every
# build, so that an incremental build after a pull or a commit names the new commit:
#   the tool's             PROJECT_VERSION+g<12 hex digits of the commit>, +dirty when a
#                          tracked file differs from it (--version, SARIF's driver);
#   the Debian package's   PROJECT_VERSION+git<commit date, UTC, YYYYMMDDhhmmss>.g<hex>,
#                          +dirty alike, so that apt orders builds by their commits' dates.
# Where SOURCE_DIR is no git work tree of its own (a download, an archive), SUFFIX stands
# in (PROJECT_VERSION+SUFFIX for both), and without it the version is PROJECT_VERSION.
#
# Each output is written only when its text changes, so that only what includes it is
# built again:
#   OUTPUT_DIR/crs_version.hpp     #define CRS_VERSION "..."
#   OUTPUT_DIR/crs_version.cmake   set(CRS_PACKAGE_VERSION "..."), for cpack
#   OUTPUT_DIR/changelog           CHANGELOG_IN with @CRS_PACKAGE_VERSION@ replaced
#
# Inputs (-D): SOURCE_DIR, OUTPUT_DIR, PROJECT_VERSION, CHANGELOG_IN, SUFFIX, GIT (the git
# program, or empty).
cmake_minimum_required(VERSION 3.25)

foreach(input IN ITEMS SOURCE_DIR OUTPUT_DIR PROJECT_VERSION CHANGELOG_IN)
  if(NOT DEFINED ${input} OR "${${input}}" STREQUAL "")
    message(FATAL_ERROR "version.cmake: ${input} is not set")
  endif()
endforeach()

# Runs git in SOURCE_DIR with the arguments after `out`; `out` is empty when it fails.
# It takes no lock (--no-optional-locks): builds of several presets run at once.
function(crs_git out)
  execute_process(COMMAND "${GIT}" --no-optional-locks -C "${SOURCE_DIR}" ${ARGN}
    RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    set(text "")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(commit "")
if(GIT)
  # Only a work tree whose top is SOURCE_DIR itself: a source tree without .git that
  # lies inside another repository must not take that repository's commit.
  crs_git(top rev-parse --show-toplevel)
  file(REAL_PATH "${SOURCE_DIR}" source)
  if(top)
    file(REAL_PATH "${top}" top)
  endif()
  if(top STREQUAL source)
    crs_git(commit rev-parse --verify --quiet HEAD^{commit})
  endif()
endif()

if(commit MATCHES "^[0-9a-f]+$")
  string(SUBSTRING "${commit}" 0 12 hex)
  set(ENV{TZ} "UTC0")
  crs_git(date log -1 --format=%cd --date=format-local:%Y%m%d%H%M%S HEAD)
  crs_git(changes status --porcelain --untracked-files=no)
  set(dirty "")
  if(NOT changes STREQUAL "")
    set(dirty "+dirty")
  endif()
  set(version "${PROJECT_VERSION}+g${hex}${dirty}")
  set(package_version "${PROJECT_VERSION}+git${date}.g${hex}${dirty}")
elseif(NOT "${SUFFIX}" STREQUAL "")
  set(version "${PROJECT_VERSION}+${SUFFIX}")
  # A Debian version holds letters, digits and . + ~ only (no - : without a revision).
  string(REGEX REPLACE "[^A-Za-z0-9.+~]" "." package_suffix "${SUFFIX}")
  set(package_version "${PROJECT_VERSION}+${package_suffix}")
else()
  set(version "${PROJECT_VERSION}")
  set(package_version "${PROJECT_VERSION}")
endif()
if(version MATCHES "[\"\\\\]")
  message(FATAL_ERROR "version.cmake: the version '${version}' holds a quote or a backslash")
endif()

# Writes `text` to `path` unless it holds that already.
function(crs_write path text)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${text}")
endfunction()

file(MAKE_DIRECTORY "${OUTPUT_DIR}")
crs_write("${OUTPUT_DIR}/crs_version.hpp"
  "// Written by cmake/version.cmake at every build.\n#pragma once\n#define CRS_VERSION \"${version}\"\n")
crs_write("${OUTPUT_DIR}/crs_version.cmake" "set(CRS_PACKAGE_VERSION \"${package_version}\")\n")
file(READ "${CHANGELOG_IN}" changelog)
string(REPLACE "@CRS_PACKAGE_VERSION@" "${package_version}" changelog "${changelog}")
crs_write("${OUTPUT_DIR}/changelog" "${changelog}")
