"""AsyncDatabase, AsyncTransaction, AsyncCollection and AsyncQuery over both store kinds: what every
method yields, which errors it raises at the call and which come through its future, calls without
a running loop, jobs that run on unawaited or cancelled futures, and transactions across tasks."""

import asyncio
import gc
import json
import os

import _tarnwick_testing as hooks
import pytest

import tarnwick
from conftest import PEOPLE_FIELDS, PEOPLE_INDEXES, person, stored

AsyncDatabase = tarnwick.AsyncDatabase
NO_LOOP = "no running event loop"
ID_ONLY = json.dumps([{"path": ["id"], "type": "int64"}])
WITH_NICK = json.dumps(PEOPLE_FIELDS + [{"path": ["nick"], "type": {"optional": "string"}}])
WITH_RANK = json.dumps(PEOPLE_FIELDS + [{"path": ["rank"], "type": "int64"}])
NESTED = json.dumps([{"path": ["id"], "type": "int64"}, {"path": ["a", "b"], "type": "int64"}])


def run(coro):
    return asyncio.run(coro)


class Ctx:
    """An open AsyncDatabase of one kind with the people collection and two rows."""

    def __init__(self, kind, tmp_path):
        self.kind = kind
        self.tmp = tmp_path
        self.path = str(tmp_path / "people.tarnwick")
        self.db = None

    async def open(self):
        self.db = await (AsyncDatabase.open(self.path) if self.kind == "file" else AsyncDatabase.open_in_memory())
        await self.db.register_collection("people", json.dumps(PEOPLE_FIELDS), "id", json.dumps(PEOPLE_INDEXES))
        await self.db.insert("people", person(1, email="a@x", age=30))
        await self.db.insert("people", person(2, age=40))
        return self

    def file(self, name):
        return str(self.tmp / name)


async def an_image():
    db = await AsyncDatabase.open_in_memory()
    await db.register_collection("c", ID_ONLY, "id")
    await db.insert("c", {"id": 5})
    return await db.snapshot_bytes()


async def opened_names(fut):
    db = await fut
    assert type(db) is AsyncDatabase
    return await db.collection_names()


# ---------------------------------------------------------------------------------------------
# The table: (id, call, expectation). The call gets the context and returns what the method
# returned; the expectation is one of
#   ("value", v)               the awaited future yields v (a callable v is awaited with the result
#                              and the context, and must return True)
#   ("call", type, text)       the call itself raises (text: a substring of the message)
#   ("future", type, text)     the call returns a future whose awaiting raises
# or a dict {"file": ..., "memory": ...} of them.


def is_async_db(paths):
    async def check(db, c):
        return type(db) is AsyncDatabase and await db.path() == (c.path if paths == "file" else ":memory:")
    return check


def rows_ids(*ids):
    async def check(rows, c):
        return [r["id"] for r in rows] == list(ids)
    return check


def returns(type_name):
    async def check(obj, c):
        return type(obj).__name__ == type_name
    return check


async def _restore_source(c):
    await c.db.export_snapshot(c.file("snap.tarnwick"))
    return AsyncDatabase.restore_snapshot(c.file("snap.tarnwick"), c.file("restored.tarnwick"))


async def _open_exported(c):
    await c.db.export_snapshot(c.file("snap.tarnwick"))
    return AsyncDatabase.open_snapshot(c.file("snap.tarnwick"))


def awaited(make):
    """A call that needs awaiting first (setup inside the loop): the call is `await make(c)`."""
    make.needs_await = True
    return make


async def _backfill_nested(c):
    await c.db.register_collection("nested", ID_ONLY, "id")
    await c.db.insert("nested", {"id": 1})
    await c.db.register_schema_version("nested", NESTED, force=True)
    await c.db.backfill_field_at_path("nested", ("a", "b"), 5)
    c.nested = await c.db.get("nested", 1)
    return c.db.backfill_field_at_path("nested", ["a", "b"], 6)  # rows that have it stay


