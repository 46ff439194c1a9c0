"""Memory of an open database per stored row, as a Python process sees it.

Each size runs in a fresh interpreter: it opens a file database, registers the rows of
`vs_sqlite.py` (id, name, age, email, score, a nested address, a list of tags) with four indexes
(email unique, age, name, address.city), inserts the rows in transactions of 10,000, and reports
the growth of the resident set per row, beside the bytes per row of a compacted copy of the file
(its records and index entries). The rows are made in batches and dropped, so the Python objects
they were made from are not counted. Then the file is checkpointed and opened again in a fresh
interpreter, and the growth of that process's resident set by the open (and a first get) is set
beside the compacted copy as well: the memory an opened database holds.

    .venv/bin/python bench/row_memory.py                  # 100,000 and 1,000,000 rows
    .venv/bin/python bench/row_memory.py --rows 20000     # one size
"""

import argparse
import gc
import json
import os
import random
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import vs_sqlite  # noqa: E402  (the shape of the rows)

INDEXES = vs_sqlite.INDEXES + [
    {"name": "by_name", "path": ["name"], "kind": "index"},
    {"name": "by_city", "path": ["address", "city"], "kind": "index"},
]


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def measure(n):
    import tarnwick
    rng = random.Random(1)
    with tempfile.TemporaryDirectory() as tmp:
        db = tarnwick.Database.open(os.path.join(tmp, "m.tarnwick"))
        db.register_collection("people", json.dumps(vs_sqlite.FIELDS), "id", json.dumps(INDEXES))
        gc.collect()
        before = rss_bytes()
        batch = 10_000
        for start in range(0, n, batch):
            rows = vs_sqlite.make_rows(min(batch, n - start), rng)
            with db.transaction():
                for i, row in enumerate(rows):
                    row["id"] = start + i + 1
                    row["email"] = f"user{start + i + 1}@example.com"
                    db.insert("people", row)
            del rows
        gc.collect()
        grown = rss_bytes() - before
        copy = os.path.join(tmp, "copy.tarnwick")
        db.compact_to(copy)
        compacted = os.path.getsize(copy)
        db.checkpoint()
        path = db.path()
        db = None
        gc.collect()
        opened = int(subprocess.run([sys.executable, __file__, "--open", path], check=True, capture_output=True,
                                    text=True).stdout)
    print(f"{n:>10,} rows: resident set +{grown / n:7.1f} bytes/row; compacted copy {compacted / n:6.1f} bytes/row;"
          f" ratio {grown / compacted:4.2f}; reopened +{opened / n:7.1f} bytes/row, ratio {opened / compacted:4.2f}")


def measure_open(path):
    """Prints how much the resident set grows by opening `path` and reading one row."""
    import tarnwick
    gc.collect()
    before = rss_bytes()
    db = tarnwick.Database.open(path)
    db.get("people", 1)
    print(rss_bytes() - before)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, help="one size, in this process")
    parser.add_argument("--open", help=argparse.SUPPRESS)  # the reopen measurement's own process
    args = parser.parse_args()
    if args.open:
        measure_open(args.open)
        return
    if args.rows:
        measure(args.rows)
        return
    for n in (100_000, 1_000_000):
        subprocess.run([sys.executable, __file__, "--rows", str(n)], check=True)


if __name__ == "__main__":
    main()
