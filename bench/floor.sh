#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# The least work any combiner must do on ./charts, run from the tree's root: the same
# "find" listings, every manifest's bytes appended after the separator to its category's
# combined file, and one "cat" of each combined file. No names are read, so repeated
# names are kept; on a tree without them the combined files equal the tool's.
#
# The shell cannot hold arbitrary bytes, so "cat" copies them: one call per category on
# the list of its manifests with a file holding the separator before, between and after
# them ("xargs" splits the list over several calls past the argument limit).
set -euo pipefail

separator=${TMPDIR:-/tmp}/floor-separator.$$
printf '\n---\n' >"$separator"
trap 'rm -f -- "$separator"' EXIT

# Listings are split at line feeds by the shell itself, since "read" and "mapfile" take
# a pipe one byte per system call.
set -f
IFS=$'\n'
# shellcheck disable=SC2207
categories=($(find ./charts -maxdepth 1 -mindepth 1 -type d))
for category in "${categories[@]}"; do
  # shellcheck disable=SC2207
  experiments=($(find "$category" -maxdepth 1 -mindepth 1 -type d))
  list=$separator
  if ((${#experiments[@]} > 0)); then
    printf -v manifests "\n%s/experiment.yaml\n${separator//%/%%}" "${experiments[@]}"
    list+=$manifests
  fi
  if ((${#list} < 1 << 20)); then
    # shellcheck disable=SC2086
    cat -- $list
  else
    xargs -d '\n' cat -- <<<"$list"
  fi >"$category/experiments.yaml"
  cat -- "$category/experiments.yaml" >/dev/null
done
