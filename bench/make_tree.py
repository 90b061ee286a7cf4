#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes a charts repository of C categories by E experiments for the benchmarks.

The manifests come from the real corpus beside the checkout (../shared/corpus/real,
listed in its INDEX.tsv) when it is there, else they are made here. Every category gets
an empty experiments.yaml. Within a category the names are unique unless a share of
repeated names is asked for; a repeated name is a copy of an earlier manifest of the same
category. The same arguments and seed give the same tree, byte for byte.

  bench/make_tree.py OUT [--categories C] [--experiments E] [--dup-share F]
                         [--max-size BYTES] [--seed S] [--corpus DIR | --synthetic]
"""

import argparse
import random
import sys
from pathlib import Path

DEFAULT_CORPUS = Path(__file__).resolve().parent.parent.parent / "shared" / "corpus" / "real"


class TreeError(Exception):
    pass


def category_dir(index):
    return f"cat-{index:04d}"


def experiment_dir(index):
    return f"exp-{index:06d}"


def load_corpus(corpus, max_size):
    """(name, path) of every listed manifest of at most max_size bytes, in index order."""
    entries = []
    with open(corpus / "INDEX.tsv", encoding="utf-8") as index:
        next(index)  # header: path, bytes, documents, kind, name
        for line in index:
            path, size, _documents, _kind, name = line.rstrip("\n").split("\t")
            if max_size is None or int(size) <= max_size:
                entries.append((name, corpus / path))
    return entries


def pick_distinct(rng, entries, count):
    """count entries with pairwise distinct names, drawn uniformly over the files."""
    chosen, names = [], set()
    for name, path in rng.sample(entries, len(entries)):
        if len(chosen) == count:
            break
        if name not in names:
            names.add(name)
            chosen.append(path)
    return chosen


KINDS = ["NetworkFault", "PodFault", "NodeFault", "IOFault", "TimeFault"]
ACTIONS = ["delay", "loss", "kill", "restart-container", "cpu-stress", "disk-fill", "skew"]
APPS = ["ledger", "checkout", "api", "cache", "search", "billing", "gateway", "auth"]


def synthetic_manifest(rng, category, index, max_size):
    """A realistic experiment manifest of a size drawn around the corpus median."""
    kind = rng.choice(KINDS)
    name = f"{kind.lower()}-{category}-{index}"
    target = min(int(rng.lognormvariate(6.6, 0.9)) + 300, max_size or 1 << 16)
    head = (
        "apiVersion: faults.example.org/v1alpha1\n"
        f"kind: {kind}\n"
        "metadata:\n"
        f"  name: {name}\n"
        f"  namespace: {rng.choice(APPS)}\n"
        "  labels:\n"
        f"    faults.example.org/category: {category}\n"
        f"    app.kubernetes.io/part-of: {rng.choice(APPS)}\n"
        "  annotations:\n"
        f"    faults.example.org/created: 2024-0{rng.randint(1, 9)}-1{rng.randint(0, 9)}T08:30:00Z\n"
        "fault:\n"
        f"  action: {rng.choice(ACTIONS)}\n"
        f"  duration: {rng.randint(1, 60)}m\n"
        f"  enabled: {rng.choice(['true', 'false', 'yes', 'off'])}\n"
        "  target:\n"
        "    selector:\n"
        "      matchLabels:\n"
        f"        app: {rng.choice(APPS)}\n"
        f"    mode: {rng.choice(['one', 'all', 'fixed', 'percent'])}\n"
        f"    value: {rng.randint(1, 100)}\n"
        "  description: |\n"
        "    Injects the fault into the selected pods and watches the checks below;\n"
        "    the run is aborted as soon as one of them fails twice in a row.\n"
        "  checks:\n"
    )
    if max_size is not None and len(head) > max_size:
        raise TreeError(f"made manifests need at least {len(head)} bytes, --max-size is {max_size}")
    parts, size = [head], len(head)
    for check in range(10_000):
        item = (
            f"    - name: check-{check}\n"
            f"      probe: {rng.choice(['http', 'metrics', 'kubernetes'])}\n"
            f"      url: \"http://{rng.choice(APPS)}.svc:{rng.randint(1024, 9999)}/healthz\"\n"
            f"      expectStatus: {rng.choice(['200', '204', '0x1F4'])}\n"
            f"      threshold: {rng.random():.3f}\n"
            f"      every: {rng.randint(1, 30)}s\n"
        )
        if size + len(item) > target:
            break
        parts.append(item)
        size += len(item)
    return "".join(parts).encode()


def write_file(path, data):
    with open(path, "wb") as file:
        file.write(data)


def make_tree(out, categories, experiments, dup_share=0.0, max_size=None, seed=1,
              corpus=DEFAULT_CORPUS, synthetic=False):
    """Writes OUT/charts; returns the source, the manifest count, total and largest bytes."""
    if not 0 <= dup_share < 1:
        raise TreeError("--dup-share must lie in [0, 1)")
    rng = random.Random(seed)
    use_corpus = not synthetic and (corpus / "INDEX.tsv").is_file()
    entries = load_corpus(corpus, max_size) if use_corpus else []
    cache = {}

    def corpus_bytes(path):
        if path not in cache:
            cache[path] = path.read_bytes()
        return cache[path]

    repeats = min(round(experiments * dup_share), max(experiments - 1, 0))
    uniques = experiments - repeats
    distinct = len({name for name, _ in entries})
    if use_corpus and distinct < uniques:
        raise TreeError(f"the corpus holds only {distinct} distinct names within the size limit, "
                        f"{uniques} are needed per category: use --synthetic or fewer experiments")
    charts = Path(out) / "charts"
    count = total = largest = 0
    for c in range(categories):
        category = category_dir(c)
        if use_corpus:
            manifests = [corpus_bytes(path) for path in pick_distinct(rng, entries, uniques)]
        else:
            manifests = [synthetic_manifest(rng, category, i, max_size) for i in range(uniques)]
        # A repeat copies an earlier manifest of the category, so it carries an earlier name.
        for _ in range(repeats):
            position = rng.randint(1, len(manifests))
            manifests.insert(position, manifests[rng.randrange(position)])
        directory = charts / category
        directory.mkdir(parents=True)
        write_file(directory / "experiments.yaml", b"")
        for e, data in enumerate(manifests):
            (directory / experiment_dir(e)).mkdir()
            write_file(directory / experiment_dir(e) / "experiment.yaml", data)
            count += 1
            total += len(data)
            largest = max(largest, len(data))
    return ("corpus" if use_corpus else "made"), count, total, largest


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out", help="directory to create the tree in (it gets ./charts)")
    parser.add_argument("--categories", type=int, default=100)
    parser.add_argument("--experiments", type=int, default=100)
    parser.add_argument("--dup-share", type=float, default=0.0,
                        help="share of the experiments that repeat an earlier name of their category")
    parser.add_argument("--max-size", type=int, help="leave out manifests above this many bytes")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--corpus", type=Path, default=DEFAULT_CORPUS)
    parser.add_argument("--synthetic", action="store_true", help="make the manifests, even with a corpus")
    args = parser.parse_args()
    if (Path(args.out) / "charts").exists():
        sys.exit(f"make_tree: {args.out}/charts exists already")
    try:
        source, count, total, largest = make_tree(args.out, args.categories, args.experiments, args.dup_share,
                                          args.max_size, args.seed, args.corpus, args.synthetic)
    except TreeError as error:
        sys.exit(f"make_tree: {error}")
    print(f"{args.categories} x {args.experiments} ({source}): {count} manifests, "
          f"{total / 1e6:.1f} MB, largest {largest} bytes")


if __name__ == "__main__":
    main()
