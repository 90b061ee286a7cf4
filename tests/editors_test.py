#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Editors read the gnu format: a check of a repository with a problem of each kind at a
known line, its `--format=gnu` output read by vim's quickfix (its default errorformat)
and by Emacs's compilation-mode, must put every line on its file, line and column (and,
for Emacs, its severity). Lines of a kind in KNOWN_UNPLACED have no line number yet: they
are reported, and must be placed right once they have one.

  tests/editors_test.py TOOL
Exit status 77 (skipped) without a vim that has quickfix or without emacs.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

# The kinds whose gnu lines carry no line number yet; to be emptied once every problem
# has a position.
KNOWN_UNPLACED = set()


def manifest(name, before=""):
    return f"{before}kind: PodFault\nmetadata:\n  name: {name}\n"


def combined(*manifests):
    return "\n---\n" + "".join(m + "\n---\n" for m in manifests)


# The fixture, below repo/, and the problem that each file has: kind, severity, line and
# column, where the positions are those that each kind is placed at.
KILL = manifest("pod-kill")
STALE = combined(KILL).replace("  name: pod-kill", "  name: pod-kill-old")
FILES = {
    "charts/bad/experiments.yaml": combined(),
    "charts/bad/broken/experiment.yaml": "kind: PodFault\nmetadata:\n  name: x\n bad: [\n",
    "charts/bad/empty/experiment.yaml": manifest('""'),
    "charts/bad/json/experiment.yaml": '{"metadata": {"name": "j"}}\n',
    "charts/dup/experiments.yaml": STALE,
    "charts/dup/a/experiment.yaml": KILL,
    "charts/dup/b/experiment.yaml": manifest("pod-kill", "# the same name again\n"),
    "charts/missing/e/experiment.yaml": manifest("m"),
    # Quotes inside a quoted name, value or echoed manifest, each before a number and
    # ": ", which vim's default errorformat would read as another file and line.
    "charts/quotes/experiments.yaml": combined(),
    "charts/quotes/a/experiment.yaml": manifest("'x\" 7: y'"),
    "charts/quotes/b/experiment.yaml": manifest("'x\" 7: y'"),
    "charts/quotes/c/experiment.yaml": manifest('!!int "x\\" 7: y"'),
    "charts/quotes/d/experiment.yaml": "metadata:\n  name: d\nnote: '\"a\" 7: b'\n",
}
PROBLEMS = {
    "repo/charts/bad/broken/experiment.yaml": ("syntax", "error", 4, 2),
    "repo/charts/bad/empty/experiment.yaml": ("missing-name", "error", 3, 9),
    "repo/charts/bad/json/experiment.yaml": ("missing-kind", "error", 1, 1),
    "repo/charts/dup/b/experiment.yaml": ("duplicate-name", "warning", 4, 9),
    "repo/charts/dup/experiments.yaml": ("stale", "error", 5, 1),
    "repo/charts/missing/experiments.yaml": ("open", "error", 1, 1),
    "repo/charts/quotes/b/experiment.yaml": ("duplicate-name", "warning", 3, 9),
    "repo/charts/quotes/c/experiment.yaml": ("bad-value", "error", 3, 9),
    "repo/charts/quotes/d/experiment.yaml": ("missing-kind", "error", 1, 1),
}

# Every quickfix entry as JSON: its file, line, column and whether it was recognised.
VIM_LIST = ("call writefile([json_encode(map(getqflist(), {_, e -> {'file': bufname(e.bufnr), "
            "'line': e.lnum, 'column': e.col, 'valid': e.valid}}))], 'vim.json')")

# For every line of the file: its error's file, line, column and type (2 an error, 1 a
# warning) as compilation-mode parses them, or null.
EMACS_LIST = r"""
(progn
  (require 'compile)
  (require 'json)
  (let (entries)
    (with-temp-buffer
      (insert-file-contents "gnu.txt")
      (compilation-mode)
      (compilation--ensure-parse (point-max))
      (goto-char (point-min))
      (while (not (eobp))
        (let* ((start (line-beginning-position))
               (end (line-end-position))
               (at (if (get-text-property start 'compilation-message) start
                     (next-single-property-change start 'compilation-message nil end)))
               (message (and at (< at end) (get-text-property at 'compilation-message)))
               (where (and message (compilation--message->loc message))))
          (push (if where
                    (list (cons 'file (caar (compilation--loc->file-struct where)))
                          (cons 'line (compilation--loc->line where))
                          (cons 'column (compilation--loc->col where))
                          (cons 'type (compilation--message->type message)))
                  nil)
                entries))
        (forward-line 1)))
    (with-temp-file "emacs.json" (insert (json-encode (vconcat (nreverse entries)))))))
"""


