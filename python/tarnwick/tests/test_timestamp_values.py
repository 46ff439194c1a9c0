"""Timestamps are exact to the microsecond both ways over the whole range of datetime: random
datetimes of years 1 to 9999, aware and naive (local time, under a zone with summer time too),
through the plain API and through models; and every value of 1950-2100 exactly what the
conversion through `timestamp()` and `fromtimestamp()` gave, where that was exact."""

import datetime
import json
import math
import os
import random
import time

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
        with pytest.raises(OverflowError, match=f"^timestamp {micros} of field many is outside the range"):
            coll.get(9)
