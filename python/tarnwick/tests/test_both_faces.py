"""Every plain and model operation through the synchronous and the asyncio face, side by side: the
same calls on a database of the same content must give the same results and the same exceptions
(type and text), so that the two faces cannot drift apart unseen. The one difference the faces
have on purpose is how a result is delivered: the asyncio face returns a future (an empty tuple for
a write), the synchronous one the value itself (None for a write)."""

import asyncio
import dataclasses
import inspect

import pydantic
import pytest

import tarnwick
from tarnwick import models
from test_models_async import KINDS, DcPerson, PdPerson  # the persons collection's model classes


@dataclasses.dataclass
class DcWrong:
    id: int
    name: str
    level: str


class PdWrong(pydantic.BaseModel):
    id: int
    name: str
    level: str


# A class that `insert` reads like its model's, with a field of another type.
WRONG = {DcPerson: DcWrong, PdPerson: PdWrong}


class Face:
    """One face over a fresh in-memory database holding the persons collection and three rows."""

    def __init__(self, is_async, kind):
        self.is_async = is_async
        self.cls, self.address = KINDS[kind]

    async def open(self):
        if self.is_async:
            self.db = await tarnwick.AsyncDatabase.open_in_memory()
            self.coll = models.async_collection(self.db, self.cls)
        else:
            self.db = tarnwick.Database.open_in_memory()
            self.coll = models.collection(self.db, self.cls)
        for pk, level, city in [(1, 3, "Oslo"), (2, 1, "Rome"), (3, 2, None)]:
            await self.v(self.coll.insert(self.person(pk, level=level, city=city)))
        return self

    def person(self, pk, level=1, city=None, name=None):
        address = self.address(city=city) if city else None
        return self.cls(id=pk, name=name or f"p{pk}", level=level, address=address)

    async def v(self, result):
        """The value of a call: awaited on the asyncio face."""
        if self.is_async and inspect.isawaitable(result):
            result = await result
            return None if result == () else result
        return result

    def field(self, name):
        """The class's FieldRef of a field without a default (a default stays the attribute)."""
        ref = getattr(self.cls, name)
        assert type(ref).__name__ == "FieldRef"
        return ref

    def bind(self, cls):
        return (models.async_collection if self.is_async else models.collection)(self.db, cls)


def renamed_key_class(person_cls):
    """A model class of its own collection whose `__tarnwick_primary_key__` names another field
    after the collection was made with `id` as its primary key."""
    base = pydantic.BaseModel if person_cls is PdPerson else object
    namespace = {"__tarnwick_collection__": "renamed", "__tarnwick_primary_key__": "id",
                 "__annotations__": {"id": int, "level": int}}
    cls = type("Renamed", (base,), namespace)
    return cls if base is not object else dataclasses.dataclass(cls)


async def get_after_key_renamed(f):
    cls = renamed_key_class(f.cls)
    coll = f.bind(cls)
    for pk, level in [(1, 2), (2, 1)]:
        await f.v(coll.insert(cls(id=pk, level=level)))
    cls.__tarnwick_primary_key__ = "level"
    # The instance's key is read from the attribute that the class names now: level 1, the row of id 1.
    return [await f.v(coll.get(cls(id=2, level=1))), await f.v(coll.delete(cls(id=9, level=2))),
            await f.v(coll.all())]


def ids(rows):
    return [r.id if hasattr(r, "id") else r["id"] for r in rows]


