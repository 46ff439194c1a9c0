"""Timestamps are exact to the microsecond both ways over the whole range of datetime: random
datetimes of years 1 to 9999, aware and naive (local time, under a zone with summer time too),
through the plain API and through models; and every value of 1950-2100 exactly what the
conversion through `timestamp()` and `fromtimestamp()` gave, where that was exact."""

import dataclasses
import datetime
import asyncio
import json
import math
import os
import random
import re
import time
from typing import Optional

import pytest

import tarnwick
from conftest import model_class
from tarnwick import models

UTC = datetime.timezone.utc
EPOCH = datetime.datetime(1970, 1, 1, tzinfo=UTC)
MICRO = datetime.timedelta(microseconds=1)
FIRST = (datetime.datetime(1, 1, 1, tzinfo=UTC) - EPOCH) // MICRO
LAST = (datetime.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC) - EPOCH) // MICRO


@pytest.fixture(params=["UTC0", "EST5EDT,M3.2.0,M11.1.0", "IST-5:30"])
def local_zone(request):
    """Local time of the process for naive datetimes: UTC, a zone with summer time, a half-hour one."""
    before = os.environ.get("TZ")
    os.environ["TZ"] = request.param
    time.tzset()
    yield request.param
    if before is None:
        del os.environ["TZ"]
    else:
        os.environ["TZ"] = before
    time.tzset()


def random_datetimes(rng, count, first_year=1, last_year=9999):
    """Aware datetimes at random offsets and naive ones, anywhere in the years given."""
    low = (datetime.datetime(first_year, 1, 1, tzinfo=UTC) - EPOCH) // MICRO
    high = (datetime.datetime(last_year, 12, 31, 23, 59, 59, 999999, tzinfo=UTC) - EPOCH) // MICRO
    out = []
    for _ in range(count):
        instant = EPOCH + rng.randint(low, high) * MICRO
        if rng.random() < 0.5:
            out.append(instant.replace(tzinfo=None))  # the same fields, read as local time
            continue
        offset = datetime.timedelta(minutes=rng.randint(-23 * 60 - 59, 23 * 60 + 59))
        try:
            out.append(instant.astimezone(datetime.timezone(offset)))
        except OverflowError:
            out.append(instant)  # the offset would leave datetime's range
    return out


def exact_micros(dt):
    """The value the conversion must give: an aware datetime's distance from the epoch, a naive
    one's local time as timestamp() reads it (whole seconds) plus its microseconds."""
    if dt.tzinfo is not None:
        return (dt - EPOCH) // MICRO
    return round(dt.replace(microsecond=0).timestamp()) * 1_000_000 + dt.microsecond


def old_micros(dt):
    """The conversion before: timestamp() as a double, scaled and rounded half away from zero."""
    scaled = dt.timestamp() * 1e6
    return int(math.copysign(math.floor(abs(scaled) + 0.5), scaled))


def old_datetime(micros):
    return datetime.datetime.fromtimestamp(micros / 1e6, tz=UTC)


FIELDS = [{"path": ["id"], "type": "int64"}, {"path": ["at"], "type": "timestamp"},
          {"path": ["inner"], "type": {"object": [{"path": ["at"], "type": "timestamp"}]}},
          {"path": ["many"], "type": {"list": "timestamp"}}]


def stamped_models(kind):
    """A model of a datetime at the top, in a nested model and in a list, and its nested model."""
    inner = model_class(kind, "Inner", [("at", datetime.datetime)])
    return model_class(kind, "Stamped", [("id", int), ("at", datetime.datetime), ("inner", inner), ("many", list[datetime.datetime])],
                __tarnwick_collection__="stamps", __tarnwick_primary_key__="id"), inner


Stamped, Inner = stamped_models("dataclass")


def test_random_datetimes_of_every_year_are_stored_exactly_through_the_plain_api(local_zone):
    db = tarnwick.Database.open_in_memory()
    db.register_collection("stamps", json.dumps(FIELDS), "id")
    values = random_datetimes(random.Random(1_000_003), 3000)
    for i, dt in enumerate(values):
        db.insert("stamps", {"id": i, "at": dt, "inner": {"at": dt}, "many": [dt, dt]})
    for i, dt in enumerate(values):
        want = exact_micros(dt)
        assert db.get("stamps", i) == {"id": i, "at": want, "inner": {"at": want}, "many": [want, want]}, dt


