"""Inputs that are refused cleanly: paths that are not regular files, snapshots that are not
databases, schema JSON that does not parse, indexes that name no scalar field, and the OSError of
an engine I/O error, whose errno callers can test.

A call that could block (a FIFO opened for reading waits for a writer) runs in a child process with
a timeout, so that a regression fails the test instead of hanging it."""

import asyncio
import dataclasses
import errno
import json
import os
import subprocess
import sys
import textwrap

import _tarnwick_testing as hooks
import pytest

import tarnwick
from tarnwick import AsyncDatabase, Database, models

def run_async(make):
    """Awaits the call that `make` makes inside a new event loop, as asyncio code makes it."""
    async def awaited():
        return await make()
    return asyncio.run(awaited())


ID_ONLY = json.dumps([{"path": ["id"], "type": "int64"}, {"path": ["name"], "type": "string"}])

# Every call that takes a path, sync and async, with `p` the path under test. `snap` is a valid
# snapshot, `dest` a path to restore to, `db` an open file database, `mem` an in-memory one.
PATH_CALLS = {
    "open": "Database.open(p)",
    "open read-only": "Database.open(p, read_only=True)",
    "open_snapshot": "Database.open_snapshot(p)",
    "restore_snapshot source": "Database.restore_snapshot(p, dest)",
    "restore_snapshot destination": "Database.restore_snapshot(snap, p)",
    "compact_to": "db.compact_to(p)",
    "export_snapshot": "db.export_snapshot(p)",
    "export_snapshot in memory": "mem.export_snapshot(p)",
    "dbapi.connect": "tarnwick.dbapi.connect(p)",
    "async open": "run(lambda: AsyncDatabase.open(p))",
    "async open read-only": "run(lambda: AsyncDatabase.open(p, read_only=True))",
    "async open_snapshot": "run(lambda: AsyncDatabase.open_snapshot(p))",
    "async restore_snapshot source": "run(lambda: AsyncDatabase.restore_snapshot(p, dest))",
    "async restore_snapshot destination": "run(lambda: AsyncDatabase.restore_snapshot(snap, p))",
    "async compact_to": "run(lambda: adb.compact_to(p))",
    "async export_snapshot": "run(lambda: adb.export_snapshot(p))",
}

CHILD = textwrap.dedent("""
    import asyncio, json, sys
    import tarnwick
    from tarnwick import AsyncDatabase, Database

    p, work, calls = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    loop = asyncio.new_event_loop()

    async def awaited(make):
        return await make()

    def run(make):  # the call is made inside the loop, as asyncio code makes it
        return loop.run_until_complete(awaited(make))

    db = Database.open(work + "/db.tarnwick")
    adb = run(lambda: AsyncDatabase.open(work + "/adb.tarnwick"))
    mem = Database.open_in_memory()
    snap, dest = work + "/snap.tarnwick", work + "/dest.tarnwick"
    mem.export_snapshot(snap)
    for name, call in calls.items():
        try:
            eval(call)
            outcome = {"raised": None}
        except BaseException as e:
            outcome = {"raised": type(e).__name__, "os_error": isinstance(e, OSError), "message": str(e),
                       "errno": getattr(e, "errno", None)}
        print(json.dumps([name, outcome]), flush=True)
""")


@pytest.fixture
def special_paths(tmp_path):
    """A directory, a FIFO without a writer and a character device, each with its errno."""
    (tmp_path / "special").mkdir()
    directory = tmp_path / "special" / "dir"
    directory.mkdir()
    fifo = tmp_path / "special" / "fifo"
    os.mkfifo(fifo)
    return [(str(directory), "directory", errno.EISDIR), (str(fifo), "FIFO", None),
            ("/dev/zero", "character device", None)]


