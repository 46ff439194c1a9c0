"""tarnwick against the standard library's sqlite3 on the same work.

Both engines get the same rows and the same questions, and both hand back the same Python data
(dicts; sqlite3 builds them with a row factory), so the figures compare what a caller sees. sqlite3
runs in WAL mode with synchronous=FULL, so that a commit is as durable as one of tarnwick's. The two
engines alternate per workload and repetition, and the table reports the median of the repetitions,
so that drift of the machine (other jobs, the page cache, frequency scaling) falls on both sides.

The rows have the shape of a small user record: id (the primary key), name, age (an index of
its own, about 500 rows per value), email (unique index), score (no index), a nested address object
and a list of tags; sqlite3 keeps the address in three columns and the tags as JSON text, and its
row factory rebuilds the same dicts. The reads: get by primary key, an equality on age, `age >= x`
with a limit of 10, a scan filtered on score, an order by score with a limit of 10, `age >= x`
ordered by age itself (ascending and descending, ties by id) with a limit of 10, and the same order
on age without a condition on it (`score >= 0`, which every row meets, or `score < x`). "get by pk" is
also set beside a Python loop that builds the same dicts from plain values.

"bulk insert" is the first load of a fresh process, as a user's program makes it: each repetition
starts a new interpreter for each engine (alternating), which imports the engine, makes the rows and
times their insert in one transaction into a new file. Beside it the table gives that process's
peak memory and the minor page faults of its load, and the floor that fresh memory sets: a fresh
process touching as many new pages as tarnwick's load faulted in. "bulk insert, in-process" is the
load of the files the reads then use, made in this process, after the rows and the other loads.

"durable commits" are single-row inserts, each its own commit, beside the floor the disk sets for
them: the same number of bytes per commit as tarnwick appends, written with one `write` and made
durable with one `fdatasync`, from plain Python. "asyncio durable inserts, gathered" issues 10,000
such inserts at once from an asyncio program and gathers them: tarnwick through `AsyncDatabase`,
sqlite3 through aiosqlite (WAL, synchronous=FULL, autocommit); the row is left out when aiosqlite
cannot be imported.

Run it with the project's environment:

    .venv/bin/python bench/vs_sqlite.py            # 100,000 rows, 5 repetitions
    .venv/bin/python bench/vs_sqlite.py --quick    # a small smoke run (the tests use it)

Before timing anything the script checks that both engines answered every question alike; a
difference ends the run with status 1.
"""

import argparse
import asyncio
import concurrent.futures
import gc
import json
import os
import mmap
import random
import resource
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import tarnwick

try:
    import aiosqlite
except ImportError:  # the asyncio row is left out
    aiosqlite = None

ROOT = Path(__file__).resolve().parents[1]

FIELDS = [
    {"path": ["id"], "type": "int64"},
    {"path": ["name"], "type": "string"},
    {"path": ["age"], "type": "int64"},
    {"path": ["email"], "type": "string"},
    {"path": ["score"], "type": "float64"},
    {"path": ["address"], "type": {"object": [
        {"path": ["street"], "type": "string"},
        {"path": ["city"], "type": "string"},
        {"path": ["zip"], "type": "string"},
    ]}},
    {"path": ["tags"], "type": {"list": "string"}},
]
INDEXES = [
    {"name": "by_email", "path": ["email"], "kind": "unique"},
    {"name": "by_age", "path": ["age"], "kind": "index"},
]
CITIES = ["Amsterdam", "Berlin", "Cairo", "Dublin", "Edinburgh", "Florence", "Geneva", "Helsinki",
          "Istanbul", "Jakarta", "Kyoto", "Lisbon", "Madrid", "Nairobi", "Oslo", "Prague", "Quito",
          "Riga", "Seoul", "Toronto"]
SYLLABLES = ["an", "bel", "cor", "dri", "el", "fa", "gor", "hal", "is", "jo", "ka", "lin", "mor", "nu",
             "or", "pa", "qui", "ra", "sol", "ti", "ul", "ve", "wen", "xi", "yo", "zan"]
TAGS = ["admin", "beta", "blue", "green", "new", "pro", "red", "trial", "vip", "west"]
# 200 ages: an equality on one age finds about 500 of 100,000 rows.
MIN_AGE, MAX_AGE = 0, 199
MAX_SCORE = 100.0


