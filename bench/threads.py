"""Durable commits from two threads at once, each on a file database of its own, against one thread.

Each commit is one durable single-row insert (tarnwick: an insert outside a transaction; sqlite3:
an autocommitted INSERT in WAL mode with synchronous=FULL), with the rows of bench/vs_sqlite.py.
One thread commits `commits` rows to one database; then two threads, started together at a barrier,
commit `commits` rows each to two other databases. The rate is commits per second over the wall
time, and the figure of interest is the rate of two threads over the rate of one: while a commit
waits for the disk the other thread should run, so the ratio approaches 2 when the engine lets go
of the interpreter lock for its file work. sqlite3 does the same in the same run, the engines
alternating per repetition; the table shows medians, and the ratios of tarnwick's time per commit
to sqlite3's. A third row, "os calls", is the disk alone doing what a durable commit needs (as
many bytes as a commit of tarnwick appends, written with one `write` and made durable with one
`fdatasync`) from plain Python: its ratio is what the disk lets two threads reach, whatever the
engine.

    .venv/bin/python bench/threads.py            # 300 commits per thread, 5 repetitions
    .venv/bin/python bench/threads.py --quick    # a small smoke run (the tests use it)

Afterwards every database must hold exactly the rows written to it; otherwise the run ends with
status 1.
"""

import argparse
import os
import random
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

from vs_sqlite import ROOT, SELECT, Sqlite, Tarnwick, WriteSyncFloor, make_rows, tarnwick_commit_bytes

GOAL = 1.7  # two threads' commit rate over one thread's, for tarnwick
FLOOR_MARGIN = 0.05  # or within this of the floor's, where the disk gives less


class DiskWrites(WriteSyncFloor):
    """A commit without an engine: tarnwick's bytes of a commit written, and one fdatasync."""

    label = "os calls"
    bytes_per_commit = 1  # set once per run, from tarnwick's own commits

    def __init__(self, path):
        super().__init__(path, self.bytes_per_commit)


def fresh(engine_type, path):
    e = engine_type(path)
    e.create()
    return e


def holds_exactly(engine, rows):
    """Whether the database holds these rows and no others."""
    if isinstance(engine, Tarnwick):
        return sorted(engine.people.all(), key=lambda r: r["id"]) == rows
    if isinstance(engine, DiskWrites):
        return engine.holds(rows)
    return engine.db.execute(f"{SELECT} ORDER BY id").fetchall() == rows


def commit_on_threads(engine_type, paths, rows, threads):
    """Seconds for `threads` threads, started together, to commit `rows` each to a database of
    their own. Each thread makes, checks and closes its database itself (sqlite3 connections
    stay on their thread)."""
    start, done = threading.Barrier(threads + 1), threading.Barrier(threads + 1)
    failures = []

    def body(path):
        e = fresh(engine_type, path)
        try:
            start.wait()
            e.single_commits(rows)
        except BaseException as exc:  # reported by the main thread
            failures.append(exc)
            start.abort()
        finally:
            done.wait()
        if not failures and not holds_exactly(e, rows):
            failures.append(RuntimeError(f"{engine_type.label}: a database lacks rows after {threads} thread(s)"))
        e.close()

    workers = [threading.Thread(target=body, args=(next(paths),)) for _ in range(threads)]
    for w in workers:
        w.start()
    start.wait()
    began = time.perf_counter()
    done.wait()
    elapsed = time.perf_counter() - began
    for w in workers:
        w.join()
    if failures:
        raise failures[0]
    return elapsed


def run(commits, repetitions, workdir, seed):
    rows = make_rows(commits, random.Random(seed))
    counter = iter(range(1_000_000))
    DiskWrites.bytes_per_commit = tarnwick_commit_bytes(os.path.join(workdir, f"db{next(counter)}.tarnwick"), rows)
    engine_types = (Tarnwick, Sqlite, DiskWrites)
    rates = {}  # (engine label, threads) -> [commits per second]
    for rep in range(repetitions):
        for engine_type in engine_types if rep % 2 == 0 else engine_types[::-1]:
            paths = (os.path.join(workdir, f"db{next(counter)}{engine_type.suffix}") for _ in iter(int, 1))
            for threads in (1, 2):
                elapsed = commit_on_threads(engine_type, paths, rows, threads)
                rates.setdefault((engine_type.label, threads), []).append(threads * commits / elapsed)
    return rates


def print_table(rates, commits, repetitions):
    print(f"{commits:,} durable single-row commits per thread, median of {repetitions} repetition(s)")
    header = f"{'engine':<10}{'1 thread /s':>14}{'2 threads /s':>15}{'2 / 1':>8}"
    print(header)
    print("-" * len(header))
    for label in ("tarnwick", "sqlite3", DiskWrites.label):
        one = statistics.median(rates[(label, 1)])
        two = statistics.median(rates[(label, 2)])
        print(f"{label:<10}{one:>14.0f}{two:>15.0f}{two / one:>8.2f}")
    t1, s1 = statistics.median(rates[("tarnwick", 1)]), statistics.median(rates[("sqlite3", 1)])
    t2, s2 = statistics.median(rates[("tarnwick", 2)]), statistics.median(rates[("sqlite3", 2)])
    f1, f2 = statistics.median(rates[(DiskWrites.label, 1)]), statistics.median(rates[(DiskWrites.label, 2)])
    print(f"tarnwick two threads over one: {t2 / t1:.2f} (goal >= {GOAL}, or within {FLOOR_MARGIN:.0%} of "
          f"{DiskWrites.label}' {f2 / f1:.2f}: {(t2 / t1) / (f2 / f1):.2f} of it)")
    print(f"time per commit, tarnwick / sqlite3: one thread {s1 / t1:.2f}, two threads {s2 / t2:.2f}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a small smoke run")
    parser.add_argument("--commits", type=int, help="commits per thread")
    parser.add_argument("--repetitions", type=int, help="repetitions per engine")
    parser.add_argument("--seed", type=int, default=20240601)
    parser.add_argument("--dir", help="where the databases go (default: the build tree; a tmpfs such as /dev/shm "
                                      "takes the disk out and leaves the engine's own work)")
    args = parser.parse_args(argv)
    commits = args.commits or (20 if args.quick else 300)
    repetitions = max(1, args.repetitions or (1 if args.quick else 5))
    # The files sit in the build tree, on the disk the project lives on, not in a tmpfs /tmp.
    base = Path(args.dir) if args.dir else ROOT / "build"
    base.mkdir(exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="threads-", dir=base) as workdir:
        try:
            rates = run(commits, repetitions, workdir, args.seed)
        except RuntimeError as e:
            print(f"error: {e}", file=sys.stderr)
            return 1
    print_table(rates, commits, repetitions)
    return 0


if __name__ == "__main__":
    sys.exit(main())
