"""What an asyncio program holds and what its event loop waits for: once every future is awaited and
the last object is gone, the file is free at once; no call-time step waits for a job that holds
the handle's lock, outside a transaction; and a commit group whose commit point fails fails every
write in it, none of which is seen."""

import asyncio
import dataclasses
import json
import os
import time

import _tarnwick_testing as hooks
import pytest

import tarnwick
from conftest import PEOPLE_FIELDS, PEOPLE_INDEXES, person, stored
from tarnwick import models

AsyncDatabase = tarnwick.AsyncDatabase
ID_ONLY = json.dumps([{"path": ["id"], "type": "int64"}])
WITH_NICK = json.dumps(PEOPLE_FIELDS + [{"path": ["nick"], "type": {"optional": "string"}}])


@dataclasses.dataclass
class Pet:
    __tarnwick_collection__ = "pets"
    __tarnwick_primary_key__ = "id"
    id: int
    name: str


async def open_people(kind, path):
    db = await (AsyncDatabase.open(path) if kind == "file" else AsyncDatabase.open_in_memory())
    if "people" not in await db.collection_names():
        await db.register_collection("people", json.dumps(PEOPLE_FIELDS), "id", json.dumps(PEOPLE_INDEXES))
    return db


# ---------------------------------------------------------------------------------------------
# The file is free once the last object is gone


async def gathered_inserts(db, i):
    await asyncio.gather(*(db.insert("people", person(3 * i + k)) for k in range(3)))


async def a_get(db, i):
    await db.insert("people", person(i))
    assert await db.get("people", i) == stored(i)


async def a_query(db, i):
    await db.insert("people", person(i))
    assert stored(i) in await db.collection("people").where("id", i).all()


async def a_transaction(db, i):
    async with db.transaction():
        await db.insert("people", person(i))


async def model_operations(db, i):
    pets = models.async_collection(db, Pet)
    await pets.insert(Pet(i, "rex"))
    await pets.update(i, {"name": "max"})
    assert await pets.get(i) == Pet(i, "max")


async def a_checkpoint(db, i):
    await db.insert("people", person(i))
    await db.checkpoint()


LAST_WORK = [gathered_inserts, a_get, a_query, a_transaction, model_operations, a_checkpoint]


def test_a_database_whose_futures_were_awaited_and_objects_dropped_opens_again_at_once(tmp_path):
    path = str(tmp_path / "again.tarnwick")

    async def write(work, i):
        db = await open_people("file", path)
        await work(db, i)

    refused = []
    for i in range(300):
        work = LAST_WORK[i % len(LAST_WORK)]
        # No collection needed: nothing is left to collect that holds the database.
        asyncio.run(write(work, i))
        try:
            again = tarnwick.Database.open(path)
        except OSError as e:
            refused.append((i, work.__name__, str(e)))
            continue
        del again
    assert refused == []


# ---------------------------------------------------------------------------------------------
# The event loop never waits for a job


class Ticker:
    """Sleeps 1 ms at a time and keeps the loop's largest stall: how much later than asked it woke."""

    def __init__(self):
        self.largest = 0.0
        self.task = asyncio.ensure_future(self.run())

    async def run(self):
        while True:
            asked = time.perf_counter()
            await asyncio.sleep(0.001)
            self.largest = max(self.largest, time.perf_counter() - asked - 0.001)


async def while_the_write_lock_is_held(db, calls):
    """The calls made one after the other while a job holds `db`'s write lock, then the lock let go:
    (what each call returned or raised, whether the lock was still held once they all had returned,
    the loop's largest stall meanwhile)."""
    loop = asyncio.get_running_loop()
    held_r, held_w = os.pipe()
    release_r, release_w = os.pipe()
    ticker = Ticker()
    try:
        hold = hooks._async_hold_write_lock(db, held_w, release_r)
        await loop.run_in_executor(None, os.read, held_r, 1)
        returned = []
        for call in calls:
            try:
                returned.append(call())
            except Exception as e:  # a call-time error, raised without waiting too
                returned.append(e)
        still_held = not hold.done()
    finally:
        os.write(release_w, b"x")
    # True: the job was let go by the byte above, not by its guard.
    released_by_us = await hold
    ticker.task.cancel()
    for fd in (held_r, held_w, release_r, release_w):
        os.close(fd)
    return returned, still_held and released_by_us, ticker.largest


