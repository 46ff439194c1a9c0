"""Reading model instances: tarnwick's model layer against pydantic's own validation of the same data.

A collection bound to a pydantic model of the shape of a small user record (id, name, age, email,
score, a creation time, a status enum, a nested address model and a list of tags) holds the rows;
`ModelCollection.all()` reads them back as instances. Beside it, in the same run:

- "pydantic model_validate": `User.model_validate(d)` for the dicts of the same instances
  (`model_dump()` of each), made before the clock starts: the cost of building the instances
  alone, the floor under any store that hands back models;
- "sqlite3 + model_validate": the same rows read from sqlite3 (WAL, address in three columns, tags
  as JSON, the time as integer microseconds), turned into the same dicts by a row factory and
  validated by pydantic: what a program gets with the standard library;
- "dataclass" rows: the same for a dataclass model, against a Python loop that builds the same
  nested dataclass instances from the same dicts.

Every figure is the median of the repetitions, the engines alternating; the ratio column sets each
against its reference (the first row of its group). Before timing, the script checks that every
way gives instances equal to the ones inserted; a difference ends the run with status 1.

    .venv/bin/python bench/models_read.py            # 100,000 rows, 5 repetitions
    .venv/bin/python bench/models_read.py --quick    # a small smoke run (the tests use it)
"""

import argparse
import dataclasses
import datetime
import enum
import gc
import json
import random
import sqlite3
import statistics
import sys
import tempfile
import time
from pathlib import Path

import pydantic

import tarnwick

ROOT = Path(__file__).resolve().parents[1]
UTC = datetime.timezone.utc
EPOCH = datetime.datetime(1970, 1, 1, tzinfo=UTC)
CITIES = ["Amsterdam", "Berlin", "Cairo", "Dublin", "Edinburgh", "Florence", "Geneva", "Helsinki"]
TAGS = ["admin", "beta", "blue", "green", "new", "pro", "red", "trial", "vip", "west"]


class Status(enum.Enum):
    ACTIVE = "active"
    SUSPENDED = "suspended"
    CLOSED = "closed"


class Address(pydantic.BaseModel):
    street: str
    city: str
    zip: str


class User(pydantic.BaseModel):
    __tarnwick_collection__ = "users"
    __tarnwick_primary_key__ = "id"
    id: int
    name: str
    age: int
    email: str
    score: float
    created: datetime.datetime
    status: Status
    address: Address
    tags: list[str]


@dataclasses.dataclass
class PlainAddress:
    street: str
    city: str
    zip: str


@dataclasses.dataclass
class PlainUser:
    __tarnwick_collection__ = "plain_users"
    __tarnwick_primary_key__ = "id"
    id: int
    name: str
    age: int
    email: str
    score: float
    created: datetime.datetime
    status: Status
    address: PlainAddress
    tags: list[str]


def make_users(n, rng):
    users = []
    for i in range(1, n + 1):
        created = EPOCH + datetime.timedelta(microseconds=rng.randrange(10 ** 15, 2 * 10 ** 15))
        users.append(User(id=i, name=f"User {i}", age=rng.randint(0, 99), email=f"user{i}@example.com",
                          score=round(rng.uniform(0, 100), 3), created=created, status=rng.choice(list(Status)),
                          address=Address(street=f"{rng.randint(1, 999)} Main Street", city=rng.choice(CITIES),
                                          zip=f"{rng.randint(10000, 99999)}"),
                          tags=rng.sample(TAGS, rng.randint(0, 3))))
    return users


def plain_user(user):
    a = user.address
    return PlainUser(id=user.id, name=user.name, age=user.age, email=user.email, score=user.score,
                     created=user.created, status=user.status, address=PlainAddress(a.street, a.city, a.zip),
                     tags=list(user.tags))


def python_dataclasses(dicts):
    """What a program would write to build the dataclass instances from dicts."""
    out = []
    for d in dicts:
        d = dict(d)
        d["address"] = PlainAddress(**d["address"])
        d["status"] = Status(d["status"])
        out.append(PlainUser(**d))
    return out


