"""How long an asyncio program's event loop stands still while the database does long work.

An `AsyncDatabase` method converts its arguments on the loop's thread and returns a future; the
engine work runs on a pool thread. This script measures what the loop's thread itself spends while
a long job (a checkpoint, an in-place compaction) runs on the same database, with the rows of
bench/vs_sqlite.py (a small user record with a unique and a non-unique index):

  - "get call during checkpoint": the time the call `db.get("people", k)` takes to return its
    future (not to deliver the row) while a checkpoint of the whole database runs; the median and
    the largest of `--calls` calls, each made in a checkpoint of its own, beside the checkpoint's
    own time;
  - "50 readers during checkpoint" / "... compaction": 50 tasks read rows by primary key in a loop
    while the operation runs, and a ticker task that sleeps 1 ms at a time records the loop's
    largest stall (how much later than asked it woke); beside it the reads done meanwhile, and the
    largest stall of the same run with no long job.

    .venv/bin/python bench/async_stalls.py                       # 200,000 and 1,000,000 rows
    .venv/bin/python bench/async_stalls.py --rows 200000
    .venv/bin/python bench/async_stalls.py --quick               # a small smoke run (the tests use it)

The figures are wall times on a shared machine: the loop stall of a run without a long job is the
floor that the machine sets. Every get must find its row; otherwise the run ends with status 1.
"""

import argparse
import asyncio
import gc
import random
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import tarnwick  # noqa: E402
import vs_sqlite  # noqa: E402  (the rows and the collection)

READERS = 50
TICK = 0.001
LOAD_BATCH = 50_000


def load(path, n_rows):
    """A file database at `path` holding rows 1 to `n_rows`, made and written a large transaction
    at a time (so that the rows of a million never live in Python at once), and closed again."""
    rng = random.Random(20240601)
    engine = vs_sqlite.Tarnwick(path)
    engine.create()
    for first in range(0, n_rows, LOAD_BATCH):
        rows = vs_sqlite.make_rows(min(LOAD_BATCH, n_rows - first), rng)
        for row in rows:
            row["id"] += first
            row["email"] = f"user{row['id']}@example.com"
        engine.bulk_insert(rows)
    engine.close()
    gc.collect()


class Ticker:
    """Sleeps `TICK` at a time and keeps the largest lateness of a wake-up."""

    def __init__(self):
        self.largest = 0.0
        self.running = True

    async def run(self):
        while self.running:
            asked = time.perf_counter()
            await asyncio.sleep(TICK)
            self.largest = max(self.largest, time.perf_counter() - asked - TICK)


async def get_call_stalls(db, n_rows, calls, failures):
    """(call times, checkpoint times): each call made while a checkpoint of its own runs."""
    rng = random.Random(7)
    call_times, checkpoint_times = [], []
    for _ in range(calls):
        started = time.perf_counter()
        checkpoint = db.checkpoint()
        # Long enough for a pool thread to have begun the checkpoint, far shorter than it.
        await asyncio.sleep(0.005)
        key = rng.randint(1, n_rows)
        before = time.perf_counter()
        fut = db.get("people", key)
        call_times.append(time.perf_counter() - before)
        row = await fut
        await checkpoint
        checkpoint_times.append(time.perf_counter() - started)
        if row is None or row["id"] != key:
            failures.append(f"get {key} gave {row!r}")
    return call_times, checkpoint_times


async def readers_during(db, n_rows, operation, failures):
    """(largest loop stall, reads done, seconds) while `operation` (a coroutine function of db, or
    None for a run without one) runs beside `READERS` reading tasks."""
    ticker = Ticker()
    reading = True
    reads = 0

    async def reader(seed):
        nonlocal reads
        rng = random.Random(seed)
        while reading:
            # Spread over time, so that calls keep coming while the long job runs.
            await asyncio.sleep(rng.random() * 0.002)
            key = rng.randint(1, n_rows)
            row = await db.get("people", key)
            if row is None or row["id"] != key:
                failures.append(f"get {key} gave {row!r}")
            reads += 1

    tick = asyncio.ensure_future(ticker.run())
    tasks = [asyncio.ensure_future(reader(s)) for s in range(READERS)]
    await asyncio.sleep(0.02)  # every reader under way
    reads = 0
    ticker.largest = 0.0
    started = time.perf_counter()
    if operation is None:
        await asyncio.sleep(0.5)
    else:
        await operation(db)
    seconds = time.perf_counter() - started
    done = reads
    # The ticker's wake-up that a stall delayed may be queued behind the operation's own end.
    await asyncio.sleep(10 * TICK)
    largest = ticker.largest
    reading = False
    ticker.running = False
    await asyncio.gather(tick, *tasks)
    return largest, done, seconds


def ms(seconds):
    return f"{seconds * 1e3:10.2f}"


def measure(n_rows, calls, failures):
    with tempfile.TemporaryDirectory() as tmp:
        path = str(Path(tmp) / "stalls.tarnwick")
        load(path, n_rows)

        async def body():
            db = await tarnwick.AsyncDatabase.open(path)
            call_times, checkpoint_times = await get_call_stalls(db, n_rows, calls, failures)
            floor = await readers_during(db, n_rows, None, failures)
            during_checkpoint = await readers_during(db, n_rows, lambda d: d.checkpoint(), failures)
            during_compaction = await readers_during(db, n_rows, lambda d: d.compact(), failures)
            return call_times, checkpoint_times, floor, during_checkpoint, during_compaction

        call_times, checkpoint_times, floor, during_checkpoint, during_compaction = asyncio.run(body())
        gc.collect()

    print(f"\n{n_rows:,} rows")
    print(f"{'':34} {'median ms':>10} {'largest ms':>10} {'job ms':>10}")
    print(f"{'get call during checkpoint':34} {ms(statistics.median(call_times))} {ms(max(call_times))} "
          f"{ms(statistics.median(checkpoint_times))}")
    print(f"{'':34} {'stall ms':>10} {'reads':>10} {'job ms':>10}")
    for label, (largest, reads, seconds) in (("50 readers, no long job", floor),
                                             ("50 readers during checkpoint", during_checkpoint),
                                             ("50 readers during compaction", during_compaction)):
        job = ms(seconds) if label != "50 readers, no long job" else f"{'-':>10}"
        print(f"{label:34} {ms(largest)} {reads:10d} {job}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, action="append",
                        help="database sizes (repeatable); 200,000 and 1,000,000 by default")
    parser.add_argument("--calls", type=int, default=7, help="timed get calls, one checkpoint each")
    parser.add_argument("--quick", action="store_true", help="a small smoke run: 20,000 rows")
    args = parser.parse_args(argv)
    sizes = [20_000] if args.quick else (args.rows or [200_000, 1_000_000])
    calls = 2 if args.quick else args.calls
    failures = []
    for n in sizes:
        measure(n, calls, failures)
    if failures:
        print(f"{len(failures)} wrong answers, the first: {failures[0]}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
