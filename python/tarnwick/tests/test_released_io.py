"""The interpreter lock while the engine waits for the disk: durable commits, opens, checkpoints,
compactions, exports and restores let other Python threads run; reads of the state in memory do
not let go of it. Commits from several threads on several file databases, a transaction on one
thread while others wait at its gate, and the interpreter shutting down while daemon threads
commit.

Whether a call let go of the interpreter lock is seen by a ticker thread, which counts whenever it
runs. With the switch interval made very long, the interpreter never takes the lock away from a
thread: the ticker runs only when the calling thread lets go of the lock itself, so a count that
moved during a call proves that the call released the lock, and one that did not move after many
calls proves that they kept it.
"""

import json
import subprocess
import sys
import threading
import time

import pytest
from conftest import PEOPLE_FIELDS, PEOPLE_INDEXES, person, stored

import tarnwick

BLOCKED = ("operation blocked: a transaction is open on this database handle; "
           "finish or roll back the transaction first")
JOIN_TIMEOUT = 60


def file_database(path):
    db = tarnwick.Database.open(str(path))
    db.register_collection("people", json.dumps(PEOPLE_FIELDS), "id", json.dumps(PEOPLE_INDEXES))
    return db


def admitted(call):
    """Runs `call`, again and again while the gate of another thread's transaction refuses it;
    whether it was refused at least once."""
    refused = False
    while True:
        try:
            call()
            return refused
        except RuntimeError as e:
            if str(e) != BLOCKED:
                raise
            refused = True
            time.sleep(0.001)


def join_all(threads):
    for t in threads:
        t.join(JOIN_TIMEOUT)
    assert not any(t.is_alive() for t in threads), "a thread is stuck"


class Ticker:
    """A thread that counts for as long as it runs, letting go of the interpreter lock after every
    step (time.sleep(0) releases it)."""

    def __init__(self):
        self.count = 0
        self.stopped = False
        self.thread = threading.Thread(target=self._run)

    def _run(self):
        while not self.stopped:
            self.count += 1
            time.sleep(0)

    def __enter__(self):
        self.thread.start()
        while self.count == 0:
            time.sleep(0.001)
        return self

    def __exit__(self, *exc):
        self.stopped = True
        self.thread.join(JOIN_TIMEOUT)


@pytest.fixture
def ticker():
    switch = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        with Ticker() as t:
            yield t
    finally:
        sys.setswitchinterval(switch)


def ran_during(ticker, call, tries):
    """Whether the ticker counted during one of `tries` calls (a call may be over before the ticker
    is back from its sleep: hence several)."""
    for _ in range(tries):
        before = ticker.count
        call()
        if ticker.count != before:
            return True
    return False


class Calls:
    """The calls of the table below, each on fresh names, over one file database with rows, a
    snapshot of it, and a closed file database to open."""

    def __init__(self, tmp_path):
        self.tmp = tmp_path
        self.db = file_database(tmp_path / "main.tarnwick")
        for pk in range(1, 21):
            self.db.insert("people", person(pk))
        self.deletable = list(range(10_000, 10_200))
        with self.db.transaction():
            for pk in self.deletable:
                self.db.insert("people", person(pk))
        self.snapshot = str(tmp_path / "main.snapshot")
        self.db.export_snapshot(self.snapshot)
        self.closed = str(tmp_path / "closed.tarnwick")
        file_database(self.closed).insert("people", person(1))
        self.memory = tarnwick.Database.open_in_memory()
        self.memory.register_collection("people", json.dumps(PEOPLE_FIELDS), "id")
        self.n = 100

    def fresh(self, stem):
        self.n += 1
        return self.n, str(self.tmp / f"{stem}{self.n}")

    def insert(self):
        self.db.insert("people", person(self.fresh("")[0]))

    def delete(self):
        self.db.delete("people", self.deletable.pop())

    def transaction_commit(self):
        with self.db.transaction():
            self.db.insert("people", person(self.fresh("")[0]))

    def register_collection(self):
        self.db.register_collection(f"c{self.fresh('')[0]}", '[{"path": ["id"], "type": "int64"}]', "id")

    def open(self):
        tarnwick.Database.open(self.closed)

    def open_read_only(self):
        tarnwick.Database.open(self.closed, read_only=True)

    def open_snapshot(self):
        tarnwick.Database.open_snapshot(self.snapshot)

    def restore_snapshot(self):
        tarnwick.Database.restore_snapshot(self.snapshot, self.fresh("restored")[1])

    def memory_insert(self):
        self.memory.insert("people", person(self.fresh("")[0]))


RELEASING = [
    ("insert", Calls.insert),
    ("delete", Calls.delete),
    ("transaction commit", Calls.transaction_commit),
    ("register_collection", Calls.register_collection),
    ("checkpoint", lambda c: c.db.checkpoint()),
    ("compact", lambda c: c.db.compact()),
    ("compact_to", lambda c: c.db.compact_to(c.fresh("compacted")[1])),
    ("export_snapshot", lambda c: c.db.export_snapshot(c.fresh("exported")[1])),
    ("open", Calls.open),
    ("open read-only", Calls.open_read_only),
    ("open_snapshot", Calls.open_snapshot),
    ("restore_snapshot", Calls.restore_snapshot),
]


