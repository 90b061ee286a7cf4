#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""The combine run as a user might write it instead, with PyYAML's C loader.

Run from the tree's root: for every category of ./charts, the first manifest of each
metadata.name goes into experiments.yaml, after the separator and followed by it; the
file is then printed through "cat" to standard error.
"""

import os
import subprocess
import sys

import yaml

SEPARATOR = b"\n---\n"


def subdirectories(parent):
    return [entry.path for entry in os.scandir(parent) if entry.is_dir(follow_symlinks=False)]


def combine(category):
    combined = os.path.join(category, "experiments.yaml")
    names = set()
    with open(combined, "wb") as out:
        out.write(SEPARATOR)
        for experiment in subdirectories(category):
            try:
                with open(os.path.join(experiment, "experiment.yaml"), "rb") as manifest:
                    data = manifest.read()
            except FileNotFoundError:
                continue
            name = next(yaml.load_all(data, Loader=yaml.CSafeLoader))["metadata"]["name"]
            if name not in names:
                names.add(name)
                out.write(data + SEPARATOR)
    printed = subprocess.run(["cat", combined], capture_output=True, check=True).stdout
    sys.stderr.buffer.write(b"data: " + printed.strip() + b"\n")


def main():
    for category in subdirectories("./charts"):
        combine(category)


if __name__ == "__main__":
    main()
