"""Model instances come back as they went in, at every depth: random model classes (dataclasses and
pydantic models, nested in one another, with lists, optionals, enums and datetimes at every level)
through insert, get, queries and update, synchronously and with asyncio."""

import asyncio
import dataclasses
import datetime
import enum
import itertools
import random
import uuid
from typing import Optional

import pydantic
import pytest

import tarnwick
from tarnwick import models
from conftest import model_class
from test_models import Level, Mixed  # an IntEnum, and values of every kind (PAIR is stored by its name)

UTC = datetime.timezone.utc
EPOCH = datetime.datetime(1970, 1, 1, tzinfo=UTC)
MICRO = datetime.timedelta(microseconds=1)


class Color(enum.Enum):
    RED = "red"
    GREEN = "green"


def random_datetime(rng):
    """An aware datetime anywhere in years 2 to 9998, at a random whole-minute offset."""
    micros = rng.randrange((datetime.datetime(2, 1, 1, tzinfo=UTC) - EPOCH) // MICRO,
                           (datetime.datetime(9998, 12, 31, tzinfo=UTC) - EPOCH) // MICRO)
    offset = datetime.timezone(datetime.timedelta(minutes=rng.randint(-23 * 60 - 59, 23 * 60 + 59)))
    return (EPOCH + micros * MICRO).astimezone(offset)


# Scalar hints and how to make a random value of each.
SCALARS = [
    (int, lambda rng: rng.randint(-2 ** 63, 2 ** 63 - 1)),
    (str, lambda rng: "".join(rng.choice("abcé€𝄞 ") for _ in range(rng.randint(0, 12)))),
    (float, lambda rng: rng.uniform(-1e6, 1e6)),
    (bool, lambda rng: rng.random() < 0.5),
    (bytes, lambda rng: rng.randbytes(rng.randint(0, 8))),
    (uuid.UUID, lambda rng: uuid.UUID(int=rng.getrandbits(128))),
    (datetime.datetime, random_datetime),
    (Color, lambda rng: rng.choice(list(Color))),
    (Level, lambda rng: rng.choice(list(Level))),
    (Mixed, lambda rng: rng.choice(list(Mixed))),
]

names = itertools.count()


class Shape:
    """A random type hint and a maker of random values of it."""

    def __init__(self, hint, make):
        self.hint = hint
        self.make = make


def random_shape(rng, depth):
    roll = rng.random()
    if depth > 0 and roll < 0.25:
        return random_model(rng, depth - 1, rng.choice(["dataclass", "pydantic"]))
    if roll < 0.4:
        inner = random_shape(rng, depth)
        return Shape(list[inner.hint], lambda r: [inner.make(r) for _ in range(r.randint(0, 3))])
    if roll < 0.55:
        inner = random_shape(rng, depth)
        return Shape(Optional[inner.hint], lambda r: None if r.random() < 0.3 else inner.make(r))
    hint, make = rng.choice(SCALARS)
    return Shape(hint, make)


def random_model(rng, depth, kind, **attrs):
    """A model class of a few random fields, models among them down to `depth` more levels."""
    shapes = {f"f{i}": random_shape(rng, depth) for i in range(rng.randint(1, 4))}
    cls = model_class(kind, f"M{next(names)}", [(n, s.hint) for n, s in shapes.items()], **attrs)
    return Shape(cls, lambda r: cls(**{n: s.make(r) for n, s in shapes.items()}))


# Fields that every shape test has: a key, a nested model, a list of them and an optional one, and
# enums and datetimes inside those.
def random_root(rng, kind):
    inner = random_model(rng, 1, rng.choice(["dataclass", "pydantic"]))
    rest = {f"r{i}": random_shape(rng, 2) for i in range(rng.randint(1, 4))}
    fixed = {"inner": inner, "inners": Shape(list[inner.hint], lambda r: [inner.make(r) for _ in range(r.randint(0, 3))]),
             "maybe": Shape(Optional[inner.hint], lambda r: None if r.random() < 0.3 else inner.make(r)),
             "at": Shape(datetime.datetime, random_datetime),
             "color": Shape(Color, lambda r: r.choice(list(Color)))}
    shapes = fixed | rest
    n = next(names)
    cls = model_class(kind, f"Root{n}", [("id", int)] + [(k, s.hint) for k, s in shapes.items()],
                      __tarnwick_collection__=f"roots{n}", __tarnwick_primary_key__="id")
    return cls, lambda r, key: cls(id=key, **{k: s.make(r) for k, s in shapes.items()})


def shapes(seed, count):
    rng = random.Random(seed)
    for i in range(count):
        kind = ["dataclass", "pydantic"][i % 2]
        cls, make = random_root(rng, kind)
        yield rng, kind, cls, make


def test_random_model_shapes_round_trip_through_every_operation():
    db = tarnwick.Database.open_in_memory()
    for rng, _, cls, make in shapes(seed=20240607, count=40):
        coll = models.collection(db, cls)
        originals = [make(rng, key) for key in range(1, 5)]
        for x in originals:
            coll.insert(x)
        for x in originals:
            assert coll.get(x.id) == x
            assert coll.get(x) == x
            assert coll.where("id", x.id).all() == [x]
        assert coll.all() == originals
        assert coll.where("id", 2).order_by("id", desc=True).limit(5).all() == [originals[1]]
        # update with a whole instance, then with a patch of model-valued and enum-valued entries
        replacement = make(rng, 1)
        coll.update(1, replacement)
        assert coll.get(1) == replacement
        other = make(rng, 1)
        patch = {"inner": other.inner, "maybe": other.maybe, "inners": other.inners, "color": other.color,
                 "at": other.at}
        coll.update(1, patch)
        expected = dataclasses.replace(replacement, **patch) if dataclasses.is_dataclass(cls) else \
            replacement.model_copy(update=patch)
        assert coll.get(1) == expected


def test_random_model_shapes_round_trip_with_asyncio(tmp_path):
    async def body():
        db = await tarnwick.AsyncDatabase.open(str(tmp_path / "shapes.tarnwick"))
        for rng, _, cls, make in shapes(seed=77, count=12):
            coll = models.async_collection(db, cls)
            originals = [make(rng, key) for key in range(1, 4)]
            for x in originals:
                await coll.insert(x)
            for x in originals:
                assert await coll.get(x.id) == x
                assert await coll.where("id", x.id).all() == [x]
            assert await coll.all() == originals
            replacement = make(rng, 2)
            await coll.update(2, replacement)
            assert await coll.get(2) == replacement
            other = make(rng, 2)
            await coll.update(2, {"inner": other.inner, "inners": other.inners})
            got = await coll.get(2)
            assert (got.inner, got.inners, got.at) == (other.inner, other.inners, replacement.at)

    asyncio.run(body())


def test_nested_values_are_stored_as_their_declared_types(db):
    """What a nested model leaves in the row: its datetimes as microseconds, its enum members as the
    texts of the schema, and the same instance again on the way back."""

    @dataclasses.dataclass
    class Stamp:
        at: datetime.datetime
        level: Level
        mixed: list[Mixed]

    class Holder(pydantic.BaseModel):
        __tarnwick_primary_key__ = "id"
        id: int
        stamp: Stamp
        stamps: list[Stamp]

    coll = models.collection(db, Holder)
    at = datetime.datetime(2300, 1, 2, 3, 4, 5, 678901, tzinfo=UTC)
    x = Holder(id=1, stamp=Stamp(at, Level.HIGH, list(Mixed)), stamps=[Stamp(EPOCH, Level.LOW, [])])
    coll.insert(x)
    row = db.get("holders", 1)
    assert row["stamp"] == {"at": (at - EPOCH) // MICRO, "level": "2", "mixed": ["1", "2.5", "x", "PAIR"]}
    assert row["stamps"] == [{"at": 0, "level": "1", "mixed": []}]
    got = coll.get(1)
    assert got == x and type(got.stamp) is Stamp and got.stamp.mixed == list(Mixed)
    assert got.stamp.at.tzinfo is UTC


def test_a_stored_timestamp_outside_the_datetime_range_names_its_field(db):
    @dataclasses.dataclass
    class When:
        at: datetime.datetime

    @dataclasses.dataclass
    class Event:
        __tarnwick_primary_key__ = "id"
        id: int
        when: Optional[When]

    coll = models.collection(db, Event)
    db.insert("events", {"id": 1, "when": {"at": 2 ** 62}})
    with pytest.raises(OverflowError, match=r"^collection events, key 1, field when\.at: timestamp 4611686018427387904 is outside the range"):
        coll.get(1)
    with pytest.raises(OverflowError, match="when.at"):
        coll.all()