def skip(reason):
    print(f"skipped: {reason}")
    sys.exit(77)


def run(command, cwd):
    done = subprocess.run(command, cwd=cwd, capture_output=True, text=True, stdin=subprocess.DEVNULL, check=False)
    if done.returncode != 0:
        raise SystemExit(f"{command[0]} failed ({done.returncode}): {done.stdout}{done.stderr}")
    return done


def main():
    tool = sys.argv[1]
    vim, emacs = shutil.which("vim"), shutil.which("emacs")
    if not vim or not emacs:
        skip("vim or emacs is missing (tools/install-deps --test installs them)")
    if "+quickfix" not in subprocess.run([vim, "--version"], capture_output=True, text=True, check=False).stdout:
        skip(f"{vim} has no quickfix")
    with tempfile.TemporaryDirectory() as scratch:
        top = Path(scratch)
        for name, content in FILES.items():
            (top / "repo" / name).parent.mkdir(parents=True, exist_ok=True)
            (top / "repo" / name).write_text(content)
        check = subprocess.run([tool, "-C", "repo", "--check", "--sort", "--format=gnu"], cwd=top,
                               capture_output=True, text=True, check=False)
        if check.returncode != 2:
            raise SystemExit(f"the check gave {check.returncode}, not 2: {check.stdout}{check.stderr}")
        (top / "gnu.txt").write_text(check.stdout)
        lines = check.stdout.splitlines()
        run([vim, "-u", "NONE", "-i", "NONE", "-es", "-c", "cgetfile gnu.txt", "-c", VIM_LIST, "-c", "qa!"], top)
        run([emacs, "--batch", "-Q", "--eval", EMACS_LIST], top)
        placed_by = {"vim": json.loads((top / "vim.json").read_text()),
                     "emacs": json.loads((top / "emacs.json").read_text())}
    return judge(lines, placed_by)


def judge(lines, placed_by):
    failures, unplaced, seen, placed = [], {}, [], 0
    for editor, entries in placed_by.items():
        if len(entries) != len(lines):
            failures.append(f"{editor} read {len(entries)} entries from {len(lines)} lines")
    for index, line in enumerate(lines):
        path = next((p for p in PROBLEMS if line.startswith(p + ":")), None)
        if path is None:
            failures.append(f"a line of no file with a problem: {line}")
            continue
        seen.append(path)
        kind, severity, row, column = PROBLEMS[path]
        if not line.startswith(f"{path}:{row}:{column}: {severity}: ") and \
                not (kind in KNOWN_UNPLACED and line.startswith(f"{path}: {severity}: ")):
            failures.append(f"{kind}: expected at {path}:{row}:{column} as a {severity}: {line}")
        places = {}
        for editor, entries in placed_by.items():
            entry = entries[index] if index < len(entries) else None
            if editor == "vim":
                entry = entry if entry and entry["valid"] else None
            if entry is None:
                places[editor] = None
                continue
            places[editor] = (os.path.normpath(entry["file"]), entry["line"], entry["column"],
                              entry.get("type", {"error": 2, "warning": 1}[severity]))
        wanted = (path, row, column, {"error": 2, "warning": 1}[severity])
        if all(place == wanted for place in places.values()):
            placed += 1
            if kind in KNOWN_UNPLACED:
                failures.append(f"{kind} is placed now: take it out of KNOWN_UNPLACED")
        elif kind in KNOWN_UNPLACED and line.startswith(f"{path}: "):
            unplaced[kind] = line  # no line number to read
        else:
            failures.extend(f"{editor} puts {kind} at {place}, not {wanted}: {line}"
                            for editor, place in places.items() if place != wanted)
    for path in PROBLEMS:
        if seen.count(path) != 1:
            failures.append(f"{PROBLEMS[path][0]} of {path} is told {seen.count(path)} times")
    for kind, line in sorted(unplaced.items()):
        print(f"known, not placed yet: {kind}: {line}")
    for failure in failures:
        print(f"FAILED: {failure}")
    print(f"vim and emacs place {placed} of {len(lines)} gnu lines on their file and line")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