SCHEMA_ERROR = tarnwick.TarnwickSchemaError
NOT_FILE = ("future", ValueError, "only supported for file-backed databases")

CASES = [
    # Opens and restore
    ("open", lambda c: AsyncDatabase.open(c.file("new.tarnwick")), ("value", returns("AsyncDatabase"))),
    ("open_read_only", lambda c: AsyncDatabase.open(c.file("new.tarnwick"), read_only=True, recovery="strict"),
     ("future", OSError, "")),
    ("open_bad_recovery", lambda c: AsyncDatabase.open(c.file("x"), recovery="lax"),
     ("call", ValueError, "recovery must be 'strict' or 'auto_truncate', got \"lax\"")),
    ("open_read_only_not_bool", lambda c: AsyncDatabase.open(c.file("x"), read_only=1),
     ("call", TypeError, "argument 'read_only'")),
    ("open_in_memory", lambda c: AsyncDatabase.open_in_memory(), ("value", is_async_db("memory"))),
    ("open_snapshot_bytes", awaited(lambda c: an_image_then(AsyncDatabase.open_snapshot_bytes)),
     ("value", lambda names, c: names == ["c"])),
    ("open_snapshot_bytearray", awaited(lambda c: an_image_then(lambda b: AsyncDatabase.open_snapshot_bytes(bytearray(b)))),
     ("value", lambda names, c: names == ["c"])),
    ("open_snapshot_list_of_int", awaited(lambda c: an_image_then(lambda b: AsyncDatabase.open_snapshot_bytes(list(b)))),
     ("value", lambda names, c: names == ["c"])),
    ("open_snapshot_memoryview", awaited(lambda c: an_image_then(lambda b: AsyncDatabase.open_snapshot_bytes(memoryview(b)))),
     ("value", lambda names, c: names == ["c"])),
    ("open_snapshot_bytes_str", lambda c: AsyncDatabase.open_snapshot_bytes("KDB0"),
     ("call", TypeError, "argument 'data'")),
    ("open_snapshot_bytes_item_not_int", lambda c: AsyncDatabase.open_snapshot_bytes([1, "x"]),
     ("call", TypeError, "argument 'data'")),
    ("open_snapshot_bytes_item_too_large", lambda c: AsyncDatabase.open_snapshot_bytes([1, 256]),
     ("call", OverflowError, "256")),
    ("open_snapshot_bytes_garbage", lambda c: AsyncDatabase.open_snapshot_bytes(b"not an image"),
     ("future", tarnwick.TarnwickFormatError, "")),
    ("open_snapshot", awaited(_open_exported), ("value", is_async_db("memory"))),
    ("open_snapshot_missing", lambda c: AsyncDatabase.open_snapshot(c.file("missing")), ("future", OSError, "")),
    ("restore_snapshot", awaited(_restore_source), ("value", ())),
    ("restore_snapshot_missing", lambda c: AsyncDatabase.restore_snapshot(c.file("missing"), c.file("d")),
     ("future", OSError, "")),
    # Catalog
    ("path", lambda c: c.db.path(), {"file": ("value", lambda p, c: p == c.path), "memory": ("value", ":memory:")}),
    ("register_collection", lambda c: c.db.register_collection("other", ID_ONLY, "id"), ("value", (2, 1))),
    ("register_collection_bad_json", lambda c: c.db.register_collection("other", "[", "id"),
     ("call", ValueError, "")),
    ("register_collection_taken", lambda c: c.db.register_collection("people", ID_ONLY, "id"),
     ("future", SCHEMA_ERROR, "duplicate collection name")),
    ("collection_names", lambda c: c.db.collection_names(), ("value", ["people"])),
    ("register_schema_version", lambda c: c.db.register_schema_version("people", WITH_NICK), ("value", 2)),
    ("register_schema_version_refused", lambda c: c.db.register_schema_version("people", WITH_RANK),
     ("future", SCHEMA_ERROR, "")),
    ("register_schema_version_forced", lambda c: c.db.register_schema_version("people", WITH_RANK, force=True),
     ("value", 2)),
    ("register_schema_version_unknown", lambda c: c.db.register_schema_version("nope", WITH_NICK),
     ("future", SCHEMA_ERROR, "unknown collection name")),
    ("register_schema_version_force_not_bool", lambda c: c.db.register_schema_version("people", WITH_NICK, force=1),
     ("call", TypeError, "argument 'force'")),
    ("plan_schema_version_safe", lambda c: c.db.plan_schema_version("people", WITH_NICK),
     ("value", lambda plan, c: plan == {"change": "safe", "steps": []} and list(plan) == ["change", "steps"])),
    ("plan_schema_version_needs_migration", lambda c: c.db.plan_schema_version("people", WITH_RANK),
     ("value", lambda plan, c: list(plan) == ["change", "reason", "steps"]
      and plan["steps"] == ["backfill_top_level_field:rank"])),
    ("plan_schema_version_bad_json", lambda c: c.db.plan_schema_version("people", "{}"), ("call", ValueError, "")),
    ("plan_schema_version_unknown", lambda c: c.db.plan_schema_version("nope", WITH_NICK),
     ("future", SCHEMA_ERROR, "unknown collection name")),
    ("collection", lambda c: c.db.collection("people"), ("now", "AsyncCollection")),
    ("collection_unknown", lambda c: c.db.collection("nope"), ("call", SCHEMA_ERROR, "unknown collection name")),
    ("transaction", lambda c: c.db.transaction(), ("now", "AsyncTransaction")),
    # Rows
    ("insert", lambda c: c.db.insert("people", person(3)), ("value", ())),
    ("insert_list_row", lambda c: c.db.insert("people", [1]), ("call", TypeError, "argument 'row'")),
    ("insert_unknown_collection", lambda c: c.db.insert("nope", person(3)),
     ("call", SCHEMA_ERROR, "unknown collection name")),
    ("insert_value_of_wrong_type", lambda c: c.db.insert("people", {"id": 3, "name": 5}), ("call", TypeError, "")),
    ("insert_unique_violation", lambda c: c.db.insert("people", person(3, email="a@x")),
     ("future", SCHEMA_ERROR, "")),
    ("get", lambda c: c.db.get("people", 1), ("value", stored(1, email="a@x", age=30))),
    ("get_missing", lambda c: c.db.get("people", 9), ("value", None)),
    ("get_key_of_wrong_type", lambda c: c.db.get("people", "1"), ("call", TypeError, "")),
    ("get_unknown_collection", lambda c: c.db.get("nope", 1), ("call", SCHEMA_ERROR, "unknown collection name")),
    ("delete", lambda c: c.db.delete("people", 1), ("value", ())),
    ("delete_missing", lambda c: c.db.delete("people", 9), ("value", ())),
    ("delete_unknown_collection", lambda c: c.db.delete("nope", 1), ("call", SCHEMA_ERROR, "")),
    ("backfill_top_level_field", lambda c: c.db.backfill_top_level_field("people", "age", 7), ("value", ())),
    ("backfill_top_level_field_unknown_field", lambda c: c.db.backfill_top_level_field("people", "rank", 7),
     ("call", ValueError, 'unknown field "rank"')),
    ("backfill_top_level_field_unknown_collection", lambda c: c.db.backfill_top_level_field("nope", "age", 7),
     ("call", SCHEMA_ERROR, "")),
    ("backfill_field_at_path", awaited(_backfill_nested), ("value", lambda v, c: v == () and c.nested == {"a": {"b": 5}, "id": 1})),
    ("backfill_field_at_path_str", lambda c: c.db.backfill_field_at_path("people", "address.city", "X"),
     ("call", TypeError, "argument 'path'")),
    ("backfill_field_at_path_unknown", lambda c: c.db.backfill_field_at_path("people", ["a", "c"], 1),
     ("call", ValueError, 'unknown field path ["a", "c"]')),
    ("rebuild_indexes", lambda c: c.db.rebuild_indexes("people"), ("value", ())),
    ("rebuild_indexes_unknown", lambda c: c.db.rebuild_indexes("nope"),
     ("future", SCHEMA_ERROR, "unknown collection name")),
    # Maintenance
    ("snapshot_bytes", lambda c: c.db.snapshot_bytes(),
     {"file": ("future", ValueError, "snapshot_bytes is only supported for in-memory databases"),
      "memory": ("value", lambda b, c: type(b) is bytes and b[:4] == b"KDB0")}),
    ("export_snapshot", lambda c: c.db.export_snapshot(c.file("snap.tarnwick")),
     ("value", lambda v, c: v == () and os.path.getsize(c.file("snap.tarnwick")) > 0)),
    ("compact_to", lambda c: c.db.compact_to(c.file("compacted.tarnwick")),
     {"file": ("value", ()), "memory": ("future", ValueError, "compact_to is only supported for file-backed")}),
    ("compact", lambda c: c.db.compact(),
     {"file": ("value", ()), "memory": ("future", ValueError, "compact_in_place is only supported for file-backed")}),
    ("checkpoint", lambda c: c.db.checkpoint(), ("value", ())),
    # Transactions
    ("aenter", lambda c: c.db.transaction().__aenter__(), ("value", ())),
    ("aexit_never_entered_rollback", lambda c: c.db.transaction().__aexit__(KeyError), ("value", False)),
    ("aexit_never_entered_commit", lambda c: c.db.transaction().__aexit__(),
     ("future", tarnwick.TarnwickTransactionError, "no active transaction")),
    # Collections and queries
    ("collection_all", lambda c: c.db.collection("people").all(), ("value", rows_ids(1, 2))),
    ("collection_all_fields", lambda c: c.db.collection("people").all(fields=["age"]),
     ("value", [{"age": 30}, {"age": 40}])),
    ("collection_all_fields_none", lambda c: c.db.collection("people").all(None), ("value", rows_ids(1, 2))),
    ("collection_all_fields_empty", lambda c: c.db.collection("people").all(fields=[]),
     ("call", ValueError, "fields must list at least one schema path")),
    ("collection_all_fields_unknown", lambda c: c.db.collection("people").all(fields=["nope"]),
     ("call", ValueError, "unknown field path for this collection")),
    ("where_all", lambda c: c.db.collection("people").where("age", 40).all(), ("value", rows_ids(2))),
    ("where_value_of_wrong_type", lambda c: c.db.collection("people").where("age", "40"), ("call", TypeError, "")),
    ("where_unknown_path", lambda c: c.db.collection("people").where("nope", 1),
     ("call", ValueError, "unknown field path")),
    ("gte_where_all", lambda c: c.db.collection("people").gte_where("age", 35).all(), ("value", rows_ids(2))),
    ("lt_where", lambda c: c.db.collection("people").gte_where("id", 0).lt_where("age", 35).all(),
     ("value", rows_ids(1))),
    ("lte_gt_where", lambda c: c.db.collection("people").gte_where("id", 0).lte_where("age", 40).gt_where("age", 30)
     .all(), ("value", rows_ids(2))),
    ("and_where", lambda c: c.db.collection("people").gte_where("id", 0).and_where("age", 30).all(),
     ("value", rows_ids(1))),
    ("or_where", lambda c: (lambda coll: coll.where("id", 1).or_where(coll.where("id", 2)).all())(
        c.db.collection("people")), ("value", rows_ids(1, 2))),
    ("order_by_desc_limit", lambda c: c.db.collection("people").gte_where("id", 0).order_by("age", desc=True)
     .limit(1).all(), ("value", rows_ids(2))),
    ("order_by_unknown_path", lambda c: c.db.collection("people").gte_where("id", 0).order_by("nope").all(),
     ("value", rows_ids(1, 2))),
    ("limit_zero", lambda c: c.db.collection("people").gte_where("id", 0).limit(0).all(), ("value", [])),
    ("limit_too_large", lambda c: c.db.collection("people").gte_where("id", 0).limit(1048577).all(),
     ("future", tarnwick.TarnwickQueryError, "query limit 1048577 exceeds maximum")),
    ("query_all_fields_empty", lambda c: c.db.collection("people").where("id", 1).all(fields=[]),
     ("call", ValueError, "fields must list at least one schema path")),
    ("explain", lambda c: c.db.collection("people").where("email", "a@x").explain(),
     ("value", lambda text, c: text.startswith("Plan:\n  "))),
    ("explain_limit_too_large", lambda c: c.db.collection("people").where("id", 1).limit(1048577).explain(),
     ("future", tarnwick.TarnwickQueryError, "")),
]


