"""The model layer, asynchronous half: async_collection, async_plan, async_apply, and
AsyncModelCollection / AsyncModelQuery over both store kinds."""

import asyncio
import dataclasses
import datetime
from typing import Annotated, Optional

import pydantic
import pytest

import tarnwick
from tarnwick import models

UTC = datetime.timezone.utc


@dataclasses.dataclass
class DcAddress:
    city: str
    zip: Optional[str] = None


@dataclasses.dataclass
class DcPerson:
    __tarnwick_collection__ = "persons"
    __tarnwick_primary_key__ = "id"
    __tarnwick_indexes__ = [models.index("level")]
    id: int
    name: str
    level: int = 1
    address: Optional[DcAddress] = None
    seen: datetime.datetime | None = None


class PdAddress(pydantic.BaseModel):
    city: str
    zip: Optional[str] = None


class PdPerson(pydantic.BaseModel):
    __tarnwick_collection__ = "persons"
    __tarnwick_primary_key__ = "id"
    __tarnwick_indexes__ = [models.index("level")]
    id: int
    name: str
    level: int = 1
    address: Optional[PdAddress] = None
    seen: datetime.datetime | None = None


KINDS = {"dataclass": (DcPerson, DcAddress), "pydantic": (PdPerson, PdAddress)}


def run(body):
    return asyncio.run(body())


async def open_db(kind, tmp_path):
    if kind == "file":
        return await tarnwick.AsyncDatabase.open(str(tmp_path / "people.tarnwick"))
    return await tarnwick.AsyncDatabase.open_in_memory()


@pytest.fixture(params=["file", "memory"])
def store(request):
    return request.param


@pytest.fixture(params=list(KINDS))
def kind(request):
    return request.param


def person(kind, pk, **values):
    cls, address = KINDS[kind]
    if isinstance(values.get("address"), dict):
        values["address"] = address(**values["address"])
    return cls(id=pk, name=values.pop("name", f"p{pk}"), **values)


def test_async_collection_binds_at_once(store, kind, tmp_path):
    async def body():
        db = await open_db(store, tmp_path)
        cls, _ = KINDS[kind]
        coll = models.async_collection(db, cls)
        assert type(coll) is models.AsyncModelCollection and coll.name == "persons"
        assert await db.collection_names() == ["persons"]
        again = models.async_collection(db, cls)  # checks the stored schema, writes nothing
        assert again.name == "persons"
        changed = dataclasses.make_dataclass("P", [("id", int), ("name", int)])
        changed.__tarnwick_collection__, changed.__tarnwick_primary_key__ = "persons", "id"
        with pytest.raises(tarnwick.TarnwickFormatError):
            models.async_collection(db, changed)
        with pytest.raises(TypeError, match="argument 'db'"):
            models.async_collection(tarnwick.Database.open_in_memory(), cls)
    run(body)


def test_async_plan_and_apply_return_the_databases_futures(store, tmp_path):
    async def body():
        db = await open_db(store, tmp_path)
        models.async_collection(db, DcPerson)
        pending = models.async_plan(db, DcPerson)
        assert isinstance(pending, asyncio.Future)
        assert await pending == {"change": "safe", "steps": []}
        newer = dataclasses.make_dataclass("P", [("id", int), ("name", str), ("level", int),
                                                 ("address", Optional[DcAddress]),
                                                 ("seen", Optional[datetime.datetime]),
                                                 ("note", Optional[str])])
        newer.__tarnwick_collection__ = "persons"
        newer.__tarnwick_indexes__ = [models.index("level")]
        assert await models.async_apply(db, newer) == 2
        assert await models.async_apply(db, newer, force=True) == 3
        with pytest.raises(TypeError, match="argument 'force'"):
            models.async_apply(db, newer, force=1)
    run(body)


def test_row_operations(store, kind, tmp_path):
    async def body():
        db = await open_db(store, tmp_path)
        cls, _ = KINDS[kind]
        coll = models.async_collection(db, cls)
        seen = datetime.datetime(2024, 5, 1, tzinfo=UTC)
        assert await coll.insert(person(kind, 1, address={"city": "Oslo"}, seen=seen)) == ()
        assert await coll.insert(person(kind, 2, level=2)) == ()
        got = await coll.get(1)
        assert type(got) is cls and got.name == "p1" and got.seen == seen
        assert (await coll.get(got)).id == 1  # an instance is its key
        assert await coll.get(9) is None
        assert [p.id for p in await coll.all()] == [1, 2]
        assert await coll.delete(await coll.get(2)) == ()
        assert await coll.delete(1) == ()
        assert await coll.all() == []
    run(body)


def test_call_time_errors_raise_from_the_call(store, tmp_path):
    async def body():
        db = await open_db(store, tmp_path)
        coll = models.async_collection(db, DcPerson)
        with pytest.raises(TypeError):
            coll.get("one")  # the key is converted at call time
        with pytest.raises(TypeError):
            coll.insert(object())
        with pytest.raises(ValueError, match="^cannot update missing row$"):
            coll.update(5, {"name": "x"})
        with pytest.raises(ValueError, match="unknown field path"):
            coll.where("nope", 1)
        future = coll.all(fields=["nope"])  # the collection exists: the error comes with the future
        with pytest.raises(ValueError, match="unknown field path"):
            await future
    run(body)


