"""Reads on a database's own handle while it runs maintenance: the worst latency of a read by
primary key while a checkpoint, an export or a compaction into another file of the whole database
runs, beside sqlite3 reading by primary key while a checkpoint of its write-ahead log runs. For
scale, also a compaction in place and an index rebuild, which keep readers out for a part of their
time (the move to the new file) or all of it.

The database holds `rows` rows of an id, a 60-character string and an indexed int. One thread (or,
for the asyncio row, the event loop) reads rows by random primary key, one after another, and
times each read; meanwhile the maintenance runs on another thread (or as a task of the loop). A
read counts when its time overlaps the maintenance's; the table gives how many did, the worst and
the 99th percentile of their latencies, and, for scale, the worst read of as many reads made with
no maintenance running. sqlite3 (WAL mode, automatic checkpoints off) holds the same rows in its
log, written in one transaction, and `PRAGMA wal_checkpoint(FULL)` on another connection copies
them into the database file while a connection of its own reads. The last column is the worst
read's latency over sqlite3's.

    .venv/bin/python bench/maintenance_reads.py                  # 1,000,000 rows, 3 repetitions
    .venv/bin/python bench/maintenance_reads.py --rows 200000
    .venv/bin/python bench/maintenance_reads.py --quick          # a small smoke run (the tests use it)

Every read must return the row as written; otherwise the run ends with status 1.
"""

import argparse
import asyncio
import json
import random
import sqlite3
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

import tarnwick

FIELDS = [
    {"path": ["id"], "type": "int64"},
    {"path": ["text"], "type": "string"},
    {"path": ["n"], "type": "int64"},
]
INDEXES = [{"name": "by_n", "path": ["n"], "kind": "index"}]
BATCH = 100_000


def row(i):
    return {"id": i, "n": i % 1000, "text": f"{i:012d}" + "x" * 48}


class Mismatch(Exception):
    pass


class Reads:
    """Reads by random key, timed one by one, from `read(key)` until `stop` is set."""

    def __init__(self, rows, seed):
        self.rows = rows
        self.rng = random.Random(seed)
        self.spans = []  # (start, end) of every read, in ns

    def loop(self, read, stop):
        spans, rng, rows, clock = self.spans, self.rng, self.rows, time.perf_counter_ns
        while not stop.is_set():
            key = rng.randint(1, rows)
            t0 = clock()
            got = read(key)
            spans.append((t0, clock()))
            if got != row(key):
                raise Mismatch(f"row {key} read back as {got!r}")

    def overlapping(self, start, end):
        """The latencies (ms) of the reads whose time overlapped [start, end]."""
        return [(b - a) / 1e6 for a, b in self.spans if b > start and a < end]


def latencies_beside(read, maintain, rows, seed):
    """Reads on a thread of their own while `maintain()` runs on this one: the maintenance's
    duration (ms) and the latencies of the reads that overlapped it."""
    reads = Reads(rows, seed)
    stop = threading.Event()
    failed = []

    def body():
        try:
            reads.loop(read, stop)
        except BaseException as e:  # reported by the main thread
            failed.append(e)

    reader = threading.Thread(target=body)
    reader.start()
    while not reads.spans and not failed:
        time.sleep(0.001)
    start = time.perf_counter_ns()
    maintain()
    end = time.perf_counter_ns()
    stop.set()
    reader.join()
    if failed:
        raise failed[0]
    return (end - start) / 1e6, reads.overlapping(start, end)


def idle_latencies(read, rows, count, seed):
    """As many reads with nothing else running."""
    reads = Reads(rows, seed)
    stop = threading.Event()
    done = 0

    def counted(key):
        nonlocal done
        done += 1
        if done >= count:
            stop.set()
        return read(key)

    reads.loop(counted, stop)
    return [(b - a) / 1e6 for a, b in reads.spans]


def load_tarnwick(path, rows):
    db = tarnwick.Database.open(str(path))
    db.register_collection("rows", json.dumps(FIELDS), "id", json.dumps(INDEXES))
    for first in range(1, rows + 1, BATCH):
        with db.transaction():
            for i in range(first, min(first + BATCH, rows + 1)):
                db.insert("rows", row(i))
    db.checkpoint()  # every run then checkpoints the same state, over a short log
    return db


def tarnwick_rows(db, rows, workdir, seed):
    """(label, maintenance ms, overlapping latencies, idle latencies) of each sync maintenance."""
    get = lambda key: db.get("rows", key)  # noqa: E731
    out = []
    for label, maintain in [
        ("checkpoint", db.checkpoint),
        ("export_snapshot", lambda: db.export_snapshot(str(workdir / "export.tarnwick"))),
        ("compact_to", lambda: db.compact_to(str(workdir / "compact.tarnwick"))),
        # These two keep readers out: the compaction in place while the database moves over to
        # its new file, the index rebuild (a change of what reads see) throughout.
        ("compact", db.compact),
        ("rebuild_indexes", lambda: db.rebuild_indexes("rows")),
    ]:
        ms, during = latencies_beside(get, maintain, rows, seed)
        idle = idle_latencies(get, rows, max(len(during), 1000), seed)
        out.append((f"tarnwick {label}, thread", ms, during, idle))
    return out