async def an_image_then(open_fn):
    image = await an_image()
    return opened_names(open_fn(image))


def expectation(expect, kind):
    return expect[kind] if isinstance(expect, dict) else expect


async def check_case(case, kind, tmp_path):
    _name, call, expect = case
    expect = expectation(expect, kind)
    c = await Ctx(kind, tmp_path).open()
    if expect[0] == "call":
        with pytest.raises(expect[1]) as info:
            call(c)
        assert expect[2] in str(info.value)
        return
    result = await call(c) if getattr(call, "needs_await", False) else call(c)
    if expect[0] == "now":
        assert type(result).__name__ == expect[1]
        return
    if not isinstance(result, asyncio.Future):  # an awaitable built by the case itself
        result = asyncio.ensure_future(result)
    if expect[0] == "future":
        with pytest.raises(expect[1]) as info:
            await result
        assert expect[2] in str(info.value)
        return
    value = await result
    want = expect[1]
    if callable(want):
        ok = want(value, c)
        assert (await ok) if asyncio.iscoroutine(ok) else ok, value
    else:
        assert value == want and type(value) is type(want)


@pytest.mark.parametrize("kind", ["file", "memory"])
@pytest.mark.parametrize("case", CASES, ids=[case[0] for case in CASES])
def test_every_method_yields_its_value_or_raises_where_it_should(case, kind, tmp_path):
    run(check_case(case, kind, tmp_path))