@pytest.mark.parametrize("kind", ["dataclass", "pydantic"])
def test_random_datetimes_of_every_year_come_back_equal_through_models(local_zone, kind):
    model, inner = stamped_models(kind)
    db = tarnwick.Database.open_in_memory()
    coll = models.collection(db, model)
    # Local times within a day of the ends could fall outside datetime's range once in UTC.
    values = random_datetimes(random.Random(7_000_001), 1500, first_year=2, last_year=9998)
    for i, dt in enumerate(values):
        coll.insert(model(id=i, at=dt, inner=inner(at=dt), many=[dt]))
    for i, dt in enumerate(values):
        back = EPOCH + exact_micros(dt) * MICRO
        got = coll.get(i)
        assert (got.at, got.inner.at, got.many) == (back, back, [back]), dt
        assert got.at.tzinfo is UTC and got.inner.at.tzinfo is UTC
        if dt.tzinfo is not None:
            assert got.at == dt
    assert [x.at for x in coll.all()] == [EPOCH + exact_micros(dt) * MICRO for dt in values]


def test_datetimes_of_1950_to_2100_convert_as_they_did(local_zone):
    db = tarnwick.Database.open_in_memory()
    coll = models.collection(db, Stamped)
    values = random_datetimes(random.Random(31_337), 3000, first_year=1950, last_year=2100)
    for i, dt in enumerate(values):
        coll.insert(Stamped(id=i, at=dt, inner=Inner(at=dt), many=[]))
    for i, dt in enumerate(values):
        micros = db.get("stamps", i)["at"]
        assert micros == old_micros(dt), dt
        got = coll.get(i).at
        assert got == old_datetime(micros) and got.tzinfo is old_datetime(micros).tzinfo


def test_the_ends_of_the_datetime_range(local_zone):
    db = tarnwick.Database.open_in_memory()
    coll = models.collection(db, Stamped)
    for i, micros in enumerate([FIRST, LAST, FIRST + 1, LAST - 1, -1, 0]):
        db.insert("stamps", {"id": i, "at": micros, "inner": {"at": micros}, "many": [micros]})
        got = coll.get(i)
        assert got.at == EPOCH + micros * MICRO and (got.at - EPOCH) // MICRO == micros
    for micros in (FIRST - 1, LAST + 1, 2 ** 63 - 1, -2 ** 63):
        db.insert("stamps", {"id": 9, "at": 0, "inner": {"at": 0}, "many": [0, micros]})
        with pytest.raises(OverflowError,
                           match=rf"^collection stamps, key 9, field many\[1\]: timestamp {micros} is outside the range"):
            coll.get(9)


# ---------------------------------------------------------------------------------------------
# Datetimes whose instant lies outside datetime's range once in UTC

LATE = datetime.datetime(9999, 12, 31, 23, 59, tzinfo=datetime.timezone(datetime.timedelta(hours=-1)))
EARLY = datetime.datetime(1, 1, 1, 0, 0, tzinfo=datetime.timezone(datetime.timedelta(hours=1)))
WIDE_FIELDS = FIELDS + [
    {"path": ["maybe"], "type": {"optional": "timestamp"}},
    {"path": ["log"], "type": {"list": {"object": [{"path": ["at"], "type": {"optional": "timestamp"}}]}}},
]


def wide_row(pk=1, **values):
    row = {"id": pk, "at": 0, "inner": {"at": 0}, "many": [], "maybe": None, "log": []}
    row.update(values)
    return row


def wide_models(kind):
    entry = model_class(kind, "Entry", [("at", Optional[datetime.datetime])])
    inner = model_class(kind, "Inner", [("at", datetime.datetime)])
    wide = model_class(kind, "Wide", [("id", int), ("at", datetime.datetime), ("inner", inner),
                                      ("many", list[datetime.datetime]), ("maybe", Optional[datetime.datetime]),
                                      ("log", list[entry])],
                       __tarnwick_collection__="stamps", __tarnwick_primary_key__="id")

    def make(pk=1, **values):
        v = wide_row(pk, **values)
        return wide(id=v["id"], at=v["at"] or EPOCH, inner=inner(at=v["inner"]["at"] or EPOCH), many=v["many"],
                    maybe=v["maybe"], log=[entry(at=e["at"]) for e in v["log"]])

    return wide, make


