#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# cmake/version.cmake on scratch trees: a git work tree (its commit, the commit's date in
# UTC, a changed tracked file), the same again (nothing rewritten), a new commit, a tree
# without git of its own inside a repository (the suffix stands in), and no git at all.
#   tests/version_test.sh SOURCE_DIR CMAKE
# Exit status 77 (skipped) without git.
set -eu

source_dir=$1
cmake=$2
command -v git >/dev/null || { echo "git missing"; exit 77; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=test GIT_AUTHOR_EMAIL=test@example.org
export GIT_COMMITTER_NAME=test GIT_COMMITTER_EMAIL=test@example.org
mkdir "$HOME"

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# Names the version of the tree $1 into $scratch/out, with the suffix $2 and the git $3.
name() {
  "$cmake" -DSOURCE_DIR="$1" -DOUTPUT_DIR="$scratch/out" -DPROJECT_VERSION=1.0.0 -DSUFFIX="$2" -DGIT="$3" \
    -DCHANGELOG_IN="$source_dir/packaging/changelog.in" -P "$source_dir/cmake/version.cmake"
}

# The tool's version, the package's, and the changelog's first line as named last.
expect() {
  what=$1
  tool=$2
  package=$3
  [ "$(cat "$scratch/out/crs_version.hpp")" = "$(printf '// Written by cmake/version.cmake at every build.\n#pragma once\n#define CRS_VERSION "%s"' "$tool")" ] ||
    fail "$what: the tool's version is not $tool: $(cat "$scratch/out/crs_version.hpp")"
  [ "$(cat "$scratch/out/crs_version.cmake")" = "set(CRS_PACKAGE_VERSION \"$package\")" ] ||
    fail "$what: the package's version is not $package: $(cat "$scratch/out/crs_version.cmake")"
  [ "$(head -n 1 "$scratch/out/changelog")" = "combine-all-crs ($package) unstable; urgency=medium" ] ||
    fail "$what: the changelog names another version: $(head -n 1 "$scratch/out/changelog")"
}

tree=$scratch/tree
mkdir -p "$tree/sub"
echo one >"$tree/file"
echo inside >"$tree/sub/file"
git -C "$tree" init -q
git -C "$tree" add -A
# A date whose UTC day is not its local one.
GIT_COMMITTER_DATE='2026-12-20T00:30:05+0100' git -C "$tree" commit -q -m one
hex=$(git -C "$tree" rev-parse HEAD | cut -c 1-12)
name "$tree" ignored git
expect "a clean work tree" "1.0.0+g$hex" "1.0.0+git20261219233005.g$hex"

# Named again unchanged, nothing is written, so nothing is built again.
touch -d '2000-01-01' "$scratch/out/crs_version.hpp" "$scratch/out/crs_version.cmake" "$scratch/out/changelog"
name "$tree" ignored git
[ -z "$(find "$scratch/out" -type f -newermt '2000-01-02')" ] || fail "an unchanged version is written again"

echo untracked >"$tree/new"
name "$tree" "" git
expect "an untracked file" "1.0.0+g$hex" "1.0.0+git20261219233005.g$hex"
echo two >"$tree/file"
name "$tree" "" git
expect "a changed file" "1.0.0+g$hex+dirty" "1.0.0+git20261219233005.g$hex+dirty"

git -C "$tree" add file
GIT_COMMITTER_DATE='2027-01-02T03:04:05+0000' git -C "$tree" commit -q -m two
hex=$(git -C "$tree" rev-parse HEAD | cut -c 1-12)
name "$tree" "" git
expect "a new commit" "1.0.0+g$hex" "1.0.0+git20270102030405.g$hex"

# Inside a repository, but not its top: no commit of its own, so the suffix stands in,
# made a Debian version for the package.
name "$tree/sub" "v1/rc-2" git
expect "a tree without git of its own" "1.0.0+v1/rc-2" "1.0.0+v1.rc.2"
name "$tree" "g0123456789ab" ""
expect "no git program" "1.0.0+g0123456789ab" "1.0.0+g0123456789ab"
name "$tree/sub" "" git
expect "neither git nor a suffix" "1.0.0" "1.0.0"

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "cmake/version.cmake names each tree's version"