def test_the_methods_return_real_asyncio_futures_of_the_running_loop(tmp_path):
    async def body():
        c = await Ctx("memory", tmp_path).open()
        fut = c.db.path()
        assert isinstance(fut, asyncio.Future) and fut.get_loop() is asyncio.get_running_loop()
        return await fut

    assert run(body()) == ":memory:"


def test_text_signatures_are_those_of_the_synchronous_classes():
    for name in ["open", "insert", "register_collection", "register_schema_version", "backfill_field_at_path"]:
        assert getattr(AsyncDatabase, name).__text_signature__ == getattr(tarnwick.Database, name).__text_signature__
    assert tarnwick.AsyncQuery.order_by.__text_signature__ == "($self, path, *, desc=False)"
    assert tarnwick.AsyncTransaction.__aexit__.__text_signature__ == \
        "($self, exc_type=None, _exc_value=None, _traceback=None)"
    assert [m for m in vars(tarnwick.AsyncCollection) if not m.startswith("__")] == ["where", "all", "gte_where"]


# ---------------------------------------------------------------------------------------------
# Without a running loop


@pytest.mark.parametrize("kind", ["file", "memory"])
@pytest.mark.parametrize("case", [case for case in CASES if not getattr(case[1], "needs_await", False)],
                         ids=[case[0] for case in CASES if not getattr(case[1], "needs_await", False)])
