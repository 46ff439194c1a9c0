"""A value that does not convert is refused with an error that names it: its field's path, members
joined by ".", list positions in brackets ("field items[1].name: ..."), in front of the text the
conversion gives, the exception's type unchanged; the same on every face that converts values, and
nothing is written."""

import asyncio
import dataclasses
import json
from typing import Optional

import _tarnwick_testing as hooks
import pytest

import tarnwick
from tarnwick import dbapi, models

ITEM = {"object": [{"path": ["name"], "type": "string"}, {"path": ["qty"], "type": "int64"}]}
FLAT_FIELDS = [
    {"path": ["id"], "type": "int64"},
    {"path": ["name"], "type": "string"},
    {"path": ["tags"], "type": {"optional": {"list": "string"}}},
    {"path": ["items"], "type": {"optional": {"list": ITEM}}},
    {"path": ["grid"], "type": {"optional": {"list": {"list": "int64"}}}},
    {"path": ["address"], "type": {"optional": {"object": [
        {"path": ["city"], "type": "string"},
        {"path": ["zip"], "type": {"optional": "string"}},
    ]}}},
    {"path": ["role"], "type": {"optional": {"enum": ["admin", "user"]}}},
    {"path": ["u"], "type": {"optional": "uuid"}},
    {"path": ["when"], "type": {"optional": "timestamp"}},
]
# Fields described by dotted paths: rows of this layout are never written as records straight
# from the dict, only through the row conversion.
DOTTED_FIELDS = [
    {"path": ["id"], "type": "int64"},
    {"path": ["address", "city"], "type": "string"},
    {"path": ["address", "zip"], "type": {"optional": "string"}},
    {"path": ["address", "geo", "lat"], "type": {"optional": "float64"}},
]


def row(**values):
    out = {"id": 1, "name": "a"}
    out.update(values)
    return out


# (collection, row, exception type, the whole text, or its start where the interpreter words the rest)
REFUSED_ROWS = [
    ("flat", row(name=5), TypeError, "field name: 'int' object is not an instance of 'str'"),
    ("flat", row(name=None), TypeError, "field name: 'None' is not an instance of 'str'"),
    ("flat", row(id=2 ** 64), OverflowError, "field id: ..."),
    ("flat", row(id="1"), TypeError, "field id: ..."),
    ("flat", row(tags=("a",)), ValueError, "field tags: expected list for list type"),
    ("flat", row(tags=["a", "b", 3]), TypeError, "field tags[2]: 'int' object is not an instance of 'str'"),
    ("flat", row(items=[{"name": "a", "qty": 1}, {"name": 7, "qty": 1}]), TypeError,
     "field items[1].name: 'int' object is not an instance of 'str'"),
    ("flat", row(items=[{"name": "a", "qty": 2 ** 63}]), OverflowError, "field items[0].qty: ..."),
    ("flat", row(items=[{"name": "a"}]), ValueError, "field items[0]: missing object field qty"),
    ("flat", row(items=[{"name": None, "qty": 1}]), ValueError,
     "field items[0]: unexpected None for required field name"),
    ("flat", row(items=[{"name": "a", "qty": 1, "x": 1}]), ValueError, "field items[0]: unknown field in object: x"),
    ("flat", row(items=[{"name": "a", "qty": 1, 5: 1}]), TypeError,
     "field items[0]: 'int' object is not an instance of 'str'"),
    ("flat", row(items=[5]), ValueError, "field items[0]: expected dict for object type"),
    ("flat", row(grid=[[1], [2, "x"]]), TypeError, "field grid[1][1]: ..."),
    ("flat", row(address={"city": 5}), TypeError, "field address.city: 'int' object is not an instance of 'str'"),
    ("flat", row(address=5), ValueError, "field address: expected dict for object type"),
    ("flat", row(role=5), ValueError, "field role: expected string for enum"),
    ("flat", row(u=b"123"), ValueError, "field u: uuid must be 16 bytes"),
    ("flat", row(u="not-a-uuid"), ValueError, "field u: badly formed hexadecimal UUID string"),
    ("flat", row(when=1.5), ValueError,
     "field when: timestamp field expects int64 (Unix microseconds) or datetime.datetime"),
    ("dotted", {"id": 1, "address": {"city": 5}}, TypeError,
     "field address.city: 'int' object is not an instance of 'str'"),
    ("dotted", {"id": 1, "address": {}}, ValueError, "field address: missing field city"),
    ("dotted", {"id": 1, "address": {"city": "a", "x": 1}}, ValueError, "field address: unknown field in object: x"),
    ("dotted", {"id": 1, "address": 5}, ValueError, "field address: expected dict for nested object"),
    ("dotted", {"id": 1, "address": {"city": "a", "geo": 5}}, ValueError,
     "field address.geo: expected dict for nested object"),
    ("dotted", {"id": 1, "address": {"city": "a", "geo": {"lat": "x"}}}, TypeError, "field address.geo.lat: ..."),
    # Errors of the row itself name no value.
    ("flat", row(nme=1), ValueError, "unknown field nme"),
]