class Sizes:
    def __init__(self, quick):
        self.rows = 2_000 if quick else 100_000
        self.commits = 20 if quick else 300
        self.async_commits = 200 if quick else 10_000
        self.gets = 200 if quick else 10_000
        self.eq_queries = 5 if quick else 100
        self.range_queries = 50 if quick else 1_000
        self.scans = 3 if quick else 20
        self.ordered = 3 if quick else 20
        self.index_ordered = 10 if quick else 200
        self.age_ordered = 10 if quick else 200
        self.repetitions = 1 if quick else 5


def make_rows(n, rng):
    rows = []
    for i in range(1, n + 1):
        name = "".join(rng.choice(SYLLABLES) for _ in range(3)).capitalize()
        rows.append({"id": i, "name": f"{name} {i}", "age": rng.randint(MIN_AGE, MAX_AGE),
                     "email": f"user{i}@example.com", "score": round(rng.uniform(0, MAX_SCORE), 3),
                     "address": {"street": f"{rng.randint(1, 999)} {name} Street", "city": rng.choice(CITIES),
                                 "zip": f"{rng.randint(10000, 99999)}"},
                     "tags": rng.sample(TAGS, rng.randint(0, 3))})
    return rows


# ---------------------------------------------------------------------------------------------
# The two engines behind one face. Every method does one workload's whole loop, so that the timing
# covers only the engine's calls and the conversion of what they return.


class Tarnwick:
    label = "tarnwick"
    suffix = ".tarnwick"

    def __init__(self, path):
        self.path = path
        self.db = tarnwick.Database.open(path)
        self.people = None

    def create(self):
        self.db.register_collection("people", json.dumps(FIELDS), "id", json.dumps(INDEXES))
        self.people = self.db.collection("people")

    def close(self):
        # The writer's lock goes with the last reference to the handle.
        self.people = None
        self.db = None

    def reopen(self):
        self.db = tarnwick.Database.open(self.path)
        self.people = self.db.collection("people")
        return self.db.get("people", 1)

    def bulk_insert(self, rows):
        # The bound method once, as sqlite3's `execute` below.
        db = self.db
        insert = db.insert
        with db.transaction():
            for row in rows:
                insert("people", row)

    def single_commits(self, rows):
        insert = self.db.insert
        for row in rows:
            insert("people", row)

    def gets(self, ids):
        get = self.db.get
        return [get("people", i) for i in ids]

    def async_gets(self, ids):
        # An asyncio program's view: a read-only AsyncDatabase attached to the writer in this
        # process, every get issued at once and gathered.
        async def body():
            db = await tarnwick.AsyncDatabase.open(self.path, read_only=True)
            return await asyncio.gather(*(db.get("people", i) for i in ids))
        return asyncio.run(body())

    def eq_queries(self, ages):
        where = self.people.where
        return [where("age", a).all() for a in ages]

    def range_queries(self, ages):
        gte = self.people.gte_where
        return [gte("age", a).limit(10).all() for a in ages]

    def scans(self, scores):
        gte = self.people.gte_where
        return [gte("score", 0.0).lt_where("score", s).all() for s in scores]

    def ordered(self, scores):
        gte = self.people.gte_where
        return [gte("score", s).order_by("score").limit(10).all() for s in scores]

    def index_ordered(self, ages, desc):
        gte = self.people.gte_where
        return [gte("age", a).order_by("age", desc=desc).limit(10).all() for a in ages]

    def age_ordered(self, scores, desc):
        # Every score is at least 0: the first condition holds for every row.
        gte = self.people.gte_where
        return [(gte("score", 0.0).lt_where("score", s) if s is not None else gte("score", 0.0))
                .order_by("age", desc=desc).limit(10).all() for s in scores]