def test_without_a_running_loop_a_call_raises_after_converting_its_arguments(case, kind, tmp_path):
    c = run(Ctx(kind, tmp_path).open())
    expect = expectation(case[2], kind)
    if expect[0] == "call":
        with pytest.raises(expect[1]):
            case[1](c)
    elif expect[0] == "now":
        assert type(case[1](c)).__name__ == expect[1]
    else:
        with pytest.raises(RuntimeError, match=NO_LOOP):
            case[1](c)


def test_without_a_running_loop_nothing_is_written_or_opened(tmp_path):
    c = run(Ctx("file", tmp_path).open())
    with pytest.raises(RuntimeError, match=NO_LOOP):
        c.db.insert("people", person(3))
    with pytest.raises(RuntimeError, match=NO_LOOP):
        c.db.delete("people", 1)
    with pytest.raises(RuntimeError, match=NO_LOOP):
        AsyncDatabase.open(c.file("other.tarnwick"))

    async def after():
        return await c.db.get("people", 3), await c.db.get("people", 1)

    assert run(after()) == (None, stored(1, email="a@x", age=30))
    assert not os.path.exists(c.file("other.tarnwick"))


# ---------------------------------------------------------------------------------------------
# Jobs run whether or not their future is awaited


async def eventually(probe):
    """Awaits `probe()` until it is truthy; bounded, so that a lost job fails the test."""
    for _ in range(2000):
        value = await probe()
        if value:
            return value
        await asyncio.sleep(0.005)
    pytest.fail("the job never landed")