def tarnwick_async_row(path, rows, seed):
    """The asyncio row: reads awaited one after another while a checkpoint task runs."""

    async def read_until(db, reads, done):
        clock = time.perf_counter_ns
        while not done():
            key = reads.rng.randint(1, rows)
            t0 = clock()
            got = await db.get("rows", key)
            reads.spans.append((t0, clock()))
            if got != row(key):
                raise Mismatch(f"row {key} read back as {got!r}")

    async def body():
        db = await tarnwick.AsyncDatabase.open(str(path))
        await db.get("rows", 1)
        reads = Reads(rows, seed)
        start = time.perf_counter_ns()
        checkpoint = asyncio.ensure_future(db.checkpoint())
        await read_until(db, reads, checkpoint.done)
        await checkpoint
        end = time.perf_counter_ns()
        during = reads.overlapping(start, end)
        idle = Reads(rows, seed)
        count = max(len(during), 1000)
        await read_until(db, idle, lambda: len(idle.spans) >= count)
        return ("tarnwick checkpoint, asyncio", (end - start) / 1e6, during,
                [(b - a) / 1e6 for a, b in idle.spans])

    return asyncio.run(body())


def sqlite_row(path, rows, seed):
    """sqlite3: the same rows in the log, a checkpoint of it on one connection, reads on another."""
    writer = sqlite3.connect(path, isolation_level=None)
    writer.execute("PRAGMA journal_mode=WAL")
    writer.execute("PRAGMA synchronous=FULL")
    writer.execute("PRAGMA wal_autocheckpoint=0")
    writer.execute("CREATE TABLE rows (id INTEGER PRIMARY KEY, text TEXT NOT NULL, n INTEGER NOT NULL)")
    writer.execute("CREATE INDEX by_n ON rows (n)")
    writer.execute("BEGIN")
    writer.executemany("INSERT INTO rows VALUES (?, ?, ?)",
                       ((r["id"], r["text"], r["n"]) for r in map(row, range(1, rows + 1))))
    writer.execute("COMMIT")
    local = threading.local()

    def get(key):
        if not hasattr(local, "conn"):
            local.conn = sqlite3.connect(path, isolation_level=None)
        found = local.conn.execute("SELECT id, text, n FROM rows WHERE id = ?", (key,)).fetchone()
        return None if found is None else {"id": found[0], "n": found[2], "text": found[1]}

    ms, during = latencies_beside(get, lambda: writer.execute("PRAGMA wal_checkpoint(FULL)"), rows, seed)
    idle = idle_latencies(get, rows, max(len(during), 1000), seed)
    writer.close()
    return ("sqlite3 wal_checkpoint, thread", ms, during, idle)


def p99(values):
    return statistics.quantiles(values, n=100, method="inclusive")[98] if len(values) >= 2 else max(values)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="a small smoke run: 20,000 rows, once")
    parser.add_argument("--seed", type=int, default=20240601)
    args = parser.parse_args(argv)
    if args.quick:
        args.rows, args.repeat = 20_000, 1

    runs = {}
    try:
        with tempfile.TemporaryDirectory(prefix="tarnwick-maintenance-reads-") as tmp:
            workdir = Path(tmp)
            db = load_tarnwick(workdir / "rows.tarnwick", args.rows)
            for r in range(args.repeat):
                for label, ms, during, idle in tarnwick_rows(db, args.rows, workdir, args.seed + r):
                    runs.setdefault(label, []).append((ms, during, idle))
            del db
            for r in range(args.repeat):
                label, ms, during, idle = tarnwick_async_row(workdir / "rows.tarnwick", args.rows, args.seed + r)
                runs.setdefault(label, []).append((ms, during, idle))
            for r in range(args.repeat):
                path = str(workdir / f"rows{r}.sqlite")
                label, ms, during, idle = sqlite_row(path, args.rows, args.seed + r)
                runs.setdefault(label, []).append((ms, during, idle))
    except Mismatch as e:
        print(f"mismatch: {e}", file=sys.stderr)
        sys.exit(1)

    sqlite_worst = max(max(during) for _, during, _ in runs["sqlite3 wal_checkpoint, thread"])
    print(f"{args.rows:,} rows; reads by primary key during maintenance, worst of {args.repeat} runs; ms")
    print(f"{'workload':<34} {'maint. ms':>10} {'reads':>8} {'worst':>9} {'p99':>8} {'idle worst':>11} "
          f"{'worst/sqlite3':>14}")
    for label, results in runs.items():
        ms = statistics.median(m for m, _, _ in results)
        during = [x for _, d, _ in results for x in d]
        idle = [x for _, _, i in results for x in i]
        worst = max(during)
        reads = min(len(d) for _, d, _ in results)
        print(f"{label:<34} {ms:10.1f} {reads:8d} {worst:9.3f} {p99(during):8.3f} {max(idle):11.3f} "
              f"{worst / sqlite_worst:14.2f}")


if __name__ == "__main__":
    main()