# (values put into a row, the path the error names)
OUT_OF_RANGE = [
    (lambda v: {"at": v}, "at"),
    (lambda v: {"inner": {"at": v}}, "inner.at"),
    (lambda v: {"many": [EPOCH, v]}, "many[1]"),
    (lambda v: {"maybe": v}, "maybe"),
    (lambda v: {"log": [{"at": None}, {"at": v}]}, "log[1].at"),
]
CASES = [(put, at, value) for put, at in OUT_OF_RANGE for value in (LATE, EARLY)]
CASE_IDS = [f"{at}-{'late' if value is LATE else 'early'}" for _, at, value in CASES]


def refusal(value, at):
    return f"field {at}: datetime {value} is outside the range of datetime.datetime in UTC"


def refused(call):
    with pytest.raises(OverflowError) as info:
        call()
    return info.value


async def refused_async(call):
    with pytest.raises(OverflowError) as info:
        await call()
    return info.value


@pytest.mark.parametrize("put, at, value", CASES, ids=CASE_IDS)
def test_an_out_of_range_datetime_is_refused_by_the_plain_api_and_nothing_is_written(tmp_path, put, at, value):
    db = tarnwick.Database.open(str(tmp_path / "s.tarnwick"))
    db.register_collection("stamps", json.dumps(WIDE_FIELDS), "id")
    row = wide_row(**put(value))

    def in_transaction():
        with db.transaction():
            db.insert("stamps", wide_row(2))
            db.insert("stamps", row)

    errors = [refused(lambda: db.insert("stamps", row)), refused(in_transaction)]
    db.insert("stamps", wide_row(3))
    top = re.split(r"[.[]", at)[0]
    errors.append(refused(lambda: db.backfill_top_level_field("stamps", top, row[top])))
    for error in errors:
        assert str(error) == refusal(value, at)
    assert [db.get("stamps", pk) for pk in (1, 2)] == [None, None]
    assert db.get("stamps", 3) == wide_row(3)
    del db

    async def on_asyncio():
        adb = await tarnwick.AsyncDatabase.open(str(tmp_path / "s.tarnwick"))

        async def in_async_transaction():
            async with adb.transaction():
                await adb.insert("stamps", row)

        out = [await refused_async(lambda: adb.insert("stamps", row)), await refused_async(in_async_transaction)]
        return out, await adb.get("stamps", 1)

    errors, stored = asyncio.run(on_asyncio())
    assert [str(e) for e in errors] == [refusal(value, at)] * 2 and stored is None


@pytest.mark.parametrize("kind", ["dataclass", "pydantic"])
@pytest.mark.parametrize("put, at, value", CASES, ids=CASE_IDS)
def test_an_out_of_range_datetime_is_refused_by_the_models_and_nothing_is_written(tmp_path, kind, put, at, value):
    model, make = wide_models(kind)
    db = tarnwick.Database.open(str(tmp_path / "s.tarnwick"))
    coll = models.collection(db, model)
    errors = [refused(lambda: coll.insert(make(**put(value))))]
    coll.insert(make(2))
    before = coll.get(2)
    errors.append(refused(lambda: coll.update(2, put(value))))
    errors.append(refused(lambda: coll.update(2, make(2, **put(value)))))
    assert coll.get(1) is None and coll.get(2) == before
    del coll, db

    async def on_asyncio():
        adb = await tarnwick.AsyncDatabase.open(str(tmp_path / "s.tarnwick"))
        acoll = models.async_collection(adb, model)
        out = [await refused_async(lambda: acoll.insert(make(**put(value)))),
               await refused_async(lambda: acoll.update(2, put(value)))]
        return out, await acoll.get(1), await acoll.get(2)

    more, absent, kept = asyncio.run(on_asyncio())
    assert [str(e) for e in errors + more] == [refusal(value, at)] * 5
    assert absent is None and kept == before


