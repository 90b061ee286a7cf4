#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The hooks of .pre-commit-hooks.yaml end to end: pre-commit try-repo, offline, on a
# scratch git repository made from the example, with the built tool first on PATH.
#   tests/pre_commit_hooks_test.sh SOURCE_DIR TOOL_DIR
# Exit status 77 (skipped) without pre-commit, git, or a git checkout to try.
set -eu

source_dir=$1
tool_dir=$2
if ! command -v pre-commit >/dev/null || ! command -v git >/dev/null; then echo "pre-commit or git missing"; exit 77; fi
git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1 || { echo "$source_dir is not a git checkout"; exit 77; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Only the scratch repository's own settings count; pre-commit keeps its cache here.
export HOME="$scratch/home" PRE_COMMIT_HOME="$scratch/cache" XDG_CACHE_HOME="$scratch/cache"
export GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=test GIT_AUTHOR_EMAIL=test@example.org
export GIT_COMMITTER_NAME=test GIT_COMMITTER_EMAIL=test@example.org
# A find that lists every directory in reverse byte order: a hook that did not sort
# would then write and check the combined files in that order, on any file system.
real_find=$(command -v find)
mkdir "$HOME" "$scratch/bin"
cat >"$scratch/bin/find" <<EOF
#!/bin/sh
listing=\$("$real_find" "\$@") || exit
[ -z "\$listing" ] || printf '%s\\n' "\$listing" | LC_ALL=C sort -r
EOF
chmod +x "$scratch/bin/find"
export PATH="$scratch/bin:$tool_dir:$PATH"

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# Runs one hook; `expect` is the exit status wanted, the rest goes to pre-commit run.
hook() {
  expect=$1
  shift
  status=0
  pre-commit try-repo "$source_dir" "$@" >"$scratch/output" 2>&1 || status=$?
  if [ "$status" -ne "$expect" ]; then
    fail "pre-commit try-repo $* gave $status, not $expect"
    cat "$scratch/output"
  fi
}

output_has() {
  grep -qF -- "$1" "$scratch/output" || { fail "the output lacks '$1'"; cat "$scratch/output"; }
}

repo="$scratch/repo"
cp -R "$source_dir/examples" "$repo"
cd "$repo"
git init -q
# The example's combined files are in the sorted order, which the hooks keep by default.
combine-all-crs --check --sort >/dev/null || fail "the example is not up to date in the sorted order"
combine-all-crs --check >/dev/null && fail "the reversed listing does not change the order of the example"
git add -A
git commit -q -m example

echo "== an up-to-date sorted tree passes both hooks, which sort without args"
hook 0 combine-all-crs-check --all-files
output_has "check the combined experiment files"
output_has "Passed"
hook 0 combine-all-crs --all-files
git diff --quiet || fail "the rebuild hook changed an up-to-date tree"

echo "== a staged manifest change: the check names the stale file, the rebuild fixes it"
printf '  extra: staged\n' >>charts/network/latency/experiment.yaml
git add charts/network/latency/experiment.yaml
hook 1 combine-all-crs-check
output_has "./charts/network/experiments.yaml"
git diff --quiet || fail "the check hook wrote a file"
hook 1 combine-all-crs
output_has "files were modified by this hook"
[ "$(git diff --name-only)" = "charts/network/experiments.yaml" ] || fail "the rebuild hook did not rewrite just the stale file"
grep -q 'extra: staged' charts/network/experiments.yaml || fail "the rebuilt file lacks the change"
git add charts/network/experiments.yaml
hook 0 combine-all-crs-check
hook 0 combine-all-crs
git commit -q -m "latency: extra"

echo "== only changes below charts/ start the hooks"
printf '  extra: committed\n' >>charts/nodes/cpu-stress/experiment.yaml
git commit -q -a -m "cpu-stress: extra, combined file left stale"
printf 'notes\n' >NOTES.txt
git add NOTES.txt
hook 0 combine-all-crs-check
output_has "Skipped"
hook 1 combine-all-crs-check --all-files
output_has "./charts/nodes/experiments.yaml"

[ "$failures" -eq 0 ] || exit 1
echo "all hooks behave"
