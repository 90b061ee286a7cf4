#!/bin/bash
# The least work any combiner must do on ./charts, run from the tree's root: the same
# "find" listings, every manifest's bytes appended after the separator to its category's
# combined file, and one "cat" of each combined file. No names are read, so repeated
# names are kept; on a tree without them the combined files equal the tool's.
#
# The shell cannot hold arbitrary bytes, so "cat" copies them, run by "xargs" once per
# category (more often only past the argument limit) on the list of the category's
# manifests with a file holding the separator before, between and after them.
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
  parts=$separator
  if ((${#experiments[@]} > 0)); then
    printf -v manifests "\n%s/experiment.yaml\n${separator//%/%%}" "${experiments[@]}"
    parts+=$manifests
  fi
  xargs -d '\n' cat -- <<<"$parts" >"$category/experiments.yaml"
  cat -- "$category/experiments.yaml" >/dev/null
done
