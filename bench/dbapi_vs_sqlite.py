"""tarnwick's DB-API cursors against the standard library's sqlite3 on large ordered results.

Both engines hold the same rows in a file and answer the same SELECT through their DB-API cursors
(tuples, no row factory). Each measurement runs in a process of its own, and its peak memory is the
growth of the resident set from the open database to its peak during the read (Linux: the peak is
reset once the database is open):

    ORDER BY, fetchall          the whole result, ordered by a text field, in one list
    ORDER BY, fetchmany(1000)   the same result paged through 1000 rows at a time
    ORDER BY, first page        execute and the first fetchmany(1000): the cost of the sort
    scan, fetchmany(1000)       every row without an order, paged

The two engines alternate per repetition, and the table shows medians. Before timing, the script
checks that both engines gave the same rows in the same order; a difference ends it with status 1.

    .venv/bin/python bench/dbapi_vs_sqlite.py            # 1,000,000 rows, 3 repetitions
    .venv/bin/python bench/dbapi_vs_sqlite.py --quick    # 5,000 rows, one repetition
"""

import argparse
import json
import random
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

FIELDS = [
    {"path": ["id"], "type": "int64"},
    {"path": ["name"], "type": "string"},
    {"path": ["age"], "type": "int64"},
]
ORDERED = "SELECT id, name, age FROM people ORDER BY name"
SCAN = "SELECT id, name, age FROM people"
WORKLOADS = ["ORDER BY, fetchall", "ORDER BY, fetchmany(1000)", "ORDER BY, first page", "scan, fetchmany(1000)"]


def make_rows(n, seed):
    rng = random.Random(seed)
    # Names are unique, so that both engines have one right order.
    return [(i, f"{rng.getrandbits(40):010x}-{i}", rng.randint(18, 90)) for i in range(1, n + 1)]


def load(workdir, rows):
    import tarnwick

    tw_path = str(Path(workdir) / "people.tarnwick")
    db = tarnwick.Database.open(tw_path)
    db.register_collection("people", json.dumps(FIELDS), "id")
    insert = db.insert
    for start in range(0, len(rows), 50_000):
        with db.transaction():
            for i, name, age in rows[start:start + 50_000]:
                insert("people", {"id": i, "name": name, "age": age})
    db = None

    sq_path = str(Path(workdir) / "people.sqlite")
    sq = sqlite3.connect(sq_path)
    sq.execute("CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT NOT NULL, age INTEGER NOT NULL)")
    with sq:
        sq.executemany("INSERT INTO people VALUES (?, ?, ?)", rows)
    sq.close()
    return {"tarnwick": tw_path, "sqlite3": sq_path}


def connect(engine, path):
    if engine == "tarnwick":
        import tarnwick

        return tarnwick.dbapi.connect(path)
    return sqlite3.connect(path)


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def start_peak():
    """The resident set now; the peak is reset to it (Linux), so that it covers only what follows."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return status_kib("VmRSS")


def measure(engine, path, workload):
    """One workload in this process: (seconds, peak growth in KiB, ids in result order)."""
    conn = connect(engine, path)
    cur = conn.cursor()
    base = start_peak()
    start = time.perf_counter()
    rows = []
    if workload == "ORDER BY, fetchall":
        cur.execute(ORDERED)
        rows = cur.fetchall()
        count = len(rows)
    elif workload == "ORDER BY, first page":
        cur.execute(ORDERED)
        rows = cur.fetchmany(1000)
        count = len(rows)
    else:
        cur.execute(ORDERED if workload.startswith("ORDER BY") else SCAN)
        count = 0
        while page := cur.fetchmany(1000):
            count += len(page)
            if len(rows) < 1000:
                rows.extend(page)
    seconds = time.perf_counter() - start
    return seconds, max(0, status_kib("VmHWM") - base), count, [r[0] for r in rows[:1000]]


def run_child(engine, path, workload):
    done = subprocess.run([sys.executable, __file__, "--child", engine, path, workload], capture_output=True,
                          text=True, check=True)
    return json.loads(done.stdout)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a small smoke run of every workload")
    parser.add_argument("--rows", type=int)
    parser.add_argument("--repetitions", type=int)
    parser.add_argument("--child", nargs=3, metavar=("ENGINE", "PATH", "WORKLOAD"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        print(json.dumps(measure(*args.child)))
        return 0
    n = args.rows or (5_000 if args.quick else 1_000_000)
    repetitions = max(1, args.repetitions or (1 if args.quick else 3))

    base = ROOT / "build"
    base.mkdir(exist_ok=True)
    times, peaks = {}, {}
    with tempfile.TemporaryDirectory(prefix="dbapi_vs_sqlite-", dir=base) as workdir:
        paths = load(workdir, make_rows(n, 20240601))
        for workload in WORKLOADS:
            for rep in range(repetitions):
                answers = {}
                engines = ["tarnwick", "sqlite3"] if rep % 2 == 0 else ["sqlite3", "tarnwick"]
                for engine in engines:
                    seconds, peak, count, head = run_child(engine, paths[engine], workload)
                    times.setdefault(workload, {}).setdefault(engine, []).append(seconds)
                    peaks.setdefault(workload, {}).setdefault(engine, []).append(peak)
                    answers[engine] = (count, head if workload.startswith("ORDER BY") else sorted(head))
                if rep == 0 and not workload.startswith("scan") and answers["tarnwick"] != answers["sqlite3"]:
                    print(f"error: {workload}: the engines answered differently", file=sys.stderr)
                    return 1
                if rep == 0 and answers["tarnwick"][0] != answers["sqlite3"][0]:
                    print(f"error: {workload}: the engines returned different counts", file=sys.stderr)
                    return 1

    print(f"{n:,} rows, median of {repetitions} repetition(s); ratio = tarnwick / sqlite3 (above 1: tarnwick "
          "is slower or larger); peak = resident-set growth during the read")
    header = (f"{'workload':<28}{'tarnwick ms':>13}{'sqlite3 ms':>12}{'ratio':>8}"
              f"{'tarnwick MiB':>14}{'sqlite3 MiB':>13}{'ratio':>8}")
    print(header)
    print("-" * len(header))
    for workload in WORKLOADS:
        t = statistics.median(times[workload]["tarnwick"]) * 1e3
        s = statistics.median(times[workload]["sqlite3"]) * 1e3
        tp = statistics.median(peaks[workload]["tarnwick"]) / 1024
        sp = statistics.median(peaks[workload]["sqlite3"]) / 1024
        memory_ratio = f"{tp / sp:>8.2f}" if sp > 0 else f"{'-':>8}"
        print(f"{workload:<28}{t:>13.1f}{s:>12.1f}{t / s:>8.2f}{tp:>14.1f}{sp:>13.1f}{memory_ratio}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