# Each case: its name and an async body over a face; what the body returns (or raises) is compared.
CASES = [
    # plain operations
    ("plain_get", lambda f: f.v(f.db.get("persons", 1))),
    ("plain_get_missing", lambda f: f.v(f.db.get("persons", 99))),
    ("plain_get_bad_key", lambda f: f.v(f.db.get("persons", "one"))),
    ("plain_get_unknown_collection", lambda f: f.v(f.db.get("nobody", 1))),
    ("plain_insert_then_get", lambda f: chain(f, f.db.insert("persons", {"id": 7, "name": "x", "level": 4}),
                                              lambda: f.db.get("persons", 7))),
    ("plain_insert_wrong_type", lambda f: f.v(f.db.insert("persons", {"id": 7, "name": 5, "level": 4}))),
    ("plain_insert_unknown_collection", lambda f: f.v(f.db.insert("nobody", {"id": 1}))),
    ("plain_delete_then_get", lambda f: chain(f, f.db.delete("persons", 2), lambda: f.db.get("persons", 2))),
    ("plain_delete_missing", lambda f: f.v(f.db.delete("persons", 99))),
    ("plain_delete_bad_key", lambda f: f.v(f.db.delete("persons", 1.5))),
    ("plain_collection_unknown", lambda f: f.v(f.db.collection("nobody"))),
    ("plain_all", lambda f: f.v(f.db.collection("persons").all())),
    ("plain_all_fields", lambda f: f.v(f.db.collection("persons").all(fields=["id", ["address", "city"]]))),
    ("plain_where", lambda f: f.v(f.db.collection("persons").where("level", 3).all())),
    ("plain_where_dotted", lambda f: f.v(f.db.collection("persons").where("address.city", "Rome").all())),
    ("plain_where_field_ref", lambda f: f.v(f.db.collection("persons").where(f.field("name"), "p2").all())),
    ("plain_where_bad_path", lambda f: f.v(f.db.collection("persons").where("nope", 1).all())),
    ("plain_where_wrong_type", lambda f: f.v(f.db.collection("persons").where("level", "high").all())),
    ("plain_and_where_order_limit",
     lambda f: f.v(f.db.collection("persons").gte_where("level", 1).and_where("name", "p1")
                   .order_by("level", desc=True).limit(2).all())),
    ("plain_order_by_limit", lambda f: f.v(f.db.collection("persons").gte_where("level", 0)
                                           .order_by("level", desc=True).limit(2).all())),
    ("plain_order_by_bad_desc",
     lambda f: f.v(f.db.collection("persons").where("id", 1).order_by("id", desc=1))),
    ("plain_limit_negative", lambda f: f.v(f.db.collection("persons").where("id", 1).limit(-1))),
    ("plain_explain", lambda f: f.v(f.db.collection("persons").where("level", 1).explain())),
    # model operations
    ("model_get", lambda f: f.v(f.coll.get(1))),
    ("model_get_instance", lambda f: f.v(f.coll.get(f.person(3)))),
    ("model_get_missing", lambda f: f.v(f.coll.get(99))),
    ("model_get_bad_key", lambda f: f.v(f.coll.get("one"))),
    ("model_get_other_object", lambda f: f.v(f.coll.get(object()))),
    ("model_insert_then_get", lambda f: chain(f, f.coll.insert(f.person(8, level=5, city="Bern")),
                                              lambda: f.coll.get(8))),
    ("model_insert_replaces",
     lambda f: chain(f, f.coll.insert(f.person(1, name="again")), lambda: f.coll.get(1))),
    ("model_insert_wrong_type", lambda f: f.v(f.coll.insert(WRONG[f.cls](id=9, name="n", level="high")))),
    ("model_insert_not_a_model", lambda f: f.v(f.coll.insert(object()))),
    ("model_delete", lambda f: chain(f, f.coll.delete(2), lambda: f.coll.all())),
    ("model_delete_instance", lambda f: chain(f, f.coll.delete(f.person(1)), lambda: f.coll.all())),
    ("model_delete_missing", lambda f: f.v(f.coll.delete(99))),
    ("model_delete_bad_key", lambda f: f.v(f.coll.delete("one"))),
    ("model_update", lambda f: chain(f, f.coll.update(1, {"level": 9, "address": {"zip": "0150"}}),
                                     lambda: f.coll.get(1))),
    ("model_update_with_instance", lambda f: chain(f, f.coll.update(3, f.person(3, level=7, name="q")),
                                                   lambda: f.coll.get(3))),
    ("model_update_missing", lambda f: f.v(f.coll.update(99, {"level": 2}))),
    ("model_update_bad_key", lambda f: f.v(f.coll.update("one", {"level": 2}))),
    ("model_update_wrong_type", lambda f: f.v(f.coll.update(1, {"level": "high"}))),
    ("model_update_non_str_key", lambda f: f.v(f.coll.update(1, {5: 1}))),
    ("model_all", lambda f: f.v(f.coll.all())),
    ("model_all_fields", lambda f: f.v(f.coll.all(fields=["id", "name", "level"]))
     if f.cls is PdPerson else f.v(f.coll.all(fields=["id", "name"]))),
    ("model_where_str", lambda f: f.v(f.coll.where("level", 3).all())),
    ("model_where_dotted", lambda f: f.v(f.coll.where("address.city", "Rome").all())),
    ("model_where_list", lambda f: f.v(f.coll.where(["address", "city"], "Oslo").all())),
    ("model_where_field_ref", lambda f: f.v(f.coll.where(f.field("id"), 3).all())),
    ("model_where_bad_path", lambda f: f.v(f.coll.where("nope", 1).all())),
    ("model_where_bad_path_list", lambda f: f.v(f.coll.where(["address", "nope"], 1).all())),
    ("model_where_bad_path_type", lambda f: f.v(f.coll.where(5, 1).all())),
    ("model_where_wrong_type", lambda f: f.v(f.coll.where("level", "high").all())),
    ("model_and_where", lambda f: f.v(f.coll.where("level", 3).and_where(f.field("name"), "p1").all())),
    ("model_and_where_miss", lambda f: f.v(f.coll.where("level", 3).and_where("name", "p2").all())),
    ("model_and_where_bad_path", lambda f: f.v(f.coll.where("level", 3).and_where("nope", 1))),
    ("model_order_by_limit", lambda f: f.v(f.coll.where("name", "p1").order_by(f.field("id"), desc=True)
                                           .limit(1).all())),
    ("model_order_by_bad_desc", lambda f: f.v(f.coll.where("id", 1).order_by("id", desc=1))),
    ("model_order_by_bad_path", lambda f: f.v(f.coll.where("id", 1).order_by("nope").all())),
    ("model_limit_bad", lambda f: f.v(f.coll.where("id", 1).limit("two"))),
    ("model_limit_negative", lambda f: f.v(f.coll.where("id", 1).limit(-1))),
    ("model_select", lambda f: f.v(f.coll.where("level", 3).select(["id", "name", "level"]).all())
     if f.cls is PdPerson else f.v(f.coll.where("level", 3).select(["id", "name"]).all())),
    ("model_select_override",
     lambda f: f.v(f.coll.where("level", 3).select(["id"]).all(fields=["id", "name", "level"]))),
    ("model_select_field_refs",
     lambda f: f.v(f.coll.where("level", 3).select([f.field("id"), f.field("name"), "level"]).all())),
    ("model_get_after_key_renamed", get_after_key_renamed),
    ("model_explain", lambda f: f.v(f.coll.where("level", 1).explain())),
    ("model_explain_and_where", lambda f: f.v(f.coll.where("level", 1).and_where("name", "p2").explain())),
]