@pytest.mark.parametrize("kind", ["file", "memory"])
def test_a_never_awaited_insert_lands(kind, tmp_path):
    async def body():
        c = await Ctx(kind, tmp_path).open()
        c.db.insert("people", person(3))  # the future is dropped at once
        return await eventually(lambda: c.db.get("people", 3))

    assert run(body()) == stored(3)


@pytest.mark.parametrize("kind", ["file", "memory"])
def test_a_timed_out_or_cancelled_insert_lands(kind, tmp_path):
    async def body():
        c = await Ctx(kind, tmp_path).open()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(c.db.insert("people", person(3)), timeout=0)
        fut = c.db.insert("people", person(4))
        fut.cancel()
        with pytest.raises(asyncio.CancelledError):
            await fut
        return (await eventually(lambda: c.db.get("people", 3)), await eventually(lambda: c.db.get("people", 4)))

    assert run(body()) == (stored(3), stored(4))


def test_a_row_dict_changed_after_the_call_does_not_change_what_is_stored(tmp_path):
    async def body():
        c = await Ctx("memory", tmp_path).open()
        row = person(3)
        fut = c.db.insert("people", row)
        row["name"] = "changed"
        await fut
        return await c.db.get("people", 3)

    assert run(body()) == stored(3)


def test_two_inserts_issued_without_awaiting_both_land(tmp_path):
    async def body():
        c = await Ctx("memory", tmp_path).open()
        await asyncio.gather(c.db.insert("people", person(3)), c.db.insert("people", person(4)))
        return [r["id"] for r in await c.db.collection("people").all()]

    assert run(body()) == [1, 2, 3, 4]


def test_the_database_stays_open_while_a_job_holds_it(tmp_path):
    async def body():
        c = await Ctx("file", tmp_path).open()
        fut = c.db.insert("people", person(3))
        c.db = None
        gc.collect()
        await fut
        # The job's reference was the last, and it went before the future was done: the writer is
        # gone and the file opens again at once.
        db = await AsyncDatabase.open(c.path)
        return await db.get("people", 3)

    assert run(body()) == stored(3)


# ---------------------------------------------------------------------------------------------
# Query builders


def test_builders_make_new_queries_and_leave_the_old_ones_alone(tmp_path):
    async def body():
        c = await Ctx("memory", tmp_path).open()
        coll = c.db.collection("people")
        base = coll.gte_where("id", 0)
        limited = base.limit(5)
        assert limited is not base and type(limited) is tarnwick.AsyncQuery
        assert "Limit" not in await base.explain()
        assert "Limit" in await limited.explain()
        assert await limited.limit(1).all() == [stored(1, email="a@x", age=30)]
        assert len(await base.all()) == 2
        # Limits and orderings of or_where: this query's first, else the other's.
        three = coll.where("id", 1).limit(3)
        seven = coll.where("id", 2).limit(7)
        assert "Limit 3" in await three.or_where(seven).explain()
        assert "Limit 7" in await coll.where("id", 1).or_where(seven).explain()

    run(body())


