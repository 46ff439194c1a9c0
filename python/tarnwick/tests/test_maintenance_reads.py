"""Maintenance beside reads: a checkpoint, an export, a compaction into another file and a copy of
the image keep writers out but not readers, so reads on the writer's own handle, from another
thread or from asyncio, complete while one runs, and return what they returned before it began;
a write started meanwhile waits for it and lands after it. A compaction in place lets reads in
until the database moves over to its new file.

The databases here are made by the test-only module's copies of `Database` and `AsyncDatabase`
(the same method bodies over a test build of the handle state), whose next maintenance
`_hold_next_maintenance` holds open, locks held, where its work is done and it would let go of the
readers. A read that returns while the maintenance call has not returned yet has returned before
the operation ended: it cannot end before the test releases it.
"""

import asyncio
import json
import os
import shutil
import threading

import _tarnwick_testing as hooks
import pytest
from conftest import PEOPLE_FIELDS, PEOPLE_INDEXES, person, stored

import tarnwick

ROWS = 40
JOIN_TIMEOUT = 60


def fill(db):
    db.register_collection("people", json.dumps(PEOPLE_FIELDS), "id", json.dumps(PEOPLE_INDEXES))
    for pk in range(1, ROWS + 1):
        db.insert("people", person(pk, age=pk % 7, email=f"p{pk}@x"))