class Sqlite:
    def __init__(self, path, users):
        self.db = sqlite3.connect(path)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT, age INTEGER, email TEXT UNIQUE,"
                        " score REAL, created INTEGER, status TEXT, street TEXT, city TEXT, zip TEXT, tags TEXT)")
        with self.db:
            self.db.executemany("INSERT INTO users VALUES (?,?,?,?,?,?,?,?,?,?,?)", [
                (u.id, u.name, u.age, u.email, u.score, (u.created - EPOCH) // datetime.timedelta(microseconds=1),
                 u.status.value, u.address.street, u.address.city, u.address.zip, json.dumps(u.tags))
                for u in users])
        self.db.row_factory = self._dict_row

    @staticmethod
    def _dict_row(cursor, r):
        return {"id": r[0], "name": r[1], "age": r[2], "email": r[3], "score": r[4],
                "created": EPOCH + datetime.timedelta(microseconds=r[5]), "status": r[6],
                "address": {"street": r[7], "city": r[8], "zip": r[9]}, "tags": json.loads(r[10])}

    def read(self):
        return [User.model_validate(d) for d in self.db.execute("SELECT * FROM users ORDER BY id")]


def timed(fn):
    gc.collect()
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def run(rows, repetitions, workdir, seed):
    users = make_users(rows, random.Random(seed))
    plain = [plain_user(u) for u in users]
    dicts = [u.model_dump() for u in users]

    db = tarnwick.Database.open(str(Path(workdir) / "models.tarnwick"))
    models = tarnwick.models.collection(db, User)
    plain_models = tarnwick.models.collection(db, PlainUser)
    with db.transaction():
        for u in users:
            models.insert(u)
        for p in plain:
            plain_models.insert(p)
    lite = Sqlite(str(Path(workdir) / "models.sqlite"), users)

    ways = {
        "pydantic model_validate": lambda: [User.model_validate(d) for d in dicts],
        "tarnwick ModelCollection.all": models.all,
        "sqlite3 + model_validate": lite.read,
        "python dataclass loop": lambda: python_dataclasses(dicts),
        "tarnwick dataclass all": plain_models.all,
    }
    expected = {"python dataclass loop": plain, "tarnwick dataclass all": plain}
    for name, way in ways.items():
        got = sorted(way(), key=lambda u: u.id)
        if got != expected.get(name, users):
            raise SystemExit(f"error: {name} does not give the instances that were inserted")

    times = {name: [] for name in ways}
    for _ in range(repetitions):
        for name, way in ways.items():
            seconds, _ = timed(way)
            times[name].append(seconds)
    return {name: statistics.median(t) for name, t in times.items()}


def print_table(medians, rows):
    print(f"reading {rows:,} model instances (median seconds; ratio to the first row of each group)")
    print(f"{'way':<32} {'seconds':>9} {'us/row':>8} {'ratio':>6}")
    groups = [["pydantic model_validate", "tarnwick ModelCollection.all", "sqlite3 + model_validate"],
              ["python dataclass loop", "tarnwick dataclass all"]]
    for group in groups:
        reference = medians[group[0]]
        for name in group:
            s = medians[name]
            print(f"{name:<32} {s:9.4f} {s / rows * 1e6:8.2f} {s / reference:6.2f}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a small smoke run")
    parser.add_argument("--rows", type=int)
    parser.add_argument("--repetitions", type=int)
    parser.add_argument("--seed", type=int, default=20240601)
    args = parser.parse_args(argv)
    rows = args.rows or (2_000 if args.quick else 100_000)
    repetitions = args.repetitions or (1 if args.quick else 5)
    base = ROOT / "build"
    base.mkdir(exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="models_read-", dir=base) as workdir:
        medians = run(rows, repetitions, workdir, args.seed)
    print_table(medians, rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