@pytest.mark.parametrize("build, error, text", [
    (lambda q, other, sync_q: q.limit(-1), OverflowError, ""),
    (lambda q, other, sync_q: q.limit("5"), TypeError, "argument 'n'"),
    (lambda q, other, sync_q: q.or_where(other), ValueError, "or_where requires the same collection"),
    (lambda q, other, sync_q: q.or_where(sync_q), TypeError, "argument 'other'"),
    (lambda q, other, sync_q: q.order_by("age", desc=1), TypeError, "argument 'desc'"),
    (lambda q, other, sync_q: q.order_by("age", True), TypeError, ""),
    (lambda q, other, sync_q: q.order_by("a..b"), ValueError, "invalid path"),
    (lambda q, other, sync_q: q.and_where("", 1), ValueError, "path must be non-empty"),
])
def test_builders_refuse_bad_arguments_at_the_call(tmp_path, build, error, text):
    async def body():
        c = await Ctx("memory", tmp_path).open()
        await c.db.register_collection("other", ID_ONLY, "id")
        q = c.db.collection("people").where("id", 1)
        other = c.db.collection("other").where("id", 1)
        sync_db = tarnwick.Database.open_in_memory()
        sync_db.register_collection("people", ID_ONLY, "id")
        with pytest.raises(error) as info:
            build(q, other, sync_db.collection("people").where("id", 1))
        assert text in str(info.value)

    run(body())


def test_a_collection_object_holds_its_own_async_database_over_the_same_state(tmp_path):
    async def body():
        c = await Ctx("memory", tmp_path).open()
        coll = c.db.collection("people")
        c.db = None
        gc.collect()
        return [r["id"] for r in await coll.all()]

    assert run(body()) == [1, 2]


# ---------------------------------------------------------------------------------------------
# Transactions


def in_task(call):
    """Makes the call, and awaits its future, in a task of its own."""
    async def body():
        return await call()
    return asyncio.create_task(body())


@pytest.mark.parametrize("kind", ["file", "memory"])
def test_writes_of_other_tasks_join_the_open_transaction(kind, tmp_path):
    async def body():
        c = await Ctx(kind, tmp_path).open()
        async with c.db.transaction() as bound:
            assert bound == ()
            await in_task(lambda: c.db.insert("people", person(3)))
            # Reads of any task see the staged row.
            assert await in_task(lambda: c.db.get("people", 3)) == stored(3)
        committed = await c.db.get("people", 3)
        with pytest.raises(KeyError):
            async with c.db.transaction():
                await in_task(lambda: c.db.insert("people", person(4)))
                raise KeyError("roll back")
        return committed, await c.db.get("people", 4), hooks._async_open_transactions(c.db)

    assert run(body()) == (stored(3), None, 0)


def test_a_second_transaction_is_nested_and_the_first_stays_open(tmp_path):
    async def body():
        c = await Ctx("memory", tmp_path).open()
        first, second = c.db.transaction(), c.db.transaction()
        await first.__aenter__()
        await c.db.insert("people", person(3))
        with pytest.raises(tarnwick.TarnwickTransactionError) as info:
            await second.__aenter__()
        assert info.value.details == {"variant": "nested_transaction"}
        with pytest.raises(tarnwick.TarnwickTransactionError) as info:
            await first.__aenter__()
        # Neither the second object nor a stale exit ends the first's transaction.
        assert await second.__aexit__(KeyError) is False
        with pytest.raises(tarnwick.TarnwickTransactionError) as info:
            await second.__aexit__()
        assert info.value.details == {"variant": "no_active_transaction"}
        assert hooks._async_open_transactions(c.db) == 1
        assert await first.__aexit__() is False
        # Finished: a second exit has nothing to commit, and the object may be entered again.
        with pytest.raises(tarnwick.TarnwickTransactionError):
            await first.__aexit__()
        async with first:
            await c.db.insert("people", person(4))
        return await c.db.get("people", 3), await c.db.get("people", 4)

    assert run(body()) == (stored(3), stored(4))