def sync_reads(db):
    """Everything a reader of the database sees, through the methods of `Database`."""
    people = db.collection("people")
    return {
        "get": [db.get("people", pk) for pk in (1, ROWS // 2, ROWS, ROWS + 1)],
        "all": people.all(),
        "by_index": people.where("age", 3).all(),
        "names": db.collection_names(),
        "path": db.path(),
        "recovery": db.recovery_info,
        "plan": db.plan_schema_version("people", json.dumps(PEOPLE_FIELDS),
                                       json.dumps(PEOPLE_INDEXES)),
    }


async def async_reads(db):
    """The same through the methods of `AsyncDatabase`, each a worker job."""
    people = db.collection("people")
    return {
        "get": [await db.get("people", pk) for pk in (1, ROWS // 2, ROWS, ROWS + 1)],
        "all": await people.all(),
        "by_index": await people.where("age", 3).all(),
        "names": await db.collection_names(),
        "path": await db.path(),
    }


Database, AsyncDatabase = hooks._face_classes()


class Held:
    """Arms `_hold_next_maintenance`; `wait` returns once the maintenance is held, `release` lets
    it go on."""

    def __init__(self):
        self.held_r, self.held_w = os.pipe()
        self.release_r, self.release_w = os.pipe()
        hooks._hold_next_maintenance(self.held_w, self.release_r)

    def wait(self):
        assert os.read(self.held_r, 1) == b"x"

    def release(self):
        os.write(self.release_w, b"x")

    def close(self):
        for fd in (self.held_r, self.held_w, self.release_r, self.release_w):
            os.close(fd)


class InThread:
    """Runs `fn()` on a thread of its own; `done` tells whether it has returned, `result` joins it
    and gives its value or raises what it raised."""

    def __init__(self, fn):
        self.outcome = {}
        self.thread = threading.Thread(target=self._run, args=(fn,))
        self.thread.start()

    def _run(self, fn):
        try:
            self.outcome["value"] = fn()
        except BaseException as e:  # handed back to the test's thread
            self.outcome["error"] = e

    def done(self):
        return not self.thread.is_alive()

    def result(self):
        self.thread.join(JOIN_TIMEOUT)
        assert not self.thread.is_alive(), "the call is stuck"
        if "error" in self.outcome:
            raise self.outcome["error"]
        return self.outcome.get("value")


def held_call(call):
    """Starts `call()` on another thread with its maintenance held; returns (the running call, the
    hold) once it is held."""
    held = Held()
    running = InThread(call)
    held.wait()
    return running, held


# (store kind, operation): each a method of `Database` that takes maintenance access
OPERATIONS = [
    ("file", "checkpoint"),
    ("file", "export_snapshot"),
    ("file", "compact_to"),
    ("file", "compact"),
    ("memory", "export_snapshot"),
    ("memory", "snapshot_bytes"),
]
WITH_DEST = {"export_snapshot", "compact_to"}


def open_kind(kind, tmp_path):
    if kind == "file":
        return Database.open(str(tmp_path / "people.tarnwick"))
    return Database.open_in_memory()


def maintenance_call(db, operation, dest):
    method = getattr(db, operation)
    return (lambda: method(dest)) if operation in WITH_DEST else method


@pytest.mark.parametrize("kind,operation", OPERATIONS, ids=[f"{k}-{o}" for k, o in OPERATIONS])
def test_reads_from_another_thread_complete_while_maintenance_runs(tmp_path, kind, operation):
    db = open_kind(kind, tmp_path)
    fill(db)
    before = sync_reads(db)
    dest = str(tmp_path / "copy.tarnwick")
    running, held = held_call(maintenance_call(db, operation, dest))
    try:
        during = sync_reads(db)
        assert not running.done()
    finally:
        held.release()
        value = running.result()
        held.close()
    assert during == before
    assert sync_reads(db) == before
    if operation == "snapshot_bytes":
        assert Database.open_snapshot_bytes(value).collection("people").all() == before["all"]
    if operation in WITH_DEST:
        assert Database.open(dest, read_only=True).collection("people").all() == before["all"]


@pytest.mark.parametrize("operation", ["checkpoint", "export_snapshot", "compact_to"])
def test_async_reads_complete_while_a_maintenance_job_of_the_same_database_runs(tmp_path, operation):
    async def body():
        db = await AsyncDatabase.open(str(tmp_path / "people.tarnwick"))
        await db.register_collection("people", json.dumps(PEOPLE_FIELDS), "id",
                                     json.dumps(PEOPLE_INDEXES))
        await asyncio.gather(*(db.insert("people", person(pk, age=pk % 7, email=f"p{pk}@x"))
                               for pk in range(1, ROWS + 1)))
        before = await async_reads(db)
        dest = str(tmp_path / "copy.tarnwick")
        loop = asyncio.get_running_loop()
        held = Held()
        try:
            job = asyncio.ensure_future(getattr(db, operation)(*([dest] if operation in WITH_DEST else [])))
            # The job is held on its pool thread; the event loop goes on meanwhile.
            await loop.run_in_executor(None, held.wait)
            during = await async_reads(db)
            assert not job.done()
        finally:
            held.release()
        await job
        held.close()
        assert during == before
        assert await async_reads(db) == before

    asyncio.run(body())


def test_a_write_started_during_a_checkpoint_waits_for_it_and_lands_after_it(tmp_path):
    path = tmp_path / "people.tarnwick"
    db = Database.open(str(path))
    fill(db)
    late = person(ROWS + 1, age=1)
    running, held = held_call(db.checkpoint)
    try:
        checkpoint_end = os.path.getsize(path)
        contended = hooks._handle_locks_contended()
        writer = InThread(lambda: db.insert("people", late))
        while hooks._handle_locks_contended() == contended:
            threading.Event().wait(0.001)
        # The writer is blocked behind the checkpoint; reads still go on and see nothing of it.
        assert db.get("people", ROWS + 1) is None
        assert not writer.done()
        assert not running.done()
        assert os.path.getsize(path) == checkpoint_end
        # The file as the checkpoint left it, for later.
        shutil.copyfile(path, tmp_path / "at_checkpoint.tarnwick")
    finally:
        held.release()
        running.result()
        held.close()
    writer.result()
    assert db.get("people", ROWS + 1) == stored(ROWS + 1, age=1)
    assert os.path.getsize(path) > checkpoint_end  # appended after the checkpoint's image

    # The checkpoint holds every row written before it and not the late one.
    at_checkpoint = Database.open(str(tmp_path / "at_checkpoint.tarnwick"), read_only=True)
    assert len(at_checkpoint.collection("people").all()) == ROWS
    assert at_checkpoint.get("people", ROWS + 1) is None
    del at_checkpoint

    # The late write is in the log after the checkpoint, then in the next checkpoint's image.
    db = None
    db = Database.open(str(path))
    assert db.get("people", ROWS + 1) == stored(ROWS + 1, age=1)
    db.checkpoint()
    db = None
    db = Database.open(str(path))
    assert db.get("people", ROWS + 1) == stored(ROWS + 1, age=1)
    assert len(db.collection("people").all()) == ROWS + 1


def test_checkpoints_and_reads_on_other_threads_of_a_tarnwick_database_run_together(tmp_path):
    db = tarnwick.Database.open(str(tmp_path / "people.tarnwick"))
    fill(db)
    expected = {pk: db.get("people", pk) for pk in range(1, ROWS + 1)}
    stop = threading.Event()
    failures = []

    def read():
        try:
            while not stop.is_set():
                for pk, row in expected.items():
                    assert db.get("people", pk) == row
        except BaseException as e:  # handed back to the test's thread
            failures.append(e)

    readers = [threading.Thread(target=read) for _ in range(3)]
    for t in readers:
        t.start()
    try:
        for _ in range(5):
            db.checkpoint()
            db.export_snapshot(str(tmp_path / "export.tarnwick"))
            db.compact_to(str(tmp_path / "compact.tarnwick"))
    finally:
        stop.set()
        for t in readers:
            t.join(JOIN_TIMEOUT)
    assert not failures, failures[0]
    db = None
    db = tarnwick.Database.open(str(tmp_path / "people.tarnwick"))
    assert {pk: db.get("people", pk) for pk in range(1, ROWS + 1)} == expected