async def chain(f, first, then):
    """Awaits `first` (a write), then returns the value of `then()`."""
    written = await f.v(first)
    assert written is None
    return await f.v(then())


def plain(value):
    """A result as data: a model instance by its class name and fields (a case may make its class
    once per face), lists item by item."""
    if isinstance(value, list):
        return [plain(v) for v in value]
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return (type(value).__name__, dataclasses.asdict(value))
    if isinstance(value, pydantic.BaseModel):
        return (type(value).__name__, value.model_dump())
    return value


async def outcome(is_async, kind, body):
    face = await Face(is_async, kind).open()
    try:
        return ("value", plain(await body(face)))
    except Exception as e:  # the exception is the result compared
        return ("raised", type(e), str(e))


# The cases that fail, on both faces: a case that was meant to give a value cannot pass by failing
# the same way twice.
RAISING = {
    "plain_get_bad_key", "plain_get_unknown_collection", "plain_insert_wrong_type",
    "plain_insert_unknown_collection", "plain_delete_bad_key", "plain_collection_unknown",
    "plain_where_bad_path", "plain_where_wrong_type", "plain_order_by_bad_desc", "plain_limit_negative",
    "model_get_bad_key", "model_get_other_object", "model_insert_wrong_type", "model_insert_not_a_model",
    "model_delete_bad_key", "model_update_missing", "model_update_bad_key", "model_update_wrong_type",
    "model_update_non_str_key", "model_where_bad_path", "model_where_bad_path_list",
    "model_where_bad_path_type", "model_where_wrong_type", "model_and_where_bad_path",
    "model_order_by_bad_desc", "model_limit_bad", "model_limit_negative",
}


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("name,body", CASES, ids=[c[0] for c in CASES])
def test_both_faces_agree(name, body, kind):
    sync = asyncio.run(outcome(False, kind, body))
    assert sync[0] == ("raised" if name in RAISING else "value"), sync
    both = asyncio.run(outcome(True, kind, body))
    assert both == sync