def test_a_stale_exit_never_ends_another_objects_transaction(tmp_path):
    async def body():
        c = await Ctx("memory", tmp_path).open()
        stale = c.db.transaction()
        async with stale:
            pass
        owner = c.db.transaction()
        await owner.__aenter__()
        await c.db.insert("people", person(3))
        assert await stale.__aexit__(ValueError) is False
        with pytest.raises(tarnwick.TarnwickTransactionError):
            await stale.__aexit__()
        assert await c.db.get("people", 3) == stored(3)  # still staged, not discarded
        await owner.__aexit__(KeyError)  # the owner rolls back
        return await c.db.get("people", 3)

    assert run(body()) is None


async def until_open(db, count=1):
    for _ in range(2000):
        if hooks._async_open_transactions(db) == count:
            return
        await asyncio.sleep(0.005)
    pytest.fail("the begin never landed")


@pytest.mark.parametrize("commit", [True, False])
def test_a_cancelled_aenter_leaves_its_transaction_to_its_own_aexit(tmp_path, commit):
    async def body():
        c = await Ctx("memory", tmp_path).open()
        txn = c.db.transaction()
        entering = txn.__aenter__()
        entering.cancel()
        await until_open(c.db)
        await c.db.insert("people", person(3))  # admitted, and staged into it
        with pytest.raises(tarnwick.TarnwickTransactionError):
            await c.db.transaction().__aenter__()
        assert await txn.__aexit__(None if commit else KeyError) is False
        return hooks._async_open_transactions(c.db), await c.db.get("people", 3)

    assert run(body()) == (0, stored(3) if commit else None)


def test_a_task_cancelled_while_it_awaits_aenter_can_leave_the_transaction_open(tmp_path):
    async def body():
        c = await Ctx("memory", tmp_path).open()
        txn = c.db.transaction()

        async def enter_and_hang():
            async with txn:
                await asyncio.Event().wait()

        task = asyncio.create_task(enter_and_hang())
        await asyncio.sleep(0)  # the task is inside __aenter__ now, awaiting its future
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await until_open(c.db)
        assert await txn.__aexit__(KeyError) is False
        return hooks._async_open_transactions(c.db)

    assert run(body()) == 0


@pytest.mark.parametrize("cancelled_enter", [True, False])
def test_a_dropped_transaction_is_rolled_back_by_the_next_writer(tmp_path, cancelled_enter):
    async def body():
        c = await Ctx("memory", tmp_path).open()
        txn = c.db.transaction()
        entering = txn.__aenter__()
        if cancelled_enter:
            entering.cancel()
            await until_open(c.db)
        else:
            await entering
        await c.db.insert("people", person(3))
        del txn, entering
        gc.collect()
        assert hooks._async_open_transactions(c.db) == 1
        # The next exclusive holder rolls the ownerless transaction back before its own write.
        await c.db.insert("people", person(4))
        assert hooks._async_open_transactions(c.db) == 0
        async with c.db.transaction():
            pass
        return await c.db.get("people", 3), await c.db.get("people", 4)

    assert run(body()) == (None, stored(4))


def test_transactions_across_threads_with_their_own_loops(tmp_path):
    import threading

    async def setup():
        return await Ctx("memory", tmp_path).open()

    c = run(setup())

    async def inside():
        async with c.db.transaction():
            done = threading.Event()

            def other_thread():
                async def insert():
                    await c.db.insert("people", person(3))
                asyncio.run(insert())
                done.set()

            t = threading.Thread(target=other_thread)
            t.start()
            await asyncio.get_running_loop().run_in_executor(None, t.join)
            raise_it = done.is_set()
        return raise_it

    assert run(inside())

    async def after():
        return await c.db.get("people", 3)

    assert run(after()) == stored(3)