def test_update_merges_and_reports_bad_patches_through_the_future(store, kind, tmp_path):
    async def body():
        db = await open_db(store, tmp_path)
        cls, _ = KINDS[kind]
        coll = models.async_collection(db, cls)
        await coll.insert(person(kind, 1, address={"city": "Oslo", "zip": "1"}))
        assert await coll.update(1, {"address": {"zip": "2"}, "level": 5}) == ()
        got = await coll.get(1)
        assert type(got.address) is KINDS[kind][1]
        address = dataclasses.asdict(got.address) if kind == "dataclass" else got.address.model_dump()
        assert address == {"city": "Oslo", "zip": "2"} and got.level == 5
        await coll.update(1, person(kind, 1, name="b"))
        got = await coll.get(1)
        assert (got.name, got.address, got.level) == ("b", None, 1)
        future = coll.update(1, {"name": "c", 3: "x"})
        with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
            await future
        assert (await coll.get(1)).name == "b"  # nothing written
    run(body)


def test_where_and_query_builders(store, kind, tmp_path):
    async def body():
        db = await open_db(store, tmp_path)
        cls, _ = KINDS[kind]
        coll = models.async_collection(db, cls)
        for pk in range(1, 6):
            await coll.insert(person(kind, pk, level=1 + pk % 2))
        for path in (cls.name, "name", ["name"]):
            query = coll.where(path, "p3")
            assert type(query) is models.AsyncModelQuery
            assert [p.id for p in await query.all()] == [3]
        query = coll.where("level", 1)
        assert [p.id for p in await query.all()] == [2, 4]
        ordered = query.order_by(cls.id, desc=True)
        assert [p.id for p in await ordered.all()] == [4, 2]
        assert [p.id for p in await ordered.limit(1).all()] == [4]
        assert [p.id for p in await query.and_where("name", "p4").all()] == [4]
        plan = query.explain()
        assert isinstance(plan, asyncio.Future)
        assert "level" in await plan
        with pytest.raises(TypeError, match="argument 'desc'"):
            query.order_by("id", desc=1)
        with pytest.raises(OverflowError):
            query.limit(-1)
        if kind == "pydantic":
            selected = query.select([cls.name])
            assert [p.name for p in await selected.all()] == ["p2", "p4"]
            assert [p.id for p in await selected.all(fields=["id"])] == [2, 4]
            assert [p.name for p in await coll.all(fields=["name"])] == [f"p{i}" for i in range(1, 6)]
        else:
            with pytest.raises(TypeError):
                await query.select(["name"]).all()
    run(body)


def test_timestamps_come_back_as_datetimes(store, tmp_path):
    async def body():
        db = await open_db(store, tmp_path)
        coll = models.async_collection(db, PdPerson)
        await db.insert("persons", {"id": 1, "name": "a", "level": 1, "seen": 3_000_000})
        assert (await coll.get(1)).seen == datetime.datetime(1970, 1, 1, 0, 0, 3, tzinfo=UTC)
    run(body)


def test_no_running_loop_raises_from_the_call_and_runs_nothing():
    async def make():
        db = await tarnwick.AsyncDatabase.open_in_memory()
        return db, models.async_collection(db, DcPerson)

    db, coll = asyncio.run(make())
    for call in (lambda: coll.insert(DcPerson(1, "a")), lambda: coll.get(1), lambda: coll.all(),
                 lambda: coll.delete(1), lambda: coll.where("id", 1).all()):
        with pytest.raises(RuntimeError, match="no running event loop"):
            call()

    async def check():
        assert await coll.all() == []
    asyncio.run(check())


def test_many_concurrent_model_operations(store, tmp_path):
    async def body():
        db = await open_db(store, tmp_path)
        coll = models.async_collection(db, PdPerson)
        await asyncio.gather(*(coll.insert(person("pydantic", pk)) for pk in range(100)))
        got = await asyncio.gather(*(coll.get(pk) for pk in range(100)),
                                   *(coll.where("level", 1).all() for _ in range(10)),
                                   *(coll.update(pk, {"level": 2}) for pk in range(0, 100, 10)))
        assert [p.id for p in got[:100]] == list(range(100))
        assert all(len(rows) in range(90, 101) for rows in got[100:110])
        assert len(await coll.where("level", 2).all()) == 10
    run(body)


def test_pydantic_round_trip_through_a_file_and_a_reopen(tmp_path):
    path = str(tmp_path / "shop.tarnwick")

    async def write():
        db = await tarnwick.AsyncDatabase.open(path)
        coll = models.async_collection(db, PdPerson)
        await coll.insert(person("pydantic", 1, address={"city": "Rome"},
                                 seen=datetime.datetime(2022, 2, 2, tzinfo=UTC)))

    async def read():
        db = await tarnwick.AsyncDatabase.open(path)
        coll = models.async_collection(db, PdPerson)
        got = await coll.get(1)
        assert got == person("pydantic", 1, address={"city": "Rome"}, seen=datetime.datetime(2022, 2, 2, tzinfo=UTC))
        assert await coll.where(PdPerson.name, "p1").all() == [got]

    asyncio.run(write())
    asyncio.run(read())


def test_constrained_fields_are_validated_by_the_engine(tmp_path):
    @dataclasses.dataclass
    class Year:
        __tarnwick_primary_key__ = "id"
        id: int
        year: Annotated[int, models.constrained(min_i64=0)]

    async def body():
        db = await tarnwick.AsyncDatabase.open_in_memory()
        coll = models.async_collection(db, Year)
        await coll.insert(Year(1, 2000))
        with pytest.raises(tarnwick.TarnwickValidationError):
            await coll.insert(Year(2, -1))
    run(body)