def check(error, expected_type, text):
    assert type(error) is expected_type
    if text.endswith("..."):
        head = text[:-3]
        assert str(error).startswith(head) and len(str(error)) > len(head), str(error)
    else:
        assert str(error) == text


def open_sync(tmp_path):
    db = tarnwick.Database.open(str(tmp_path / "c.tarnwick"))
    db.register_collection("flat", json.dumps(FLAT_FIELDS), "id")
    db.register_collection("dotted", json.dumps(DOTTED_FIELDS), "id")
    return db


def sync_insert(db, name, value):
    db.insert(name, value)


def sync_transaction_insert(db, name, value):
    with db.transaction():
        db.insert(name, value)


async def open_async(tmp_path):
    db = await tarnwick.AsyncDatabase.open(str(tmp_path / "c.tarnwick"))
    await db.register_collection("flat", json.dumps(FLAT_FIELDS), "id")
    await db.register_collection("dotted", json.dumps(DOTTED_FIELDS), "id")
    return db


async def async_insert(db, name, value):
    await db.insert(name, value)


async def async_transaction_insert(db, name, value):
    async with db.transaction():
        await db.insert(name, value)


@pytest.mark.parametrize("insert", [sync_insert, sync_transaction_insert])
@pytest.mark.parametrize("name, value, error, text", REFUSED_ROWS)
def test_a_refused_row_names_the_value_and_writes_nothing(tmp_path, insert, name, value, error, text):
    db = open_sync(tmp_path)
    with pytest.raises(error) as info:
        insert(db, name, value)
    check(info.value, error, text)
    assert db.get(name, 1) is None


@pytest.mark.parametrize("insert", [async_insert, async_transaction_insert])
@pytest.mark.parametrize("name, value, error, text", REFUSED_ROWS)
def test_a_refused_row_names_the_value_on_the_asyncio_face(tmp_path, insert, name, value, error, text):
    async def body():
        db = await open_async(tmp_path)
        with pytest.raises(error) as info:
            await insert(db, name, value)
        return info.value, await db.get(name, 1)

    refused, stored = asyncio.run(body())
    check(refused, error, text)
    assert stored is None


def test_the_record_written_straight_from_a_dict_declines_what_the_row_conversion_refuses():
    """An insert of the flat collection writes a good row's record straight from the dict; a row it
    cannot take is left to the row conversion, whose error is the only one raised."""
    handle = hooks._handle_open_memory()
    hooks._handle_register(handle, "flat", json.dumps(FLAT_FIELDS), "id")
    hooks._handle_register(handle, "dotted", json.dumps(DOTTED_FIELDS), "id")
    straight, ordinary = hooks._record_payloads(handle, "flat", row(tags=["a"], items=[{"name": "b", "qty": 2}]))
    assert straight is not None and straight == ordinary
    assert hooks._record_payloads(handle, "dotted", {"id": 1, "address": {"city": "a", "geo": {"lat": 1.0}}})[0] is None
    for name, value, error, text in REFUSED_ROWS:
        with pytest.raises(error) as info:
            hooks._record_payloads(handle, name, value)
        check(info.value, error, text)


def test_an_error_raised_in_python_code_stays_the_cause_and_one_that_cannot_be_remade_gets_a_note(tmp_path):
    db = open_sync(tmp_path)
    with pytest.raises(ValueError) as info:
        db.insert("flat", row(u="not-a-uuid"))
    cause = info.value.__cause__
    assert type(cause) is ValueError and str(cause) == "badly formed hexadecimal UUID string"
    # A text of the module's own has no traceback to keep: nothing is chained.
    with pytest.raises(TypeError) as info:
        db.insert("flat", row(name=5))
    assert info.value.__cause__ is None
    with pytest.raises(UnicodeEncodeError) as info:
        db.insert("flat", row(tags=["a", "b\ud800"]))
    assert "surrogates not allowed" in str(info.value) and info.value.__notes__ == ["field tags[1]"]
    assert db.get("flat", 1) is None