@pytest.mark.parametrize("kind", ["file", "memory"])
def test_every_call_returns_its_future_while_a_job_holds_the_write_lock(kind, tmp_path):
    async def body():
        db = await open_people(kind, str(tmp_path / "held.tarnwick"))
        await db.insert("people", person(1, age=30))
        await db.insert("people", person(2))
        pets = models.async_collection(db, Pet)
        await pets.insert(Pet(1, "rex"))
        people = db.collection("people")
        calls = {
            "get": lambda: db.get("people", 1),
            "insert": lambda: db.insert("people", person(3)),
            "delete": lambda: db.delete("people", 2),
            "backfill": lambda: db.backfill_top_level_field("people", "age", 31),
            "collection": lambda: db.collection("people"),
            "where": lambda: people.where("id", 1).and_where("age", 30),
            "all": lambda: people.where("id", 1).all(fields=["id", "name"]),
            "collection all": lambda: people.all(),
            "unknown collection": lambda: db.insert("nobody", person(4)),
            "model get": lambda: pets.get(1),
            "model insert": lambda: pets.insert(Pet(2, "tom")),
            "model update": lambda: pets.update(1, {"name": "max"}),
            "model update of a missing row": lambda: pets.update(9, {"name": "max"}),
            "model delete": lambda: pets.delete(2),
            "model where": lambda: pets.where("id", 1),
        }
        returned, held_throughout, stall = await while_the_write_lock_is_held(db, list(calls.values()))
        assert held_throughout, f"a call waited for the job (the loop stalled {stall:.3f} s)"
        got = dict(zip(calls, returned))
        # Errors are call-time errors still, with their own messages.
        assert isinstance(got.pop("unknown collection"), tarnwick.TarnwickSchemaError)
        missing = got.pop("model update of a missing row")
        assert isinstance(missing, ValueError) and str(missing) == "cannot update missing row"
        assert type(got.pop("collection")).__name__ == "AsyncCollection"
        assert type(got.pop("where")).__name__ == "AsyncQuery"
        assert type(got.pop("model where")).__name__ == "AsyncModelQuery"
        assert all(asyncio.isfuture(f) for f in got.values()), got
        values = dict(zip(got, await asyncio.gather(*got.values())))
        assert values["get"] == stored(1, age=30)
        assert values["all"] == [{"id": 1, "name": "p1"}]
        assert values["model get"] == Pet(1, "rex")
        assert await pets.get(1) == Pet(1, "max")
        return sorted(r["id"] for r in await people.all())

    assert asyncio.run(body()) == [1, 3]


def test_a_change_outside_a_transaction_is_seen_by_the_next_call_at_once(tmp_path):
    async def body():
        db = await open_people("file", str(tmp_path / "changes.tarnwick"))
        await db.register_collection("pets", ID_ONLY, "id")
        db.collection("pets")  # registered: found by the very next call
        with pytest.raises(ValueError):
            db.insert("people", person(5, nick="n"))  # no such field yet
        await db.register_schema_version("people", WITH_NICK)
        await db.insert("people", person(5, nick="n"))  # converted by the new version at the call
        await db.compact()
        return await db.get("people", 5), (await db.collection("pets").all())

    row, pets = asyncio.run(body())
    assert row["nick"] == "n" and pets == []


@pytest.mark.parametrize("commit", [True, False])
def test_inside_a_transaction_calls_read_its_staged_catalog(tmp_path, commit):
    class Undo(Exception):
        pass

    async def body():
        db = await open_people("memory", None)
        try:
            async with db.transaction():
                await db.register_collection("pets", ID_ONLY, "id")
                # Staged: found at the call, under the lock, behind the transaction's own jobs.
                await db.insert("pets", {"id": 1})
                assert await db.collection("pets").all() == [{"id": 1}]
                if not commit:
                    raise Undo
        except Undo:
            pass
        if commit:
            return await db.get("pets", 1)
        with pytest.raises(tarnwick.TarnwickSchemaError):
            db.collection("pets")
        return None

    assert asyncio.run(body()) == ({"id": 1} if commit else None)


def test_an_attached_reader_sees_its_writer_s_changes_at_the_call(tmp_path):
    path = str(tmp_path / "attached.tarnwick")

    async def body():
        writer = await open_people("file", path)
        reader = await AsyncDatabase.open(path, read_only=True)
        await writer.register_collection("pets", ID_ONLY, "id")
        await writer.insert("pets", {"id": 1})
        pets = reader.collection("pets")
        returned, held_throughout, _ = await while_the_write_lock_is_held(
            reader, [lambda: pets.where("id", 1).all(), lambda: reader.get("pets", 1)])
        assert held_throughout
        return await asyncio.gather(*returned)

    assert asyncio.run(body()) == [[{"id": 1}], {"id": 1}]


# ---------------------------------------------------------------------------------------------
# A commit group whose commit point fails


@pytest.mark.skipif(not os.path.exists("/dev/zero"), reason="needs /dev/zero")
def test_a_commit_group_whose_sync_fails_fails_every_write_in_it_and_none_is_seen(tmp_path):
    async def body():
        db = await AsyncDatabase.open(str(tmp_path / "group.tarnwick"))
        await db.register_collection("c", ID_ONLY, "id")
        await db.insert("c", {"id": 0})
        saved = hooks._async_fail_syncs(db)
        try:
            # Each write succeeds on its own (its bytes land nowhere); the group's sync fails.
            outcomes = await asyncio.gather(*(db.insert("c", {"id": i}) for i in range(1, 41)),
                                            db.delete("c", 0), return_exceptions=True)
        finally:
            hooks._async_restore_syncs(db, saved)
        rows = await db.collection("c").all()
        with pytest.raises(OSError):
            await db.insert("c", {"id": 99})  # the store is in doubt until it is opened again
        return outcomes, rows

    outcomes, rows = asyncio.run(body())
    # The first group's writes get its commit point's failure; a later group's writes are refused
    # by the handle, which refuses every write after it.
    assert all(isinstance(o, OSError) for o in outcomes), outcomes
    assert rows == [{"id": 0}]
