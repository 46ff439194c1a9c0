"""The cost of an insert as a database grows, tarnwick beside sqlite3 in the same run.

Both engines take the rows of bench/vs_sqlite.py (a small user record: a unique index on email, a
non-unique one on age) from Python, in transactions of 10,000 rows, into a file database (sqlite3
in WAL mode with synchronous=FULL). Each batch is timed whole: the inserts and the commit. The
table gives the cost per row of the first batches and of the last ones, and the ratio of the two:
a store whose inserts do not slow down as it grows stays near 1.

    .venv/bin/python bench/insert_scale.py                 # 1,000,000 rows
    .venv/bin/python bench/insert_scale.py --rows 200000
    .venv/bin/python bench/insert_scale.py --quick         # a small smoke run (the tests use it)

The engines take turns batch by batch, so that drift of the machine falls on both. Afterwards each
database must hand back its first and last row as inserted; otherwise the run ends with status 1.
"""

import argparse
import random
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import vs_sqlite  # noqa: E402  (the rows and both engines' faces)

BATCH = 10_000


def per_row_us(seconds, rows):
    return seconds / rows * 1e6


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--quick", action="store_true", help="a small smoke run: 30,000 rows")
    parser.add_argument("--seed", type=int, default=20240601)
    parser.add_argument("--window", type=int, default=5, help="batches averaged at each end")
    args = parser.parse_args(argv)
    if args.quick:
        args.rows = 30_000
    rows = vs_sqlite.make_rows(args.rows, random.Random(args.seed))
    batches = [rows[i:i + BATCH] for i in range(0, len(rows), BATCH)]
    times = {}
    with tempfile.TemporaryDirectory() as tmp:
        engines = []
        for cls in (vs_sqlite.Tarnwick, vs_sqlite.Sqlite):
            engine = cls(str(Path(tmp) / f"scale{cls.suffix}"))
            engine.create()
            engines.append(engine)
            times[cls.label] = []
        for batch in batches:
            for engine in engines:
                start = time.perf_counter()
                engine.bulk_insert(batch)
                times[engine.label].append(time.perf_counter() - start)
        for engine in engines:
            for i in (1, len(rows)):
                if engine.gets([i]) != [rows[i - 1]]:
                    print(f"{engine.label}: row {i} does not read back as inserted", file=sys.stderr)
                    sys.exit(1)
            engine.close()

    w = min(args.window, len(batches) // 2) or 1
    print(f"{args.rows:,} rows in transactions of {BATCH:,}; us per row, median of {w} batches at each end")
    print(f"{'engine':<10} {'first':>8} {'last':>8} {'last/first':>11}")
    for label, t in times.items():
        # The first batch fills an empty store and warms the process: the window starts after it.
        first = per_row_us(statistics.median(t[1:1 + w] or t[:1]), BATCH)
        last = per_row_us(statistics.median(t[-w:]), BATCH)
        print(f"{label:<10} {first:8.2f} {last:8.2f} {last / first:11.2f}")


if __name__ == "__main__":
    main()