class Sqlite:
    label = "sqlite3"
    suffix = ".sqlite"

    def __init__(self, path):
        self.path = path
        self.db = self._connect()

    def _connect(self):
        db = sqlite3.connect(self.path, isolation_level=None)  # autocommit unless told BEGIN
        db.execute("PRAGMA journal_mode=WAL")
        db.execute("PRAGMA synchronous=FULL")
        db.row_factory = _dict_row
        return db

    def create(self):
        for statement in SCHEMA_SQL:
            self.db.execute(statement)

    def close(self):
        self.db.close()
        self.db = None

    def reopen(self):
        self.db = self._connect()
        return self.db.execute(f"{SELECT} WHERE id = ?", (1,)).fetchone()

    def bulk_insert(self, rows):
        execute = self.db.execute
        execute("BEGIN")
        for r in rows:
            execute(INSERT, _columns(r))
        execute("COMMIT")

    def single_commits(self, rows):
        execute = self.db.execute
        for r in rows:
            execute(INSERT, _columns(r))

    def gets(self, ids):
        execute = self.db.execute
        sql = f"{SELECT} WHERE id = ?"
        return [execute(sql, (i,)).fetchone() for i in ids]

    def async_gets(self, ids):
        # The standard way to keep sqlite3 off an event loop: its own connection on one executor
        # thread (a connection belongs to one thread), every get issued at once and gathered.
        sql = f"{SELECT} WHERE id = ?"

        def fetch(db, i):
            return db.execute(sql, (i,)).fetchone()

        async def body():
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                loop = asyncio.get_running_loop()
                db = await loop.run_in_executor(pool, self._connect)
                try:
                    return await asyncio.gather(*(loop.run_in_executor(pool, fetch, db, i) for i in ids))
                finally:
                    await loop.run_in_executor(pool, db.close)
        return asyncio.run(body())

    def eq_queries(self, ages):
        execute = self.db.execute
        sql = f"{SELECT} WHERE age = ?"
        return [execute(sql, (a,)).fetchall() for a in ages]

    def range_queries(self, ages):
        execute = self.db.execute
        sql = f"{SELECT} WHERE age >= ? LIMIT 10"
        return [execute(sql, (a,)).fetchall() for a in ages]

    def scans(self, scores):
        execute = self.db.execute
        sql = f"{SELECT} WHERE score >= 0.0 AND score < ?"
        return [execute(sql, (s,)).fetchall() for s in scores]

    def ordered(self, scores):
        execute = self.db.execute
        sql = f"{SELECT} WHERE score >= ? ORDER BY score, id LIMIT 10"
        return [execute(sql, (s,)).fetchall() for s in scores]

    def index_ordered(self, ages, desc):
        execute = self.db.execute
        order = "age DESC, id DESC" if desc else "age, id"
        sql = f"{SELECT} WHERE age >= ? ORDER BY {order} LIMIT 10"
        return [execute(sql, (a,)).fetchall() for a in ages]

    def age_ordered(self, scores, desc):
        execute = self.db.execute
        order = "age DESC, id DESC" if desc else "age, id"
        return [execute(f"{SELECT} WHERE score >= 0.0 AND score < ? ORDER BY {order} LIMIT 10", (s,)).fetchall()
                if s is not None else execute(f"{SELECT} WHERE score >= 0.0 ORDER BY {order} LIMIT 10").fetchall()
                for s in scores]


SCHEMA_SQL = ["CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT NOT NULL, age INTEGER NOT NULL, "
              "email TEXT NOT NULL UNIQUE, score REAL NOT NULL, street TEXT NOT NULL, "
              "city TEXT NOT NULL, zip TEXT NOT NULL, tags TEXT NOT NULL)",
              "CREATE INDEX by_age ON people (age)"]
SELECT = "SELECT id, name, age, email, score, street, city, zip, tags FROM people"
INSERT = "INSERT INTO people VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"


def _columns(r):
    a = r["address"]
    return (r["id"], r["name"], r["age"], r["email"], r["score"], a["street"], a["city"], a["zip"],
            json.dumps(r["tags"]))


def _dict_row(cursor, row):
    """The row in the shape tarnwick stores: the address as an object, the tags as a list."""
    return {"id": row[0], "name": row[1], "age": row[2], "email": row[3], "score": row[4],
            "address": {"street": row[5], "city": row[6], "zip": row[7]}, "tags": json.loads(row[8])}


