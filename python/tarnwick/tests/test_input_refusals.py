"""Inputs that are refused cleanly: paths that are not regular files, snapshots that are not
databases, schema JSON that does not parse, and the OSError of an engine I/O error, whose errno
callers can test.

A call that could block (a FIFO opened for reading waits for a writer) runs in a child process with
a timeout, so that a regression fails the test instead of hanging it."""

import asyncio
import errno
import json
import os
import subprocess
import sys
import textwrap

import pytest

import tarnwick
from tarnwick import AsyncDatabase, Database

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
