"""The async runtime and the asyncio bridge under the asynchronous classes: job numbers, crashes,
native routines that await asyncio futures, delivery to cancelled futures and closed loops, the
bridge's internal module, and many tasks and threads at once."""

import asyncio
import importlib.machinery
import importlib.util
import re
import signal
import subprocess
import sys
import threading
import time

import _tarnwick_testing as hooks
import pytest

import tarnwick

JOIN_ERROR = re.compile(r'^hand_to_blocking_pool join error: task (\d+) panicked( with message "(.*)")?$')


def run(coro):
    return asyncio.run(coro)


async def memory_db_with_people():
    db = await tarnwick.AsyncDatabase.open_in_memory()
    await db.register_collection("people", '[{"path": ["id"], "type": "int64"}, '
                                           '{"path": ["name"], "type": "string"}]', "id")
    return db


def bridge_module(shared_object=tarnwick.__file__):
    """The bridge's internal module, loaded through its own entry point of the shared object."""
    loader = importlib.machinery.ExtensionFileLoader("_tarnwick_bridge", shared_object)
    spec = importlib.util.spec_from_loader("_tarnwick_bridge", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


# ---------------------------------------------------------------------------------------------
# Crashes


@pytest.mark.parametrize("message, text", [("boom", "boom"), ('say "hi"\n', 'say \\"hi\\"\\n'), (None, None)])
def test_a_crashing_job_fails_its_future_with_the_join_error(message, text):
    async def body():
        with pytest.raises(RuntimeError) as info:
            await hooks._async_crashing_job(message)
        return info.value

    error = run(body())
    assert type(error) is RuntimeError
    m = JOIN_ERROR.match(error.args[0])
    assert m, error.args[0]
    assert int(m.group(1)) > 0
    assert m.group(3) == text


def test_later_jobs_still_run_after_crashes_and_numbers_only_grow():
    async def body():
        db = await memory_db_with_people()
        numbers = []
        for _ in range(3):
            with pytest.raises(RuntimeError) as info:
                await hooks._async_crashing_job("x")
            numbers.append(int(JOIN_ERROR.match(info.value.args[0]).group(1)))
            await db.insert("people", {"id": len(numbers), "name": "n"})
        return numbers, await db.collection("people").all()

    numbers, rows = run(body())
    assert numbers == sorted(set(numbers))
    assert [r["id"] for r in rows] == [1, 2, 3]


def test_a_crash_inside_the_write_lock_poisons_the_handle_and_nothing_else():
    async def body():
        db = await memory_db_with_people()
        other = await memory_db_with_people()
        with pytest.raises(RuntimeError) as info:
            await hooks._async_crash_under_write_lock(db)
        assert JOIN_ERROR.match(info.value.args[0]).group(3) == "failed inside the lock"
        for op in (lambda: db.path(), lambda: db.checkpoint()):
            with pytest.raises(RuntimeError) as poisoned:
                await op()
            assert poisoned.value.args == ("database lock poisoned: poisoned lock: another task failed inside",)
        await other.insert("people", {"id": 1, "name": "a"})
        return await other.get("people", 1)

    assert run(body()) == {"id": 1, "name": "a"}


def test_a_crashing_native_routine_fails_with_the_bridge_crash_type():
    async def body():
        with pytest.raises(RuntimeError) as info:
            await hooks._async_native_crash()
        return info.value

    error = run(body())
    assert type(error).__name__ == "NativeTaskCrash"
    assert type(error).__module__ == "_tarnwick_bridge"
    assert re.fullmatch(r'task \d+ panicked with message "native routine failed"', error.args[0])
    # The test module runs the routine on its own copy of the bridge, whose crash type it raises.
    assert type(error) is bridge_module(hooks.__file__).NativeTaskCrash


def test_the_bridge_module_stays_out_of_the_package():
    assert "_tarnwick_bridge" not in sys.modules
    assert "_tarnwick_bridge" not in tarnwick.__all__
    module = bridge_module()
    assert module.__name__ == "_tarnwick_bridge"
    assert not any(getattr(tarnwick, name) in (module, module.NativeTaskCrash) for name in dir(tarnwick))
    assert issubclass(module.NativeTaskCrash, RuntimeError)


def test_the_bridge_module_refuses_a_sub_interpreter():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interp = interpreters.create()
    script = (
        "import importlib.machinery, importlib.util\n"
        f"loader = importlib.machinery.ExtensionFileLoader('_tarnwick_bridge', {tarnwick.__file__!r})\n"
        "spec = importlib.util.spec_from_loader('_tarnwick_bridge', loader)\n"
        "loader.exec_module(importlib.util.module_from_spec(spec))\n"
    )
    try:
        with pytest.raises(interpreters.RunFailedError, match="ImportError.*sub-interpreter"):
            interpreters.run_string(interp, script)
    finally:
        interpreters.destroy(interp)


# ---------------------------------------------------------------------------------------------
# Native routines awaiting asyncio futures


def test_a_native_routine_awaits_an_asyncio_future_of_its_loop():
    async def body():
        loop = asyncio.get_running_loop()
        ready = loop.create_future()
        loop.call_later(0.01, ready.set_result, {"x": 1})
        done = loop.create_future()
        done.set_result(7)
        failing = loop.create_future()
        loop.call_soon(failing.set_exception, KeyError("k"))
        results = [await hooks._async_await(ready), await hooks._async_await(done)]
        with pytest.raises(KeyError):
            await hooks._async_await(failing)
        cancelled = loop.create_future()
        loop.call_soon(cancelled.cancel)
        with pytest.raises(asyncio.CancelledError):
            await hooks._async_await(cancelled)
        return results

    assert run(body()) == [{"x": 1}, 7]


# ---------------------------------------------------------------------------------------------
# Delivery


def test_no_running_loop_raises_the_loop_lookup_error_and_runs_nothing():
    with pytest.raises(RuntimeError, match="no running event loop"):
        hooks._async_crashing_job("never")
    with pytest.raises(RuntimeError, match="no running event loop"):
        tarnwick.AsyncDatabase.open_in_memory()


def spy_on_hand_over(loop):
    """Records every completer the bridge hands to `loop`; the event is set at the first."""
    handed = []
    event = threading.Event()
    original = loop.call_soon_threadsafe

    def spy(*args, **kwargs):
        handle = original(*args, **kwargs)
        handed.append(args)
        event.set()
        return handle

    loop.call_soon_threadsafe = spy
    return handed, event


@pytest.mark.parametrize("failing", [False, True])
def test_a_future_cancelled_after_its_job_ended_stays_cancelled(failing):
    async def body():
        db = await memory_db_with_people()
        loop = asyncio.get_running_loop()
        reported = []
        loop.set_exception_handler(lambda _loop, context: reported.append(context))
        handed, event = spy_on_hand_over(loop)
        fut = db.insert("missing" if failing else "people", {"id": 1, "name": "a"}) if not failing else \
            db.rebuild_indexes("missing")
        # The loop thread waits here without running anything: the job ends and its outcome is
        # handed over, but the completer cannot run before the cancel.
        assert event.wait(30)
        _completer, target, method, value = handed[0]
        assert target is fut
        assert method.__name__ == ("set_exception" if failing else "set_result")
        assert isinstance(value, tarnwick.TarnwickSchemaError) if failing else value == ()
        assert fut.cancel()
        for _ in range(5):
            await asyncio.sleep(0)
        return fut, reported, await db.get("people", 1)

    fut, reported, row = run(body())
    assert fut.cancelled()
    assert reported == []
    assert row == (None if failing else {"id": 1, "name": "a"})


def test_an_outcome_for_a_closed_loop_is_printed_and_the_future_stays_pending(capfd):
    import os

    read_end, write_end = os.pipe()
    loop = asyncio.new_event_loop()
    try:
        async def start():
            return hooks._async_crashing_job("after close", read_end)

        fut = loop.run_until_complete(start())
        loop.close()
        capfd.readouterr()
        os.write(write_end, b"x")
        err = ""
        for _ in range(1000):
            err += capfd.readouterr().err
            if "Event loop is closed" in err:
                break
            threading.Event().wait(0.01)
        assert "RuntimeError: Event loop is closed" in err
        assert not fut.done()
    finally:
        os.close(read_end)
        os.close(write_end)


# ---------------------------------------------------------------------------------------------
# Many at once


def test_many_tasks_and_threads_on_one_database_finish_without_deadlock():
    tasks_per_loop = 40
    threads = 4

    async def writer(db, base):
        coll = db.collection("people")
        for i in range(tasks_per_loop):
            pk = base + i
            await db.insert("people", {"id": pk, "name": f"n{pk}"})
            assert await db.get("people", pk) == {"id": pk, "name": f"n{pk}"}
            assert await coll.where("id", pk).all() == [{"id": pk, "name": f"n{pk}"}]

    async def loop_body(db, base):
        await asyncio.wait_for(asyncio.gather(*(writer(db, base + k * 1000) for k in range(5))), timeout=60)

    async def open_db():
        return await memory_db_with_people()

    db = run(open_db())
    errors = []

    def thread_body(n):
        try:
            asyncio.run(loop_body(db, n * 100000))
        except BaseException as e:  # reported on the main thread
            errors.append(e)

    workers = [threading.Thread(target=thread_body, args=(n,)) for n in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(90)
    assert not any(w.is_alive() for w in workers)
    assert errors == []

    async def count():
        return len(await db.collection("people").all())

    assert run(count()) == threads * 5 * tasks_per_loop


PEOPLE = '[{"path": ["id"], "type": "int64"}, {"path": ["email"], "type": "string"}]'
BY_EMAIL = '[{"name": "by_email", "path": ["email"], "kind": "unique"}]'


def test_gathered_durable_inserts_each_land_and_one_refused_fails_alone(tmp_path):
    # Writes waiting at once share commit points; each is still a commit of its own.
    path = str(tmp_path / "g.tarnwick")

    async def body():
        db = await tarnwick.AsyncDatabase.open(path)
        await db.register_collection("people", PEOPLE, "id", BY_EMAIL)
        rows = [{"id": i, "email": f"u{i}@x"} for i in range(300)]
        # Row 1000 takes row 7's email: the unique index refuses it, and it alone.
        clash = {"id": 1000, "email": "u7@x"}
        outcomes = await asyncio.gather(*(db.insert("people", r) for r in rows[:150]), db.insert("people", clash),
                                        *(db.insert("people", r) for r in rows[150:]), db.delete("people", 3),
                                        return_exceptions=True)
        refused = [o for o in outcomes if isinstance(o, BaseException)]
        assert len(refused) == 1 and isinstance(refused[0], ValueError), refused
        return sorted(r["id"] for r in await db.collection("people").all())

    expected = [i for i in range(300) if i != 3]
    # The delete may run before or after the insert of row 3.
    assert run(body()) in (expected, list(range(300)))
    for recovery in ("strict", "auto_truncate"):
        again = tarnwick.Database.open(path, read_only=True, recovery=recovery)
        assert sorted(r["id"] for r in again.collection("people").all()) in (expected, list(range(300)))
        del again


KILLED_WRITER = r'''
import asyncio, sys, tarnwick

async def main(path):
    db = await tarnwick.AsyncDatabase.open(path)
    await db.register_collection("c", '[{"path": ["id"], "type": "int64"}]', "id")
    print("ready", flush=True)

    async def one(i):
        await db.insert("c", {"id": i})
        sys.stdout.write(f"{i}\n")
        sys.stdout.flush()

    for batch in range(100000):
        await asyncio.gather(*(one(batch * 40 + k) for k in range(40)))

asyncio.run(main(sys.argv[1]))
'''


@pytest.mark.parametrize("delay", [0.05, 0.3, 0.8])
def test_a_killed_writer_of_gathered_inserts_keeps_every_acknowledged_one(tmp_path, delay):
    path = str(tmp_path / "k.tarnwick")
    child = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, path], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(delay)
    finally:
        child.send_signal(signal.SIGKILL)
        out, _ = child.communicate(timeout=60)
    acknowledged = {int(line) for line in out.splitlines() if line.strip().isdigit()}
    db = tarnwick.Database.open(path)  # auto_truncate: cuts a write the kill left unfinished
    present = {r["id"] for r in db.collection("c").all()}
    assert acknowledged <= present
    assert all(0 <= i < 40 * 100000 for i in present)  # nothing that was never issued
    del db
    strict = tarnwick.Database.open(path, read_only=True, recovery="strict")
    assert {r["id"] for r in strict.collection("c").all()} == present


# ---------------------------------------------------------------------------------------------
# Interpreter shutdown

SHUTDOWN_SCRIPT = r'''
import asyncio, os, sys, tarnwick
import _tarnwick_testing as hooks

async def main():
    db = await tarnwick.AsyncDatabase.open_in_memory()
    await db.register_collection("c", '[{"path": ["id"], "type": "int64"}]', "id")
    for i in range(300):
        db.insert("c", {"id": i})           # never awaited: still running when the loop closes
    read_end, write_end = os.pipe()
    hooks._async_crashing_job("late", read_end)   # ends only once the interpreter is exiting
    import atexit
    atexit.register(os.write, write_end, b"x")      # runs before the runtime's own exit hook

asyncio.run(main())
print("main done", flush=True)
'''


def test_jobs_still_running_at_interpreter_exit_leave_python_alone():
    import subprocess

    done = subprocess.run([sys.executable, "-c", SHUTDOWN_SCRIPT], capture_output=True, text=True, timeout=120,
                          check=False)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "main done\n"
    assert "Fatal" not in done.stderr and "Segmentation" not in done.stderr
