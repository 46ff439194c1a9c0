"""The cost of registering a collection as the catalog grows, tarnwick beside sqlite3 in the same run.

Each engine registers many small collections (three fields, one index) in a file database, each
registration its own durable commit: tarnwick's register_collection, sqlite3's CREATE TABLE with a
CREATE INDEX in one transaction (WAL mode, synchronous=FULL). The registrations are timed in groups
of 1,000; the table gives the time of the first group, of the last one and of all of them, and the
ratio of the last group to the first: a catalog whose registrations do not slow down as it grows
stays near 1.

    .venv/bin/python bench/registrations.py                  # 10,000 collections
    .venv/bin/python bench/registrations.py --collections 3000
    .venv/bin/python bench/registrations.py --quick          # a small smoke run (the tests use it)

The engines take turns group by group, so that drift of the machine falls on both. Afterwards each
database is reopened and must list every collection; otherwise the run ends with status 1.
"""

import argparse
import json
import sqlite3
import sys
import tempfile
import time
from pathlib import Path

import tarnwick

GROUP = 1_000
FIELDS = json.dumps([{"path": ["id"], "type": "int64"}, {"path": ["name"], "type": "string"},
                     {"path": ["age"], "type": "int64"}])
INDEXES = json.dumps([{"name": "by_age", "path": ["age"], "kind": "index"}])


class Tarnwick:
    label = "tarnwick"

    def __init__(self, path):
        self.path = path
        self.db = tarnwick.Database.open(path)

    def register(self, names):
        for name in names:
            self.db.register_collection(name, FIELDS, "id", INDEXES)

    def names_after_reopen(self):
        del self.db
        return set(tarnwick.Database.open(self.path, read_only=True).collection_names())


class Sqlite:
    label = "sqlite3"

    def __init__(self, path):
        self.path = path
        self.db = sqlite3.connect(path, isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=FULL")

    def register(self, names):
        for name in names:
            self.db.execute("BEGIN")
            self.db.execute(f"CREATE TABLE {name} (id INTEGER PRIMARY KEY, name TEXT NOT NULL, age INTEGER NOT NULL)")
            self.db.execute(f"CREATE INDEX {name}_by_age ON {name} (age)")
            self.db.execute("COMMIT")

    def names_after_reopen(self):
        self.db.close()
        db = sqlite3.connect(self.path)
        return {row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}


def seconds_of(call, argument):
    start = time.perf_counter()
    call(argument)
    return time.perf_counter() - start


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--collections", type=int, default=10_000)
    parser.add_argument("--quick", action="store_true", help="a small smoke run: 2,000 collections")
    args = parser.parse_args(argv)
    if args.quick:
        args.collections = 2 * GROUP
    names = [f"c{i:06d}" for i in range(args.collections)]
    groups = [names[i:i + GROUP] for i in range(0, len(names), GROUP)]
    failed = False
    with tempfile.TemporaryDirectory() as tmp:
        engines = [Tarnwick(str(Path(tmp) / "catalog.tarnwick")), Sqlite(str(Path(tmp) / "catalog.sqlite"))]
        times = {engine.label: [] for engine in engines}
        for group in groups:
            for engine in engines:  # turn by turn, group by group
                times[engine.label].append(seconds_of(engine.register, group))
        for engine in engines:
            if engine.names_after_reopen() != set(names):
                print(f"{engine.label}: the reopened database does not list every collection", file=sys.stderr)
                failed = True

    print(f"{args.collections:,} collections, each registered in a commit of its own, timed in groups of {GROUP:,}")
    print(f"{'engine':<10} {'first group s':>14} {'last group s':>13} {'all s':>9} {'last/first':>11}")
    for label, groups_s in times.items():
        print(f"{label:<10} {groups_s[0]:>14.3f} {groups_s[-1]:>13.3f} {sum(groups_s):>9.3f} "
              f"{groups_s[-1] / groups_s[0]:>11.2f}")
    for label, groups_s in times.items():
        print(f"{label} groups (s): " + " ".join(f"{t:.2f}" for t in groups_s))
    ours, theirs = sum(times["tarnwick"]), sum(times["sqlite3"])
    print(f"tarnwick / sqlite3, all registrations: {ours / theirs:.2f}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