@pytest.mark.parametrize("call", [c for _, c in RELEASING], ids=[name for name, _ in RELEASING])
def test_file_work_lets_other_python_threads_run(tmp_path, ticker, call):
    calls = Calls(tmp_path)
    assert ran_during(ticker, lambda: call(calls), tries=200)
    assert calls.db.get("people", 1) == stored(1)


def test_reads_and_writes_that_stay_in_memory_keep_the_interpreter_lock(tmp_path, ticker):
    calls = Calls(tmp_path)
    people = calls.db.collection("people")
    with calls.db.transaction():
        staged = [lambda: calls.db.insert("people", person(calls.fresh("")[0])), lambda: calls.db.get("people", 1)]
        assert not ran_during(ticker, lambda: [call() for call in staged], tries=50)
    outside = [lambda: calls.db.get("people", 1), people.all, lambda: people.where("id", 3).all(), calls.memory_insert]
    assert not ran_during(ticker, lambda: [call() for call in outside], tries=50)


# ---------------------------------------------------------------------------------------------
# Several threads


@pytest.mark.parametrize("shared", [False, True], ids=["a database each", "both databases"])
def test_commits_from_two_threads_on_two_file_databases_all_land(tmp_path, shared):
    dbs = [file_database(tmp_path / f"{name}.tarnwick") for name in "ab"]
    errors = []

    def write(db, pk, in_transaction):
        if in_transaction:
            with db.transaction():
                db.insert("people", person(pk))
        else:
            db.insert("people", person(pk))
        assert db.get("people", pk) == stored(pk)

    def writer(n):
        try:
            for i in range(40):
                db = dbs[i % 2] if shared else dbs[n]
                # On a shared database the other thread's transaction may be open: wait it out.
                admitted(lambda: write(db, 1000 * n + i, i % 10 == 9))
        except BaseException as e:  # handed to the main thread
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(2)]
    for t in threads:
        t.start()
    join_all(threads)
    assert errors == []
    for d, db in enumerate(dbs):
        expected = sorted(1000 * n + i for n in range(2) for i in range(40) if (i % 2 == d if shared else n == d))
        assert sorted(row["id"] for row in db.collection("people").all()) == expected


def test_threads_wait_at_the_gate_of_an_open_transaction_and_go_on_after_its_commit(tmp_path):
    db = file_database(tmp_path / "gate.tarnwick")
    waiters = 4
    opened, commit = threading.Event(), threading.Event()
    refused = threading.Semaphore(0)
    errors = []

    def owner():
        try:
            with db.transaction():
                for pk in range(1, 11):
                    db.insert("people", person(pk))
                opened.set()
                assert commit.wait(JOIN_TIMEOUT)
        except BaseException as e:  # handed to the main thread
            errors.append(e)
            opened.set()

    def waiter(n):
        try:
            assert opened.wait(JOIN_TIMEOUT)
            pk = 100 * (n + 1)
            if n % 2 == 0:
                call = lambda: db.insert("people", person(pk))  # noqa: E731
            else:
                def call():
                    with db.transaction():
                        db.insert("people", person(pk))
            # Refused while the owner's transaction is open, which it stays until every waiter
            # was refused; then let in once the owner has committed.
            with pytest.raises(RuntimeError) as info:
                call()
            assert str(info.value) == BLOCKED
            refused.release()
            admitted(call)
        except BaseException as e:  # handed to the main thread
            errors.append(e)
            refused.release()

    threads = [threading.Thread(target=owner)] + [threading.Thread(target=waiter, args=(n,)) for n in range(waiters)]
    for t in threads:
        t.start()
    for _ in range(waiters):
        assert refused.acquire(timeout=JOIN_TIMEOUT)
    commit.set()
    join_all(threads)
    assert errors == []
    assert sorted(row["id"] for row in db.collection("people").all()) == \
        list(range(1, 11)) + [100 * (n + 1) for n in range(waiters)]


# ---------------------------------------------------------------------------------------------
# Interpreter shutdown

EXIT_SCRIPT = """
import json, sys, threading, time
import tarnwick
db = tarnwick.Database.open(sys.argv[1])
db.register_collection("t", json.dumps([{"path": ["id"], "type": "int64"}]), "id")
done = [0]
def commit(base):
    for n in range(5000):
        db.insert("t", {"id": base + n})
        if n % 50 == 49:
            db.checkpoint()
        done[0] += 1
for base in (0, 10**9):
    threading.Thread(target=commit, args=(base,), daemon=True).start()
while done[0] < 20:
    time.sleep(0.001)
print("exiting", flush=True)
"""


def test_the_interpreter_exits_cleanly_while_daemon_threads_commit(tmp_path):
    for attempt in range(3):
        done = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, str(tmp_path / f"exit{attempt}.tarnwick")],
                              capture_output=True, text=True, timeout=JOIN_TIMEOUT)
        assert (done.returncode, done.stdout, done.stderr) == (0, "exiting\n", "")