# (path, value, exception type, text): values of filters and keys, named by the path they compare
REFUSED_QUERY_VALUES = [
    ("name", 5, TypeError, "field name: 'int' object is not an instance of 'str'"),
    ("id", 2 ** 64, OverflowError, "field id: ..."),
    ("address.city", 5, TypeError, "field address.city: 'int' object is not an instance of 'str'"),
    ("u", b"1", ValueError, "field u: uuid must be 16 bytes"),
    ("tags", "t", ValueError, "field tags: internal: scalar_from_py called on composite type"),
]


@pytest.mark.parametrize("path, value, error, text", REFUSED_QUERY_VALUES)
def test_a_refused_query_value_names_its_path(tmp_path, path, value, error, text):
    db = open_sync(tmp_path)
    coll = db.collection("flat")
    for call in (lambda: coll.where(path, value), lambda: coll.where("id", 1).and_where(path, value),
                 lambda: coll.where(path.split("."), value)):
        with pytest.raises(error) as info:
            call()
        check(info.value, error, text)

    async def on_asyncio():
        adb = await tarnwick.AsyncDatabase.open_in_memory()
        await adb.register_collection("flat", json.dumps(FLAT_FIELDS), "id")
        with pytest.raises(error) as info:
            adb.collection("flat").where(path, value)
        return info.value

    check(asyncio.run(on_asyncio()), error, text)


def test_a_refused_key_or_parameter_names_the_field(tmp_path):
    db = open_sync(tmp_path)
    for call in (lambda: db.get("flat", "x"), lambda: db.delete("flat", "x")):
        with pytest.raises(TypeError) as info:
            call()
        check(info.value, TypeError, "field id: ...")
    with pytest.raises(TypeError) as info:
        db.backfill_top_level_field("flat", "name", 5)
    check(info.value, TypeError, "field name: 'int' object is not an instance of 'str'")
    db.insert("flat", row())
    del db
    cur = dbapi.connect(str(tmp_path / "c.tarnwick")).cursor()
    with pytest.raises(TypeError) as info:
        cur.execute("SELECT * FROM flat WHERE name = ?", [5])
    check(info.value, TypeError, "field name: 'int' object is not an instance of 'str'")


# ---------------------------------------------------------------------------------------------
# Models: the rows they make are converted the same way

@dataclasses.dataclass
class Part:
    name: str
    qty: int


@dataclasses.dataclass
class Order:
    __tarnwick_collection__ = "orders"
    __tarnwick_primary_key__ = "id"
    id: int
    name: str
    parts: list[Part]
    note: Optional[str] = None


# (the order, or a patch for update, exception type, text)
REFUSED_MODEL_VALUES = [
    (Order(id=1, name=5, parts=[]), TypeError, "field name: 'int' object is not an instance of 'str'"),
    (Order(id=1, name="a", parts=[Part("x", 1), Part(7, 1)]), TypeError,
     "field parts[1].name: 'int' object is not an instance of 'str'"),
    (Order(id=1, name="a", parts=[Part("x", 2 ** 63)]), OverflowError, "field parts[0].qty: ..."),
    (Order(id=1, name="a", parts=[], note=3), TypeError, "field note: 'int' object is not an instance of 'str'"),
]


@pytest.mark.parametrize("order, error, text", REFUSED_MODEL_VALUES)
def test_a_refused_model_value_names_its_path(tmp_path, order, error, text):
    db = tarnwick.Database.open(str(tmp_path / "m.tarnwick"))
    coll = models.collection(db, Order)
    with pytest.raises(error) as info:
        coll.insert(order)
    check(info.value, error, text)
    assert coll.get(1) is None
    coll.insert(Order(id=1, name="a", parts=[]))
    with pytest.raises(error) as info:
        coll.update(1, order)
    check(info.value, error, text)
    assert coll.get(1) == Order(id=1, name="a", parts=[])
    del coll, db

    async def on_asyncio():
        adb = await tarnwick.AsyncDatabase.open(str(tmp_path / "m.tarnwick"))
        acoll = models.async_collection(adb, Order)
        with pytest.raises(error) as inserted:
            await acoll.insert(dataclasses.replace(order, id=2))
        with pytest.raises(error) as updated:
            await acoll.update(1, order)
        return inserted.value, updated.value, await acoll.get(2), await acoll.get(1)

    inserted, updated, absent, kept = asyncio.run(on_asyncio())
    check(inserted, error, text)
    check(updated, error, text)
    assert absent is None and kept == Order(id=1, name="a", parts=[])