def build_dicts(rows, ids):
    """What `get` hands out, built by a Python loop from plain values: the floor for a dict out."""
    out = []
    for i in ids:
        r = rows[i - 1]
        a = r["address"]
        out.append({"id": r["id"], "name": r["name"], "age": r["age"], "email": r["email"], "score": r["score"],
                    "address": {"street": a["street"], "city": a["city"], "zip": a["zip"]},
                    "tags": list(r["tags"])})
    return out


def by_pk(row):
    return row["id"]


# ---------------------------------------------------------------------------------------------
# Durable commits: the disk's floor, and the asyncio programs


class WriteSyncFloor:
    """The disk alone doing what a durable commit needs: `bytes_per_commit` bytes appended with one
    write and made durable with one fdatasync, for each row."""

    label = "write + fdatasync"
    suffix = ".raw"

    def __init__(self, path, bytes_per_commit):
        self.fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
        self.end = 0
        self.data = bytes(bytes_per_commit)

    def create(self):
        os.fsync(self.fd)

    def single_commits(self, rows):
        fd, data = self.fd, self.data
        for _ in rows:
            os.pwrite(fd, data, self.end)
            self.end += len(data)
            os.fdatasync(fd)

    def holds(self, rows):
        return os.fstat(self.fd).st_size == len(rows) * len(self.data)

    def close(self):
        os.close(self.fd)


def tarnwick_commit_bytes(path, rows):
    """The bytes tarnwick appends for each of these rows committed on its own, on average."""
    e = Tarnwick(path)
    e.create()
    before = os.path.getsize(path)
    e.single_commits(rows)
    grown = os.path.getsize(path) - before
    e.close()
    return max(1, grown // len(rows))


def tarnwick_async_inserts(path, rows):
    """Seconds for an asyncio program to insert `rows`, each its own commit, issued at once and
    gathered, through AsyncDatabase; and whether the file holds them all afterwards."""
    async def body():
        db = await tarnwick.AsyncDatabase.open(path)
        await db.register_collection("people", json.dumps(FIELDS), "id", json.dumps(INDEXES))
        start = time.perf_counter()
        await asyncio.gather(*(db.insert("people", r) for r in rows))
        seconds = time.perf_counter() - start
        held = await db.collection("people").all()
        return seconds, sorted(held, key=by_pk) == rows
    return asyncio.run(body())


def aiosqlite_inserts(path, rows):
    """The same through aiosqlite over sqlite3 in WAL mode with synchronous=FULL, autocommitted."""
    async def body():
        async with aiosqlite.connect(path, isolation_level=None) as db:
            await db.execute("PRAGMA journal_mode=WAL")
            await db.execute("PRAGMA synchronous=FULL")
            for statement in SCHEMA_SQL:
                await db.execute(statement)
            start = time.perf_counter()
            await asyncio.gather(*(db.execute(INSERT, _columns(r)) for r in rows))
            seconds = time.perf_counter() - start
            async with db.execute(f"{SELECT} ORDER BY id") as cursor:
                held = [_dict_row(cursor, r) for r in await cursor.fetchall()]
            return seconds, held == rows
    return asyncio.run(body())


# ---------------------------------------------------------------------------------------------
# A load in a fresh process


def fresh_load(label, path, quick, seed):
    """In this (new) process: the rows of the run, a new file of engine `label`, and the timed bulk
    insert; the seconds, the minor page faults of the insert and the process's peak memory."""
    engine = {e.label: e for e in (Tarnwick, Sqlite)}[label]
    rows = make_rows(Sizes(quick).rows, random.Random(seed))
    e = engine(path)
    e.create()
    gc.collect()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    start = time.perf_counter()
    e.bulk_insert(rows)
    seconds = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_SELF)
    e.close()
    # ru_maxrss is in KiB on Linux.
    return {"seconds": seconds, "faults": after.ru_minflt - before, "peak_mib": after.ru_maxrss / 1024}


def touch_fresh_pages(pages):
    """In this (new) process: the seconds to write one byte to each of `pages` new pages."""
    size = max(1, pages) * mmap.PAGESIZE
    memory = mmap.mmap(-1, size)
    start = time.perf_counter()
    for at in range(0, size, mmap.PAGESIZE):
        memory[at] = 1
    seconds = time.perf_counter() - start
    memory.close()
    return {"seconds": seconds}