def test_a_path_that_is_not_a_regular_file_is_refused_at_once_by_every_call_without_a_lock_file(tmp_path,
                                                                                               special_paths):
    work = tmp_path / "work"
    work.mkdir()
    lock_file_of_zero = os.path.exists("/dev/zero.writer.lock")
    for path, what, code in special_paths:
        done = subprocess.run([sys.executable, "-c", CHILD, path, str(work), json.dumps(PATH_CALLS)],
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        outcomes = dict(json.loads(line) for line in done.stdout.splitlines())
        assert sorted(outcomes) == sorted(PATH_CALLS)
        for name, outcome in outcomes.items():
            assert outcome["os_error"], (path, name, outcome)
            assert outcome["message"] == f"not a regular file: {path} is a {what}", (path, name)
            assert outcome["errno"] == code, (path, name)
    assert sorted(os.listdir(tmp_path / "special")) == ["dir", "fifo"]
    assert os.path.exists("/dev/zero.writer.lock") == lock_file_of_zero
    assert "dest.tarnwick" not in os.listdir(work)


def database_of_100_rows(path):
    db = Database.open(str(path))
    db.register_collection("people", ID_ONLY, "id")
    for i in range(100):
        db.insert("people", {"id": i, "name": f"person {i}"})
    db.checkpoint()
    del db


@pytest.mark.parametrize("source", ["empty", "text", "/dev/zero"])
def test_a_restore_from_something_that_is_no_database_is_refused_and_changes_no_byte(tmp_path, source):
    dest = tmp_path / "dest.tarnwick"
    database_of_100_rows(dest)
    before = dest.read_bytes()
    if source == "empty":
        src = tmp_path / "empty.tarnwick"
        src.write_bytes(b"")
    elif source == "text":
        src = tmp_path / "rows.csv"
        src.write_text("id,name\n" + "".join(f"{i},person {i}\n" for i in range(100)))
    else:
        src = source
    names_before = sorted(os.listdir(tmp_path))
    refusals = []
    for restore in (Database.restore_snapshot, lambda s, d: run_async(lambda: AsyncDatabase.restore_snapshot(s, d))):
        with pytest.raises((OSError, ValueError)) as refused:
            restore(str(src), str(dest))
        refusals.append(refused.value)
        assert dest.read_bytes() == before
        assert sorted(os.listdir(tmp_path)) == names_before  # no lock file, temporary or backup
    for refusal in refusals:
        if source == "/dev/zero":
            assert type(refusal) is OSError
            assert refusal.args == ("not a regular file: /dev/zero is a character device",)
        else:
            # The error a read-only open of the source gives.
            with pytest.raises(type(refusal)) as opened:
                Database.open(str(src), read_only=True)
            assert opened.value.args == refusal.args
    assert Database.open(str(dest), read_only=True).get("people", 99) == {"id": 99, "name": "person 99"}


def test_an_empty_file_opens_as_no_database_except_for_writing(tmp_path):
    empty = tmp_path / "empty.tarnwick"
    empty.write_bytes(b"")
    text = "format error: truncated header: got 0 bytes, expected 32"
    for open_it in (lambda: Database.open(str(empty), read_only=True),
                    lambda: Database.open_snapshot(str(empty)),
                    lambda: run_async(lambda: AsyncDatabase.open(str(empty), read_only=True)),
                    lambda: run_async(lambda: AsyncDatabase.open_snapshot(str(empty))),
                    lambda: tarnwick.dbapi.connect(str(empty))):
        with pytest.raises(tarnwick.TarnwickFormatError) as refused:
            open_it()
        assert refused.value.args == (text,)
        assert empty.read_bytes() == b""
    assert Database.open(str(empty)).collection_names() == []


# ---------------------------------------------------------------------------------------------
# Schema JSON


@pytest.mark.parametrize("fields, indexes, quoted", [
    ("é", None, "é"),
    ("[{\"path\": [\"id\"], \"type\": \"int64\"}] ü", None, "ü"),
    ("€", None, "€"),
    ("𝄞x", None, "𝄞"),
    (ID_ONLY, "日本", "日"),
])
def test_schema_json_that_does_not_parse_is_a_value_error_quoting_whole_characters(fields, indexes, quoted):
    db = Database.open_in_memory()

    async def register_async():
        adb = await AsyncDatabase.open_in_memory()
        await adb.register_collection("m", fields, "id", indexes)

    for register in (lambda: db.register_collection("m", fields, "id", indexes),
                     lambda: asyncio.run(register_async())):
        with pytest.raises(ValueError) as refused:
            register()
        assert type(refused.value) is ValueError
        message = refused.value.args[0]
        assert "parse error at line 1, column " in message
        assert f"last read: '" in message and f"{quoted}'" in message, message  # the whole character, quoted
    assert db.collection_names() == []


# ---------------------------------------------------------------------------------------------
# Indexes that name no scalar field


@dataclasses.dataclass
class Address:
    city: str


def people_model(collection, target=None):
    """People whose one unique index, when `target` is given, is on `target` (default name)."""
    @dataclasses.dataclass
    class Person:
        __tarnwick_collection__ = collection
        __tarnwick_primary_key__ = "id"
        __tarnwick_indexes__ = [models.unique(target)] if target else None
        id: int
        email: str
        tags: list[str]
        address: Address
    return Person


# The fields of `people_model` as schema JSON.
PEOPLE_JSON = json.dumps([{"path": ["id"], "type": "int64"}, {"path": ["email"], "type": "string"},
                          {"path": ["tags"], "type": {"list": "string"}},
                          {"path": ["address"], "type": {"object": [{"path": ["city"], "type": "string"}]}}])


def unique_json(target):
    return json.dumps([{"name": f"{target}_idx", "path": target.split("."), "kind": "unique"}])


def in_transaction(db, call):
    with db.transaction():
        return call()


# Every way to register a collection or a schema version, or to plan one, with an index on `t`:
# sync routes get a Database, async ones an AsyncDatabase (their result is awaited); both hold
# people, registered by its model, and nothing else.
INDEX_ROUTES = {
    "register_collection": lambda db, t: db.register_collection("other", PEOPLE_JSON, "id", unique_json(t)),
    "register_collection in a transaction": lambda db, t: in_transaction(
        db, lambda: db.register_collection("other", PEOPLE_JSON, "id", unique_json(t))),
    "register_schema_version": lambda db, t: db.register_schema_version("people", PEOPLE_JSON, unique_json(t)),
    "register_schema_version forced": lambda db, t: db.register_schema_version(
        "people", PEOPLE_JSON, unique_json(t), force=True),
    "plan_schema_version": lambda db, t: db.plan_schema_version("people", PEOPLE_JSON, unique_json(t)),
    "models.collection": lambda db, t: models.collection(db, people_model("other", t)),
    "models.collection in a transaction": lambda db, t: in_transaction(
        db, lambda: models.collection(db, people_model("other", t))),
    "models.apply": lambda db, t: models.apply(db, people_model("people", t)),
    "models.apply forced": lambda db, t: models.apply(db, people_model("people", t), force=True),
    "models.plan": lambda db, t: models.plan(db, people_model("people", t)),
    "async register_collection": lambda db, t: db.register_collection("other", PEOPLE_JSON, "id", unique_json(t)),
    "async register_schema_version": lambda db, t: db.register_schema_version(
        "people", PEOPLE_JSON, unique_json(t)),
    "async register_schema_version forced": lambda db, t: db.register_schema_version(
        "people", PEOPLE_JSON, unique_json(t), force=True),
    "async plan_schema_version": lambda db, t: db.plan_schema_version("people", PEOPLE_JSON, unique_json(t)),
    "models.async_collection": lambda db, t: models.async_collection(db, people_model("other", t)),
    "models.async_apply": lambda db, t: models.async_apply(db, people_model("people", t)),
    "models.async_apply forced": lambda db, t: models.async_apply(db, people_model("people", t), force=True),
    "models.async_plan": lambda db, t: models.async_plan(db, people_model("people", t)),
}

NO_FIELD = "index {}_idx path does not match any field in fields_json"
NOT_SCALAR = "index {}_idx path must resolve to a scalar field (not list or object root)"


def run_index_route(route, target):
    """The route's outcome ("ok" or the exception), the collection names after it and the version
    a forced schema version of people gets next (2 when the route registered none)."""
    call = INDEX_ROUTES[route]
    if not route.startswith(("async", "models.async")):
        db = Database.open_in_memory()
        models.collection(db, people_model("people"))
        try:
            call(db, target)
            outcome = "ok"
        except Exception as e:  # noqa: BLE001 - the outcome is what is compared
            outcome = e
        return outcome, db.collection_names(), db.register_schema_version("people", PEOPLE_JSON, force=True)

    async def body():
        adb = await AsyncDatabase.open_in_memory()
        models.async_collection(adb, people_model("people"))
        try:
            result = call(adb, target)
            if hasattr(result, "__await__"):
                await result
            outcome = "ok"
        except Exception as e:  # noqa: BLE001
            outcome = e
        return (outcome, await adb.collection_names(),
                await adb.register_schema_version("people", PEOPLE_JSON, force=True))
    return asyncio.run(body())


@pytest.mark.parametrize("route", list(INDEX_ROUTES))
@pytest.mark.parametrize("target, message", [("emial", NO_FIELD), ("address.zip", NO_FIELD),
                                             ("tags", NOT_SCALAR), ("address", NOT_SCALAR)])
def test_every_registration_route_refuses_an_index_that_names_no_scalar_field(route, target, message):
    if target == "address.zip" and route.startswith("models"):
        pytest.skip("a model's index names a top-level field")
    outcome, names, next_version = run_index_route(route, target)
    assert type(outcome) is ValueError, outcome
    assert str(outcome) == message.format(target)
    assert names == ["people"]
    assert next_version == 2


@pytest.mark.parametrize("route", list(INDEX_ROUTES))
def test_every_registration_route_takes_an_index_on_a_field(route):
    outcome, names, next_version = run_index_route(route, "email")
    if route.endswith(("register_schema_version", "models.apply", "models.async_apply")):
        # Past the index check, the planned form's verdict on a new unique index.
        assert type(outcome) is tarnwick.TarnwickSchemaError, outcome
        assert str(outcome).startswith("schema error: migration required: ")
    else:
        assert outcome == "ok"
    assert names == (["other", "people"] if "collection" in route else ["people"])
    assert next_version == (3 if "forced" in route else 2)


@pytest.mark.parametrize("face", ["sync", "async"])
def test_a_models_unique_index_refuses_a_second_row_of_its_value(face):
    Person = people_model("people", "email")
    first, second = Person(1, "a@x", [], Address("Oslo")), Person(2, "a@x", [], Address("Rome"))
    if face == "sync":
        people = models.collection(Database.open_in_memory(), Person)
        people.insert(first)
        with pytest.raises(tarnwick.TarnwickSchemaError, match="unique index violation"):
            people.insert(second)
        assert [p.id for p in people.all()] == [1]
        return

    async def body():
        people = models.async_collection(await AsyncDatabase.open_in_memory(), Person)
        await people.insert(first)
        with pytest.raises(tarnwick.TarnwickSchemaError, match="unique index violation"):
            await people.insert(second)
        return [p.id for p in await people.all()]
    assert asyncio.run(body()) == [1]


def test_a_stored_index_that_names_no_field_still_opens_and_its_model_still_binds(tmp_path):
    path = str(tmp_path / "old.tarnwick")
    # Stored as a registration wrote it before what an index names was checked.
    handle = hooks._handle_open_file(path)
    hooks._handle_register_unchecked_index(handle, "people", PEOPLE_JSON, "id", "emial_idx", "emial", True)
    del handle
    for reopen in range(2):
        db = Database.open(path)
        assert db.collection_names() == ["people"]
        people = models.collection(db, people_model("people", "emial"))  # the model the catalog holds
        people.insert(people_model("people", "emial")(1 + reopen, "a@x", [], Address("Oslo")))
        assert [p.email for p in people.all()] == ["a@x"] * (1 + reopen)
        del people, db
    db = Database.open(path)
    with pytest.raises(ValueError) as refused:
        models.collection(db, people_model("others", "emial"))
    assert str(refused.value) == NO_FIELD.format("emial")
    assert db.collection_names() == ["people"]


# ---------------------------------------------------------------------------------------------
# errno

HOLDER = textwrap.dedent("""
    import sys
    import tarnwick
    db = tarnwick.Database.open(sys.argv[1], read_only=sys.argv[2] == "reader")
    print("open", flush=True)
    sys.stdin.readline()
""")


def test_the_os_error_of_a_missing_file_carries_its_errno(tmp_path):
    missing = str(tmp_path / "missing.tarnwick")
    for open_it in (lambda: Database.open(missing, read_only=True), lambda: Database.open_snapshot(missing),
                    lambda: tarnwick.dbapi.connect(missing),
                    lambda: Database.restore_snapshot(missing, str(tmp_path / "dest.tarnwick")),
                    lambda: run_async(lambda: AsyncDatabase.open(missing, read_only=True))):
        with pytest.raises(OSError) as refused:
            open_it()
        assert refused.value.errno == errno.ENOENT
        assert refused.value.args == ("No such file or directory (os error 2)",)
        assert str(refused.value) == "No such file or directory (os error 2)"
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("holder, writable_text", [
    ("writer", "database file is locked by another process: Resource temporarily unavailable (os error 11)"),
    ("reader", "database is locked by another process"),
])
def test_an_open_refused_by_another_process_says_so_and_carries_its_errno(tmp_path, holder, writable_text):
    path = tmp_path / "held.tarnwick"
    database_of_100_rows(path)
    child = subprocess.Popen([sys.executable, "-c", HOLDER, str(path), holder], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "open\n"
        opens = [(lambda: Database.open(str(path)), writable_text),
                 (lambda: run_async(lambda: AsyncDatabase.open(str(path))), writable_text)]
        if holder == "writer":
            opens.append((lambda: Database.open(str(path), read_only=True), "database is locked by another process"))
        for open_it, text in opens:
            with pytest.raises(OSError) as refused:
                open_it()
            assert refused.value.args == (text,)
            assert refused.value.errno == errno.EAGAIN
    finally:
        child.communicate("\n", timeout=30)
    assert child.returncode == 0