@pytest.mark.parametrize("value", [LATE, EARLY], ids=["late", "early"])
def test_an_out_of_range_datetime_is_refused_as_a_query_value_and_a_key(value):
    db = tarnwick.Database.open_in_memory()
    db.register_collection("stamps", json.dumps(WIDE_FIELDS), "id")
    db.register_collection("by_time", json.dumps([{"path": ["t"], "type": "timestamp"}]), "t")
    coll = models.collection(db, wide_models("dataclass")[0])
    for path in ("at", "inner.at", "maybe"):
        for call in (lambda: db.collection("stamps").where(path, value), lambda: coll.where(path, value),
                     lambda: db.collection("stamps").where("id", 1).and_where(path, value)):
            assert str(refused(call)) == refusal(value, path)
    for call in (lambda: db.get("by_time", value), lambda: db.delete("by_time", value)):
        assert str(refused(call)) == refusal(value, "t")

    async def on_asyncio():
        adb = await tarnwick.AsyncDatabase.open_in_memory()
        await adb.register_collection("stamps", json.dumps(WIDE_FIELDS), "id")
        return refused(lambda: adb.collection("stamps").where("inner.at", value))

    assert str(asyncio.run(on_asyncio())) == refusal(value, "inner.at")


def test_a_datetime_at_the_ends_of_the_range_in_utc_is_taken():
    db = tarnwick.Database.open_in_memory()
    db.register_collection("stamps", json.dumps(WIDE_FIELDS), "id")
    ends = [EPOCH + FIRST * MICRO, EPOCH + LAST * MICRO,
            (EPOCH + LAST * MICRO).astimezone(datetime.timezone(datetime.timedelta(hours=-1))),
            (EPOCH + FIRST * MICRO).astimezone(datetime.timezone(datetime.timedelta(hours=1)))]
    db.insert("stamps", wide_row(many=ends))
    assert db.get("stamps", 1)["many"] == [FIRST, LAST, LAST, FIRST]


@pytest.mark.parametrize("kind", ["dataclass", "pydantic"])
def test_a_stored_timestamp_no_datetime_holds_names_collection_key_and_field_on_every_read(kind):
    model, _ = wide_models(kind)
    db = tarnwick.Database.open_in_memory()
    coll = models.collection(db, model)
    db.insert("stamps", wide_row(1))
    db.insert("stamps", wide_row(7, log=[{"at": None}, {"at": LAST + 1}]))
    text = f"collection stamps, key 7, field log[1].at: timestamp {LAST + 1} is outside the range of datetime.datetime"
    for call in (lambda: coll.get(7), coll.all, lambda: coll.where("id", 7).all(), lambda: coll.where("id", 7).select(["id", "log"]).all()):
        assert str(refused(call)) == text
    assert coll.get(1).id == 1

    async def on_asyncio():
        adb = await tarnwick.AsyncDatabase.open_in_memory()
        acoll = models.async_collection(adb, model)
        await adb.insert("stamps", wide_row(7, at=FIRST - 1))
        return [await refused_async(lambda: acoll.get(7)), await refused_async(acoll.all)]

    assert [str(e) for e in asyncio.run(on_asyncio())] == [
        f"collection stamps, key 7, field at: timestamp {FIRST - 1} is outside the range of datetime.datetime"] * 2


def test_the_key_of_an_unreadable_row_is_shown_by_its_repr():
    @dataclasses.dataclass
    class Event:
        __tarnwick_primary_key__ = "name"
        name: str
        at: datetime.datetime

    db = tarnwick.Database.open_in_memory()
    coll = models.collection(db, Event)
    db.insert("events", {"name": "it's", "at": 2 ** 62})
    assert str(refused(lambda: coll.get("it's"))) == (
        f"collection events, key \"it's\", field at: timestamp {2 ** 62} is outside the range of datetime.datetime")
    # A selection without the key: the row is named without it.
    assert str(refused(lambda: coll.where("name", "it's").select(["at"]).all())) == (
        f"collection events, field at: timestamp {2 ** 62} is outside the range of datetime.datetime")