def in_fresh_process(*args):
    done = subprocess.run([sys.executable, __file__, *args], capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


# ---------------------------------------------------------------------------------------------
# The run


class Mismatch(Exception):
    pass


def timed(fn, *args):
    gc.collect()
    start = time.perf_counter()
    result = fn(*args)
    return time.perf_counter() - start, result


def run(sizes, workdir, seed, quick):
    rng = random.Random(seed)
    rows = make_rows(sizes.rows, rng)
    extra = [dict(r, id=r["id"] + sizes.rows, email="x" + r["email"]) for r in rows[:sizes.commits]]
    gathered = rows[:sizes.async_commits]
    gets = [rng.randint(1, sizes.rows) for _ in range(sizes.gets)]
    eq_ages = [rng.randint(MIN_AGE, MAX_AGE) for _ in range(sizes.eq_queries)]
    range_ages = [rng.randint(MIN_AGE, MAX_AGE) for _ in range(sizes.range_queries)]
    scan_scores = [rng.uniform(0, MAX_SCORE / 10) for _ in range(sizes.scans)]
    ordered_scores = [rng.uniform(0, MAX_SCORE / 10) for _ in range(sizes.ordered)]
    index_ordered_ages = [rng.randint(MIN_AGE, MAX_AGE) for _ in range(sizes.index_ordered)]
    # No condition on age: the whole collection ordered by it, or the rows below a score.
    age_ordered_all = [None] * sizes.age_ordered
    age_ordered_scores = [rng.uniform(0, MAX_SCORE) for _ in range(sizes.age_ordered)]

    engines = (Tarnwick, Sqlite)
    times = {}  # workload -> engine label -> [seconds]
    counter = iter(range(1_000_000))

    def fresh(engine):
        e = engine(os.path.join(workdir, f"db{next(counter)}{engine.suffix}"))
        e.create()
        return e

    def record(workload, engine, seconds):
        times.setdefault(workload, {}).setdefault(engine.label, []).append(seconds)

    by_id = {r["id"]: r for r in rows}

    def compare(workload, results):
        a, b = results
        if workload == "indexed range, limit 10":
            # Without an order, which ten rows of a range come back is the engine's choice: ask for
            # genuine rows of the range, as many from each engine.
            ok = all(len(x) == len(y) and all(by_id.get(r["id"]) == r and age <= r["age"] for r in x + y)
                     for x, y, age in zip(a, b, range_ages))
        elif workload in ("indexed equality", "filtered full scan"):
            # Rows without an order come in the engine's own order.
            ok = [sorted(x, key=by_pk) for x in a] == [sorted(y, key=by_pk) for y in b]
        else:
            ok = a == b
        if not ok:
            raise Mismatch(f"{workload}: the engines answered differently")

    # Writes: every repetition on fresh files, the bulk insert first in a fresh process of its own.
    # The last file of each engine bulk-loaded here carries the reads that follow.
    loaded = {}
    commit_bytes = tarnwick_commit_bytes(os.path.join(workdir, f"db{next(counter)}.tarnwick"), extra)
    for rep in range(sizes.repetitions):
        for engine in engines if rep % 2 == 0 else engines[::-1]:
            load = in_fresh_process("--fresh-load", engine.label, os.path.join(workdir, f"db{next(counter)}{engine.suffix}"),
                                    *(["--quick"] if quick else []), "--seed", str(seed))
            record("bulk insert", engine, load["seconds"])
            times.setdefault(FRESH_FAULTS, {}).setdefault(engine.label, []).append(load["faults"])
            times.setdefault(FRESH_PEAK, {}).setdefault(engine.label, []).append(load["peak_mib"])
            if engine is Tarnwick:
                touched = in_fresh_process("--touch-pages", str(load["faults"]))
                times.setdefault(PAGE_FLOOR, {}).setdefault("pages", []).append(touched["seconds"])
            old = loaded.pop(engine, None)
            if old is not None:
                old.close()
            e = fresh(engine)
            record("bulk insert, in-process", engine, timed(e.bulk_insert, rows)[0])
            loaded[engine] = e
            small = fresh(engine)
            record("durable commits", engine, timed(small.single_commits, extra)[0])
            small.close()
        floor = WriteSyncFloor(os.path.join(workdir, f"db{next(counter)}.raw"), commit_bytes)
        floor.create()
        times.setdefault(COMMIT_FLOOR, {}).setdefault("floor", []).append(timed(floor.single_commits, extra)[0])
        if not floor.holds(extra):
            raise Mismatch(f"{COMMIT_FLOOR}: the file lacks bytes")
        floor.close()
        if aiosqlite is not None:
            for engine, insert in ((Tarnwick, tarnwick_async_inserts), (Sqlite, aiosqlite_inserts))[::1 if rep % 2 == 0 else -1]:
                seconds, held = insert(os.path.join(workdir, f"db{next(counter)}{engine.suffix}"), gathered)
                if not held:
                    raise Mismatch(f"{ASYNC_COMMITS}: {engine.label} lacks rows")
                record(ASYNC_COMMITS, engine, seconds)

    reads = [
        ("get by pk", "gets", gets),
        ("asyncio get by pk", "async_gets", gets),
        ("indexed equality", "eq_queries", eq_ages),
        ("indexed range, limit 10", "range_queries", range_ages),
        ("filtered full scan", "scans", scan_scores),
        ("ordered, limit 10", "ordered", ordered_scores),
        (BY_AGE, "index_ordered", index_ordered_ages, False),
        (BY_AGE_DESC, "index_ordered", index_ordered_ages, True),
        (ALL_BY_AGE, "age_ordered", age_ordered_all, False),
        (ALL_BY_AGE_DESC, "age_ordered", age_ordered_all, True),
        (SCORE_BY_AGE, "age_ordered", age_ordered_scores, False),
    ]
    for workload, method, *args in reads:
        for rep in range(sizes.repetitions):
            results = {}
            for engine in engines if rep % 2 == 0 else engines[::-1]:
                seconds, results[engine] = timed(getattr(loaded[engine], method), *args)
                record(workload, engine, seconds)
            if rep == 0:
                compare(workload, [results[e] for e in engines])
            if workload == "get by pk":
                seconds, built = timed(build_dicts, rows, gets)
                times.setdefault(DICT_FLOOR, {}).setdefault("python", []).append(seconds)
                if rep == 0 and built != results[Tarnwick]:
                    raise Mismatch("get by pk: the rows differ from the ones written")

    for rep in range(sizes.repetitions):
        results = {}
        for engine in engines if rep % 2 == 0 else engines[::-1]:
            e = loaded[engine]
            e.close()
            gc.collect()
            seconds, results[engine] = timed(e.reopen)
            record("reopen", engine, seconds)
        compare("reopen", [results[e] for e in engines])
    for e in loaded.values():
        e.close()

    counts = {"bulk insert": sizes.rows, "bulk insert, in-process": sizes.rows, "durable commits": sizes.commits,
              ASYNC_COMMITS: sizes.async_commits, "get by pk": sizes.gets,
              "asyncio get by pk": sizes.gets,
              "indexed equality": sizes.eq_queries, "indexed range, limit 10": sizes.range_queries,
              "filtered full scan": sizes.scans, "ordered, limit 10": sizes.ordered,
              BY_AGE: sizes.index_ordered, BY_AGE_DESC: sizes.index_ordered, ALL_BY_AGE: sizes.age_ordered,
              ALL_BY_AGE_DESC: sizes.age_ordered, SCORE_BY_AGE: sizes.age_ordered, "reopen": 1}
    return times, counts


BY_AGE = "range ordered by age, limit 10"
BY_AGE_DESC = "range ordered by age desc, limit 10"
ALL_BY_AGE = "ordered by age, limit 10"
ALL_BY_AGE_DESC = "ordered by age desc, limit 10"
SCORE_BY_AGE = "score < x ordered by age, limit 10"
ASYNC_COMMITS = "asyncio durable inserts, gathered"

# The ratios aimed at; "get by pk" is also held to twice a Python loop that builds the same dicts.
GOALS = {"bulk insert": "<= 0.5", "durable commits": "<= 1.0", ASYNC_COMMITS: "<= 1.2", "get by pk": "keep", "indexed equality": "<= 0.4",
         "indexed range, limit 10": "<= 0.7", "filtered full scan": "<= 0.7", "ordered, limit 10": "<= 0.7",
         BY_AGE: "<= 0.7", BY_AGE_DESC: "<= 0.7", ALL_BY_AGE: "<= 0.7", ALL_BY_AGE_DESC: "<= 0.7",
         SCORE_BY_AGE: "<= 0.7"}
DICT_FLOOR = "python dict build"
FRESH_FAULTS = "fresh-process bulk insert: minor page faults"
FRESH_PEAK = "fresh-process bulk insert: peak memory MiB"
PAGE_FLOOR = "fresh-process touch of as many new pages"
COMMIT_FLOOR = "durable commits: one write + fdatasync each"
NOT_TIMES = (DICT_FLOOR, FRESH_FAULTS, FRESH_PEAK, PAGE_FLOOR, COMMIT_FLOOR)


def print_table(times, counts, sizes):
    print(f"{sizes.rows:,} rows, median of {sizes.repetitions} repetition(s); ratio = tarnwick / sqlite3 "
          "(above 1: tarnwick is slower)")
    header = f"{'workload':<37}{'ops':>8}{'tarnwick ms':>14}{'sqlite3 ms':>14}{'goal':>8}{'ratio':>9}"
    print(header)
    print("-" * len(header))
    for workload, by_engine in times.items():
        if workload in NOT_TIMES:
            continue
        t = statistics.median(by_engine["tarnwick"]) * 1e3
        s = statistics.median(by_engine["sqlite3"]) * 1e3
        print(f"{workload:<37}{counts[workload]:>8,}{t:>14.2f}{s:>14.2f}{GOALS.get(workload, ''):>8}{t / s:>9.2f}")
    get = statistics.median(times["get by pk"]["tarnwick"])
    floor = statistics.median(times[DICT_FLOOR]["python"])
    print(f"{DICT_FLOOR}: get by pk takes {get / floor:.2f} times as long (goal <= 2)")
    for figure in (FRESH_FAULTS, FRESH_PEAK):
        t = statistics.median(times[figure]["tarnwick"])
        s = statistics.median(times[figure]["sqlite3"])
        print(f"{figure}: tarnwick {t:,.0f}, sqlite3 {s:,.0f}, ratio {t / s:.2f}")
    commits = statistics.median(times["durable commits"]["tarnwick"])
    floor = statistics.median(times[COMMIT_FLOOR]["floor"])
    print(f"{COMMIT_FLOOR}: {floor * 1e3:.2f} ms; tarnwick's durable commits take {commits / floor:.2f} times "
          "as long (goal <= 1.15)")
    if ASYNC_COMMITS not in times:
        print(f"{ASYNC_COMMITS}: left out, aiosqlite cannot be imported")
    load = statistics.median(times["bulk insert"]["tarnwick"])
    pages = statistics.median(times[PAGE_FLOOR]["pages"])
    print(f"{PAGE_FLOOR} as tarnwick's load faulted: {pages * 1e3:.2f} ms, "
          f"{pages / load:.2f} of tarnwick's fresh-process bulk insert")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a small smoke run of every workload")
    parser.add_argument("--repetitions", type=int, help="repetitions of each workload per engine")
    parser.add_argument("--seed", type=int, default=20240601)
    parser.add_argument("--fresh-load", nargs=2, metavar=("ENGINE", "PATH"), help=argparse.SUPPRESS)
    parser.add_argument("--touch-pages", type=int, metavar="PAGES", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.fresh_load:
        print(json.dumps(fresh_load(*args.fresh_load, args.quick, args.seed)))
        return 0
    if args.touch_pages is not None:
        print(json.dumps(touch_fresh_pages(args.touch_pages)))
        return 0
    sizes = Sizes(args.quick)
    if args.repetitions is not None:
        sizes.repetitions = max(1, args.repetitions)

    # The files sit in the build tree, on the disk the project lives on, not in a tmpfs /tmp.
    base = ROOT / "build"
    base.mkdir(exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="vs_sqlite-", dir=base) as workdir:
        try:
            times, counts = run(sizes, workdir, args.seed, args.quick)
        except Mismatch as e:
            print(f"error: {e}", file=sys.stderr)
            return 1
    print_table(times, counts, sizes)
    return 0


if __name__ == "__main__":
    sys.exit(main())
