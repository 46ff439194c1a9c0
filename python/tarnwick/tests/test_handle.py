"""The handle state shared by a database's Python objects: the transaction gate, the handle lock
seen from several Python threads, the begin and finish protocols and the recovery option.

These tests go through the handle functions of the test-only module `_tarnwick_testing`
(`_handle_*`), which run each operation the way the database methods do.
"""

import faulthandler
import os
import threading

import _tarnwick_testing as hooks
import pytest
from conftest import run_in_thread

import tarnwick

BLOCKED = ("operation blocked: a transaction is open on this database handle; "
           "finish or roll back the transaction first")
FIELDS = '[{"path": ["id"], "type": "int64"}, {"path": ["name"], "type": {"optional": "string"}}]'


@pytest.fixture(autouse=True)
def watchdog():
    # A deadlock between the interpreter lock and a handle lock would hang the run: end it instead.
    faulthandler.dump_traceback_later(60, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture
def handle():
    h = hooks._handle_open_memory()
    hooks._handle_register(h, "people", FIELDS, "id")
    return h


def person(pk):
    return {"id": pk, "name": None}


def get(h, pk):
    return hooks._handle_get(h, "people", pk)


def insert(h, pk):
    hooks._handle_insert(h, "people", {"id": pk})


# ---------------------------------------------------------------------------------------------
# The gate


def test_every_thread_is_admitted_while_no_transaction_is_open(handle):
    run_in_thread(insert, handle, 1)
    insert(handle, 2)
    assert run_in_thread(get, handle, 2) == person(2)
    assert get(handle, 1) == person(1)


def test_a_transaction_of_one_thread_blocks_reads_writes_and_begins_of_another(handle):
    txn = hooks._handle_transaction(handle)
    hooks._handle_enter(txn)
    insert(handle, 1)

    for operation in (lambda: get(handle, 1), lambda: insert(handle, 2),
                      lambda: hooks._handle_enter(hooks._handle_transaction(handle)),
                      lambda: hooks._handle_resolve(handle, "people")):
        with pytest.raises(RuntimeError) as info:
            run_in_thread(operation)
        assert info.value.args == (BLOCKED,)

    # The owner goes on; a second begin on its own thread is nested and refused by the engine.
    assert get(handle, 1) == person(1)
    with pytest.raises(tarnwick.TarnwickTransactionError) as info:
        hooks._handle_enter(hooks._handle_transaction(handle))
    assert info.value.details == {"variant": "nested_transaction"}
    assert hooks._handle_open_transactions(handle) == 1
    with pytest.raises(RuntimeError, match="operation blocked"):
        run_in_thread(get, handle, 1)

    hooks._handle_exit(txn, False)
    assert run_in_thread(get, handle, 1) == person(1)


def test_an_operation_admitted_before_another_threads_begin_stays_out_of_it(handle):
    txn = hooks._handle_transaction(handle)
    entered, finish = threading.Event(), threading.Event()

    def owner():
        hooks._handle_enter(txn)
        entered.set()
        finish.wait()
        hooks._handle_exit(txn, True)

    thread = threading.Thread(target=owner)

    def begin_elsewhere():
        # Runs after the insert has passed the gate and before it takes the lock.
        thread.start()
        entered.wait()

    with pytest.raises(RuntimeError) as info:
        hooks._handle_insert_racing(handle, "people", {"id": 9}, begin_elsewhere)
    assert info.value.args == (BLOCKED,)
    finish.set()
    thread.join()
    assert get(handle, 9) is None
    assert hooks._handle_open_transactions(handle) == 0


def test_a_second_exit_rolls_back_nothing_and_has_nothing_to_commit(handle):
    txn = hooks._handle_transaction(handle)
    hooks._handle_enter(txn)
    insert(handle, 1)
    hooks._handle_exit(txn, False)
    hooks._handle_exit(txn, True)
    with pytest.raises(tarnwick.TarnwickTransactionError) as info:
        hooks._handle_exit(txn, False)
    assert info.value.args == ("transaction error: no active transaction",)
    assert hooks._handle_open_transactions(handle) == 0
    assert get(handle, 1) == person(1)


def test_a_finished_transaction_object_can_be_entered_again(handle):
    txn = hooks._handle_transaction(handle)
    hooks._handle_enter(txn)
    first = hooks._handle_transaction_id(txn)
    hooks._handle_exit(txn, True)
    assert hooks._handle_transaction_id(txn) is None
    hooks._handle_enter(txn)
    assert hooks._handle_transaction_id(txn) > first
    hooks._handle_exit(txn, True)


def test_transaction_ids_of_two_databases_come_from_one_counter(handle):
    other = hooks._handle_open_memory()
    a = hooks._handle_transaction(handle)
    b = hooks._handle_transaction(other)
    hooks._handle_enter(a)
    hooks._handle_enter(b)
    assert hooks._handle_transaction_id(b) == hooks._handle_transaction_id(a) + 1
    hooks._handle_exit(a, True)
    hooks._handle_exit(b, True)


# ---------------------------------------------------------------------------------------------
# Abandoned transactions


def test_a_transaction_dropped_without_its_exit_is_rolled_back_by_the_next_writer(handle):
    txn = hooks._handle_transaction(handle)
    hooks._handle_enter(txn)
    insert(handle, 1)
    del txn
    assert hooks._handle_open_transactions(handle) == 1
    # Nobody owns the handle any more: another thread is let in, and its write is not swallowed
    # by the dead transaction.
    run_in_thread(insert, handle, 2)
    assert hooks._handle_open_transactions(handle) == 0
    assert get(handle, 1) is None
    assert get(handle, 2) == person(2)
    again = hooks._handle_transaction(handle)
    hooks._handle_enter(again)
    hooks._handle_exit(again, True)


def test_a_read_after_an_abandoned_transaction_sees_the_committed_state(handle):
    insert(handle, 1)
    txn = hooks._handle_transaction(handle)
    hooks._handle_enter(txn)
    hooks._handle_insert(handle, "people", {"id": 1, "name": "staged"})
    del txn
    assert get(handle, 1) == person(1)
    assert hooks._handle_open_transactions(handle) == 0


# ---------------------------------------------------------------------------------------------
# The interpreter lock while waiting for the handle lock


def test_a_thread_waiting_for_the_handle_lock_lets_other_python_threads_run(handle):
    held_r, held_w = os.pipe()
    release_r, release_w = os.pipe()
    try:
        holder = threading.Thread(target=hooks._handle_hold_lock, args=(handle, held_w, release_r))
        holder.start()
        os.read(held_r, 1)  # the lock is held, without the interpreter lock
        before = hooks._handle_contended(handle)
        waiter = threading.Thread(target=insert, args=(handle, 4))
        waiter.start()
        while hooks._handle_contended(handle) == before:
            threading.Event().wait(0.001)
        # The waiter is blocked on the handle lock. Were it holding the interpreter lock, this
        # thread could not run on to release the holder, and the watchdog would end the run.
        assert waiter.is_alive()
        os.write(release_w, b"x")
        holder.join()
        waiter.join()
    finally:
        for fd in (held_r, held_w, release_r, release_w):
            os.close(fd)
    assert get(handle, 4) == person(4)


def test_many_threads_writing_and_reading_at_once_all_get_through(handle):
    def work(base):
        for i in range(50):
            insert(handle, base + i)
            assert get(handle, base + i) == person(base + i)

    threads = [threading.Thread(target=work, args=(1000 * n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(get(handle, 1000 * n + 49) == person(1000 * n + 49) for n in range(4))


# ---------------------------------------------------------------------------------------------
# Lookups, dispatchers and the recovery option


def test_a_collection_is_found_by_its_name_with_blanks_around_it(handle):
    assert hooks._handle_resolve(handle, "  people \t") == (1, "people")
    with pytest.raises(tarnwick.TarnwickSchemaError) as info:
        hooks._handle_resolve(handle, " nobody ")
    assert info.value.code == "schema"
    assert info.value.details["variant"] == "unknown_collection_name"


def test_an_in_memory_handle_refuses_compaction_and_exports_a_complete_database(handle, tmp_path):
    assert hooks._handle_path(handle) == ":memory:"
    with pytest.raises(ValueError) as info:
        hooks._handle_compact(handle)
    assert info.value.args == ("compact_in_place is only supported for file-backed databases",)
    with pytest.raises(ValueError) as info:
        hooks._handle_compact_to(handle, str(tmp_path / "c.db"))
    assert info.value.args == ("compact_to is only supported for file-backed databases",)

    insert(handle, 3)
    dest = tmp_path / "snapshot.tarnwick"
    hooks._handle_export_snapshot(handle, str(dest))
    copy = hooks._handle_open_file(str(dest))
    assert hooks._handle_path(copy) == str(dest)
    assert get(copy, 3) == person(3)


def test_an_export_into_a_missing_directory_raises_oserror(handle, tmp_path):
    with pytest.raises(OSError):
        hooks._handle_export_snapshot(handle, str(tmp_path / "missing" / "x.db"))


@pytest.mark.parametrize("read_only, recovery, mode", [
    (True, None, "strict"),
    (False, None, "auto_truncate"),
    (True, "auto_truncate", "auto_truncate"),
    (False, "strict", "strict"),
])
def test_recovery_option_words(read_only, recovery, mode):
    assert hooks._parse_recovery_mode(read_only, recovery) == mode


@pytest.mark.parametrize("recovery, shown", [
    ("STRICT", '"STRICT"'),
    ("auto-truncate", '"auto-truncate"'),
    ("", '""'),
    ('say "hi"\\\n', '"say \\"hi\\"\\\\\\n"'),
])
def test_unknown_recovery_option_words_are_refused(recovery, shown):
    with pytest.raises(ValueError) as info:
        hooks._parse_recovery_mode(False, recovery)
    assert info.value.args == (f"recovery must be 'strict' or 'auto_truncate', got {shown}",)


def test_a_file_open_refuses_an_unknown_recovery_option_before_touching_the_file(tmp_path):
    path = tmp_path / "never.tarnwick"
    with pytest.raises(ValueError, match="recovery must be"):
        hooks._handle_open_file(str(path), recovery="Strict")
    assert not path.exists()
