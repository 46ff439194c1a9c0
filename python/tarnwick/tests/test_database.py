"""Database and Transaction over both store kinds: opens, catalog operations, row operations,
maintenance and transactions."""

import asyncio
import json
import math
import os
import pathlib
import threading

import pytest

import tarnwick
from tarnwick import dbapi
from conftest import PEOPLE_FIELDS, Opened, person, run_in_thread, stored

Database = tarnwick.Database
AsyncDatabase = tarnwick.AsyncDatabase
BLOCKED = ("operation blocked: a transaction is open on this database handle; "
           "finish or roll back the transaction first")
ID_ONLY = json.dumps([{"path": ["id"], "type": "int64"}])


# ---------------------------------------------------------------------------------------------
# Opens


def test_a_file_database_reports_its_path_and_a_clean_recovery(tmp_path):
    path = str(tmp_path / "a.tarnwick")
    db = Database.open(path)
    assert db.path() == path
    assert db.recovery_info == {"truncated_bytes": 0, "truncate_reason": None}
    assert list(db.recovery_info) == ["truncated_bytes", "truncate_reason"]


@pytest.mark.parametrize("make", [Database.open_in_memory,
                                  lambda: Database.open_snapshot_bytes(Database.open_in_memory().snapshot_bytes())])
def test_in_memory_databases_report_the_memory_path_and_no_recovery(make):
    db = make()
    assert db.path() == ":memory:"
    assert db.recovery_info == {"truncated_bytes": 0, "truncate_reason": None}


@pytest.mark.parametrize("recovery", ["Strict", "auto-truncate", ""])
def test_an_unknown_recovery_option_is_refused_before_any_file_is_touched(tmp_path, recovery):
    path = tmp_path / "a.tarnwick"
    with pytest.raises(ValueError) as e:
        Database.open(str(path), recovery=recovery)
    assert str(e.value) == f"recovery must be 'strict' or 'auto_truncate', got \"{recovery}\""
    assert not path.exists()


@pytest.mark.parametrize("recovery", ["strict", "auto_truncate", None])
def test_both_recovery_options_open_a_clean_file(tmp_path, recovery):
    Database.open(str(tmp_path / "a.tarnwick"), recovery=recovery).register_collection("c", ID_ONLY, "id")
    assert Database.open(str(tmp_path / "a.tarnwick"), recovery=recovery).collection_names() == ["c"]


def test_a_torn_tail_is_cut_by_auto_truncate_and_refused_by_strict(tmp_path):
    path = tmp_path / "a.tarnwick"
    Database.open(str(path)).register_collection("c", ID_ONLY, "id")
    with open(path, "ab") as f:
        f.write(b"KSG0 torn")
    with pytest.raises(tarnwick.TarnwickFormatError):
        Database.open(str(path), read_only=True)  # read-only means strict unless told otherwise
    torn = path.read_bytes()
    with pytest.raises(OSError, match=r"^Permission denied \(os error 13\)$"):
        Database.open(str(path), read_only=True, recovery="auto_truncate")  # a cut needs write access
    assert path.read_bytes() == torn
    db = Database.open(str(path))
    assert db.recovery_info["truncated_bytes"] == 9
    assert isinstance(db.recovery_info["truncate_reason"], str)
    assert db.collection_names() == ["c"]


def test_a_second_writer_of_one_path_is_refused_and_a_reader_attaches_to_the_first(tmp_path):
    opened = Opened("file", tmp_path)
    opened.db.register_collection("people", json.dumps(PEOPLE_FIELDS), "id")
    opened.db.insert("people", person(1))
    with pytest.raises(OSError):
        Database.open(opened.path)
    reader = Database.open(opened.path, read_only=True)
    assert reader.recovery_info == {"truncated_bytes": 0, "truncate_reason": None}
    assert reader.get("people", 1) == stored(1)
    opened.db.insert("people", person(2))
    assert reader.get("people", 2) == stored(2)  # the writer's published state, not a copy
    with pytest.raises(OSError, match="database opened read-only"):
        reader.insert("people", person(3))


def test_open_snapshot_gives_an_in_memory_copy_that_never_writes_back(tmp_path):
    path = tmp_path / "a.tarnwick"
    db = Database.open(str(path))
    db.register_collection("c", ID_ONLY, "id")
    db.insert("c", {"id": 1})
    del db
    before = path.read_bytes()
    snap = Database.open_snapshot(str(path))
    assert snap.path() == ":memory:"
    snap.insert("c", {"id": 2})
    assert snap.get("c", 2) == {"id": 2}
    assert path.read_bytes() == before


@pytest.mark.parametrize("data, error", [
    (bytearray(b"x"), TypeError), (memoryview(b"x"), TypeError), ("x", TypeError),
    (b"not a database", tarnwick.TarnwickFormatError),
])
def test_open_snapshot_bytes_takes_only_bytes_of_a_valid_image(data, error):
    with pytest.raises(error) as e:
        Database.open_snapshot_bytes(data)
    if error is TypeError:
        assert str(e.value).startswith("argument 'data': ")


@pytest.mark.parametrize("data", [b"KDB0" + bytes(6), bytes(10)])
def test_bytes_that_are_no_prefix_of_a_new_image_are_refused_and_never_recreated(tmp_path, data):
    with pytest.raises(tarnwick.TarnwickFormatError) as e:
        Database.open_snapshot_bytes(data)
    assert [e.value.details[k] for k in ("variant", "got", "expected")] == ["truncated_header", "10", "32"]
    path = tmp_path / "short.tarnwick"
    path.write_bytes(data)
    with pytest.raises(tarnwick.TarnwickFormatError):
        Database.open(str(path))
    assert path.read_bytes() == data


def test_open_snapshot_of_a_missing_file_raises_oserror(tmp_path):
    with pytest.raises(OSError) as e:
        Database.open_snapshot(str(tmp_path / "missing"))
    assert e.value.args == ("No such file or directory (os error 2)",)


@pytest.mark.parametrize("call, message", [
    (lambda: Database.open(pathlib.Path("x")), "argument 'path': 'PosixPath' object is not an instance of 'str'"),
    (lambda: Database.open("x", read_only=1), "argument 'read_only': 'int' object is not an instance of 'bool'"),
    (lambda: Database.open("x", True), "Database.open() takes 1 positional arguments but 2 were given"),
    (lambda: Database.open(), "Database.open() missing 1 required positional argument: 'path'"),
    (lambda: Database.open_in_memory(1), "Database.open_in_memory() takes 0 positional arguments but 1 was given"),
])
def test_open_arguments_are_checked_with_the_interpreters_wording(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_every_method_carries_its_text_signature():
    assert Database.open.__text_signature__ == "(path, *, read_only=False, recovery=None)"
    assert Database.register_collection.__text_signature__ == \
        "($self, name, fields_json, primary_field, indexes_json=None)"
    assert Database.register_schema_version.__text_signature__ == \
        "($self, collection_name, fields_json, indexes_json=None, force=False)"
    assert tarnwick.Transaction.__exit__.__text_signature__ == \
        "($self, exc_type=None, _exc_value=None, _traceback=None)"
    names = [n for n in vars(Database) if not n.startswith("__")]
    assert names == [
        "open", "path", "register_collection", "collection_names", "collection", "insert", "delete",
        "register_schema_version", "plan_schema_version", "backfill_top_level_field", "backfill_field_at_path",
        "rebuild_indexes", "get", "open_in_memory", "open_snapshot_bytes", "open_snapshot", "snapshot_bytes",
        "export_snapshot", "restore_snapshot", "compact_to", "compact", "checkpoint", "transaction",
        "recovery_info",
    ]


def test_recovery_info_is_read_only(db):
    with pytest.raises(AttributeError):
        db.recovery_info = {}


# ---------------------------------------------------------------------------------------------
# Catalog


def test_register_collection_returns_the_id_and_version_one(db):
    assert db.register_collection("second", ID_ONLY, "id") == (2, 1)
    assert db.collection_names() == ["people", "second"]


def test_indexes_json_of_blanks_registers_no_index(db):
    db.register_collection("plain", json.dumps([{"path": ["id"], "type": "int64"},
                                                {"path": ["email"], "type": "string"}]), "id", "  \n ")
    assert "CollectionScan" in db.collection("plain").where("email", "a").explain()


def test_collection_names_are_sorted_by_their_bytes(db):
    for name in ["b", "B", "é", "a"]:
        db.register_collection(name, ID_ONLY, "id")
    assert db.collection_names() == ["B", "a", "b", "people", "é"]


@pytest.mark.parametrize("fields, indexes, message", [
    ("{}", None, "fields_json must be a JSON array"),
    ('[{"path": ["id"], "type": "Int64"}]', None, "unknown primitive type Int64"),
    (ID_ONLY, '[{"name": "x", "path": ["nope"], "kind": "unique"}]',
     "index x path does not match any field in fields_json"),
    (ID_ONLY, "{}", "indexes_json must be a JSON array"),
])
def test_schema_json_faults_raise_valueerror_with_the_parsers_message(db, fields, indexes, message):
    with pytest.raises(ValueError) as e:
        db.register_collection("bad", fields, "id", indexes)
    assert str(e.value) == message
    with pytest.raises(ValueError) as e:
        db.register_schema_version("people", fields, indexes)
    assert str(e.value) == message
    with pytest.raises(ValueError) as e:
        db.plan_schema_version("people", fields, indexes)
    assert str(e.value) == message
    assert db.collection_names() == ["people"]


def test_a_taken_name_is_the_engines_schema_error(db):
    with pytest.raises(tarnwick.TarnwickSchemaError) as e:
        db.register_collection("people", ID_ONLY, "id")
    assert e.value.details["variant"] == "duplicate_collection_name"


def test_a_safe_plan_has_no_reason_and_the_others_have_one_in_the_middle(db):
    safe = db.plan_schema_version("people", json.dumps(PEOPLE_FIELDS + [
        {"path": ["nick"], "type": {"optional": "string"}}]))
    assert safe == {"change": "safe", "steps": []}
    assert list(safe) == ["change", "steps"]

    needs = db.plan_schema_version("people", json.dumps(PEOPLE_FIELDS + [{"path": ["rank"], "type": "int64"}]))
    assert list(needs) == ["change", "reason", "steps"]
    assert needs["change"] == "needs_migration"
    assert needs["steps"] == ["backfill_top_level_field:rank"]

    nested = db.plan_schema_version("people", json.dumps(PEOPLE_FIELDS + [{"path": ["x", "y"], "type": "int64"}]))
    assert nested["steps"] == ["backfill_field_at_path:x.y"]

    unique = db.plan_schema_version("people", json.dumps(PEOPLE_FIELDS),
                                    json.dumps([{"name": "by_name", "path": ["name"], "kind": "unique"}]))
    assert unique["steps"] == ["rebuild_indexes"]

    breaking = db.plan_schema_version("people", json.dumps(PEOPLE_FIELDS[:2]))
    assert list(breaking) == ["change", "reason", "steps"]
    assert breaking["change"] == "breaking"


def test_get_reads_by_the_current_schema_after_earlier_gets_of_the_same_name(db):
    db.insert("people", person(1))
    db.register_collection("ids", ID_ONLY, "id")
    db.insert("ids", {"id": 5})
    for _ in range(2):  # alternating names, then the same name again
        assert db.get("people", 1) == stored(1)
        assert db.get("ids", 5) == {"id": 5}
        assert db.get("ids", 6) is None
    with pytest.raises(tarnwick.TarnwickSchemaError):
        db.get("nobody", 1)
    with_rank = json.dumps(PEOPLE_FIELDS + [{"path": ["rank"], "type": "int64"}])
    assert db.register_schema_version("people", with_rank, force=True) == 2
    db.backfill_top_level_field("people", "rank", 7)
    assert db.get("people", 1) == stored(1, rank=7)
    with db.transaction():
        db.insert("people", person(2, rank=8))
        assert db.get("people", 2) == stored(2, rank=8)
    assert db.get("people", 2) == stored(2, rank=8)


def test_insert_converts_by_the_current_schema_after_earlier_inserts_of_the_same_name(db):
    db.insert("people", person(1))
    db.register_collection("ids", ID_ONLY, "id")
    for i in range(2):  # alternating names, then the same name again
        db.insert("ids", {"id": i})
        db.insert("people", person(10 + i))
    with_nick = json.dumps(PEOPLE_FIELDS + [{"path": ["nick"], "type": {"optional": "string"}}])
    assert db.register_schema_version("people", with_nick) == 2
    db.insert("people", person(2, nick="n"))  # a field only the new version knows
    assert db.get("people", 2)["nick"] == "n"
    with_rank = json.dumps(PEOPLE_FIELDS + [{"path": ["nick"], "type": {"optional": "string"}},
                                            {"path": ["rank"], "type": "int64"}])
    assert db.register_schema_version("people", with_rank, force=True) == 3
    with pytest.raises(tarnwick.TarnwickValidationError, match="at rank: missing field"):
        db.insert("people", person(3))  # the older version would have taken it
    with pytest.raises(ValueError, match="unknown field shoe"):
        db.insert("people", person(3, rank=1, shoe=4))
    db.insert("people", person(3, rank=1))
    assert db.get("people", 3) == stored(3, nick=None, rank=1)
    with pytest.raises(tarnwick.TarnwickSchemaError):
        db.insert("nobody", {"id": 1})


class OwnKey(str):
    """A key of a field's text that is equal only to itself and hashes apart from the plain str."""

    def __eq__(self, other):
        return self is other

    def __hash__(self):
        return 1


def test_insert_matches_each_row_key_by_its_text_whatever_object_carries_it(db):
    db.register_collection("kv", json.dumps([{"path": ["id"], "type": "int64"}, {"path": ["v"], "type": "int64"}]),
                           "id")

    def fresh(text):  # an equal str that is another object
        return "".join(list(text))

    rows = [{"id": 1, "v": 10}, {fresh("id"): 2, fresh("v"): 20}, {OwnKey("v"): 30, OwnKey("id"): 3},
            {"v": 40, "id": 4}, {"id": 5, OwnKey("v"): 0, "v": 50}, {"id": 6, "v": 0, OwnKey("v"): 60}]
    for row in rows:
        db.insert("kv", row)
    assert [db.get("kv", i) for i in range(1, 7)] == [{"id": i, "v": 10 * i} for i in range(1, 7)]
    for key, error, message in [(fresh("w"), ValueError, "unknown field w"), (OwnKey("w"), ValueError, "unknown field w"),
                                (b"v", TypeError, "'bytes' object is not an instance of 'str'")]:
        with pytest.raises(error, match=message):
            db.insert("kv", {"id": 7, key: 1})
    # The same key objects under a version that gives the field another type.
    retyped = json.dumps([{"path": ["id"], "type": "int64"}, {"path": ["v"], "type": "string"}])
    assert db.register_schema_version("kv", retyped, force=True) == 2
    db.insert("kv", {"id": 8, "v": "eight"})
    assert db.get("kv", 8) == {"id": 8, "v": "eight"}
    for row in [{"id": 9, "v": 9}, {"id": 9, OwnKey("v"): 9}]:
        with pytest.raises(TypeError):
            db.insert("kv", row)


def test_a_row_of_more_fields_than_a_conversion_keeps_on_the_stack_is_converted_whole(db):
    fields = [{"path": ["id"], "type": "int64"}] + [{"path": [f"f{i}"], "type": {"optional": "int64"}}
                                                    for i in range(40)]
    db.register_collection("wide", json.dumps(fields), "id")
    row = {"id": 1, **{f"f{i}": i for i in range(0, 40, 2)}}
    db.insert("wide", row)
    assert db.get("wide", 1) == {**row, **{f"f{i}": None for i in range(1, 40, 2)}}
    with pytest.raises(TypeError):
        db.insert("wide", {"id": 2, "f0": 0, "f39": "x"})
    assert db.get("wide", 2) is None


def test_a_schema_version_that_needs_migration_is_refused_unless_forced_then_backfilled(opened):
    db = opened.db
    db.insert("people", person(1))
    with_rank = json.dumps(PEOPLE_FIELDS + [{"path": ["rank"], "type": "int64"}])
    with pytest.raises(tarnwick.TarnwickSchemaError):
        db.register_schema_version("people", with_rank)
    assert db.register_schema_version("people", with_rank, force=True) == 2
    db.backfill_top_level_field("people", "rank", 7)
    assert db.get("people", 1) == stored(1, rank=7)
    del db  # a file reopens only once its writer is gone
    assert opened.reopen().get("people", 1) == stored(1, rank=7)


def test_a_safe_schema_version_is_registered_and_used_for_the_next_rows(db):
    assert db.register_schema_version("people", json.dumps(PEOPLE_FIELDS + [
        {"path": ["nick"], "type": {"optional": "string"}}])) == 2
    db.insert("people", person(1, nick="n"))
    assert db.get("people", 1)["nick"] == "n"


def test_backfill_field_at_path_fills_a_nested_field(db):
    db.register_collection("nested", ID_ONLY, "id")
    db.insert("nested", {"id": 1})
    fields = [{"path": ["id"], "type": "int64"}, {"path": ["a", "b"], "type": "int64"}]
    assert db.register_schema_version("nested", json.dumps(fields), force=True) == 2
    db.backfill_field_at_path("nested", ["a", "b"], 5)
    assert db.get("nested", 1) == {"a": {"b": 5}, "id": 1}
    db.backfill_field_at_path("nested", ("a", "b"), 6)  # any sequence of str; rows that have it stay
    assert db.get("nested", 1) == {"a": {"b": 5}, "id": 1}


@pytest.mark.parametrize("path, error, message", [
    ("a.b", TypeError, "argument 'path': 'str' object is not an instance of 'Sequence'"),
    (5, TypeError, "argument 'path': 'int' object is not an instance of 'Sequence'"),
    (["a", 5], TypeError, "argument 'path': 'int' object is not an instance of 'str'"),
    (["a", "c"], ValueError, 'unknown field path ["a", "c"]'),
    ([], ValueError, "unknown field path []"),
])
def test_backfill_field_at_path_refuses_paths_that_are_no_sequence_or_name_no_field(db, path, error, message):
    with pytest.raises(error) as e:
        db.backfill_field_at_path("people", path, 1)
    assert str(e.value) == message


def test_backfill_top_level_field_refuses_an_unknown_field_and_a_value_of_the_wrong_type(db):
    with pytest.raises(ValueError) as e:
        db.backfill_top_level_field("people", 'no"pe', 1)
    assert str(e.value) == 'unknown field "no\\"pe"'
    with pytest.raises(TypeError):
        db.backfill_top_level_field("people", "age", "old")


def test_rebuild_indexes_keeps_the_index_usable(db):
    db.insert("people", person(1, email="a@x"))
    db.rebuild_indexes("people")
    assert db.collection("people").where("email", "a@x").all() == [stored(1, email="a@x")]
    with pytest.raises(tarnwick.TarnwickSchemaError):
        db.rebuild_indexes("nope")


# ---------------------------------------------------------------------------------------------
# Rows


def test_insert_get_delete_round_trip_and_missing_keys_are_none(db):
    db.insert("people", person(1, email="a@x", address={"city": "Oslo"}, tags=["t"], role="admin"))
    assert db.get("people", 1) == stored(1, email="a@x", address={"city": "Oslo", "zip": None}, tags=["t"],
                                         role="admin")
    assert db.get("people", 2) is None
    assert db.delete("people", 2) is None
    assert db.delete("people", 1) is None
    assert db.get("people", 1) is None


def test_insert_replaces_the_row_of_the_same_key(db):
    db.insert("people", person(1, age=3))
    db.insert("people", person(1, age=4))
    assert db.get("people", 1) == stored(1, age=4)


async def on_async_database(work, call):
    """`call` on an AsyncDatabase over a file beside the folder `work`."""
    return await call(await AsyncDatabase.open(work + "/../async.tarnwick"))


@pytest.mark.parametrize("call", [
    lambda db, d: Database.open(d + "/victim.tarnwick\x00.other"),
    lambda db, d: Database.open(d + "/new\x00.tarnwick"),
    lambda db, d: Database.open(d + "/victim.tarnwick\x00", read_only=True),
    lambda db, d: Database.open_snapshot(d + "/victim.tarnwick\x00"),
    lambda db, d: db.export_snapshot(d + "/new\x00.tarnwick"),
    lambda db, d: db.compact_to(d + "/new\x00.tarnwick"),
    lambda db, d: Database.restore_snapshot(d + "/victim.tarnwick\x00", d + "/new.tarnwick"),
    lambda db, d: Database.restore_snapshot(d + "/victim.tarnwick", d + "/new\x00.tarnwick"),
    lambda db, d: AsyncDatabase.open(d + "/victim.tarnwick\x00.other"),
    lambda db, d: AsyncDatabase.open(d + "/new\x00.tarnwick"),
    lambda db, d: AsyncDatabase.open_snapshot(d + "/victim.tarnwick\x00"),
    lambda db, d: AsyncDatabase.restore_snapshot(d + "/victim.tarnwick\x00", d + "/new.tarnwick"),
    lambda db, d: AsyncDatabase.restore_snapshot(d + "/victim.tarnwick", d + "/new\x00.tarnwick"),
    lambda db, d: on_async_database(d, lambda adb: adb.export_snapshot(d + "/new\x00.tarnwick")),
    lambda db, d: on_async_database(d, lambda adb: adb.compact_to(d + "/new\x00.tarnwick")),
    lambda db, d: dbapi.connect(d + "/victim.tarnwick\x00"),
])
def test_a_path_with_an_embedded_nul_is_refused_before_any_file_is_touched(tmp_path, call):
    work = tmp_path / "work"
    work.mkdir()
    victim = Database.open(str(work / "victim.tarnwick"))
    victim.register_collection("people", json.dumps(PEOPLE_FIELDS), "id")
    victim.export_snapshot(str(tmp_path / "victim.snapshot"))
    victim = None
    before = sorted(os.listdir(work))
    db = Database.open(str(tmp_path / "db.tarnwick"))
    with pytest.raises(ValueError) as e:
        outcome = call(db, str(work))
        if asyncio.iscoroutine(outcome):
            asyncio.run(outcome)
    assert e.value.args == ("embedded null byte",)
    assert sorted(os.listdir(work)) == before


@pytest.mark.parametrize("call, message", [
    (lambda db: db.insert("people", {"id": 1, "s\x00": 1}), "unknown field s\x00"),
    (lambda db: db.insert("people", {"id": 1, "s\x00t": 1}), "unknown field s\x00t"),
    (lambda db: db.backfill_top_level_field("people", "s\x00t", 1), 'unknown field "s\\0t"'),
    (lambda db: db.collection("people").all(fields=["s\x00t"]), 'unknown field path for this collection: ["s\\0t"]'),
    (lambda db: db.get("people", 1, **{"k\x00ey": 1}), "Database.get() got an unexpected keyword argument 'k\x00ey'"),
])
def test_messages_built_from_a_callers_text_carry_it_whole(db, call, message):
    with pytest.raises((ValueError, TypeError)) as e:
        call(db)
    assert e.value.args == (message,)


def test_collection_names_are_trimmed_by_the_engine(db):
    db.insert(" people\t", person(1))
    assert db.get("people ", 1) == stored(1)


@pytest.mark.parametrize("call, error, check", [
    (lambda db: db.insert("people", [1]), TypeError, "argument 'row': 'list' object is not an instance of 'dict'"),
    (lambda db: db.insert("nope", {}), tarnwick.TarnwickSchemaError, 'schema error: unknown collection name "nope"'),
    (lambda db: db.insert("people", {"id": 1, "x": 1}), ValueError, "unknown field x"),
    (lambda db: db.insert("people", {"id": 1}), tarnwick.TarnwickValidationError, None),
    (lambda db: db.insert("people", {"id": 1.5, "name": "a"}), TypeError, None),
    (lambda db: db.get("people", "1"), TypeError, None),
    (lambda db: db.delete("people", None), TypeError, None),
    (lambda db: db.get(1, 1), TypeError, "argument 'collection_name': 'int' object is not an instance of 'str'"),
    (lambda db: db.get("people"), TypeError, "Database.get() missing 1 required positional argument: 'pk'"),
])
def test_row_operations_check_arguments_collection_and_values(db, call, error, check):
    with pytest.raises(error) as e:
        call(db)
    if check is not None:
        assert str(e.value) == check
    assert db.get("people", 1) is None


def test_a_unique_index_refuses_a_second_row_with_the_same_value(db):
    db.insert("people", person(1, email="a@x"))
    with pytest.raises(tarnwick.TarnwickSchemaError) as e:
        db.insert("people", person(2, email="a@x"))
    assert e.value.details["variant"] == "unique_index_violation"
    assert db.get("people", 2) is None


@pytest.mark.parametrize("row, error, message", [
    ({"name": "a", "role": "boss"}, tarnwick.TarnwickSchemaError,
     'schema error: insert row missing primary key field "id"'),
    ({"id": 1}, tarnwick.TarnwickValidationError, "validation error at name: missing field"),
    ({"id": 1, "name": 2}, TypeError, "field name: 'int' object is not an instance of 'str'"),
    ({"id": 1, "name": "a", "zzz": 1}, ValueError, "unknown field zzz"),
    ({"id": 1, "name": "a", "address": {"zip": "1"}}, ValueError, "field address: missing object field city"),
    ({"id": 1, "name": "a", "address": {"city": "Oslo", "x": 1}}, ValueError,
     "field address: unknown field in object: x"),
    ({"id": 1, "name": "a", "tags": ["a", 2]}, TypeError, "field tags[1]: 'int' object is not an instance of 'str'"),
    ({"id": 1, "name": "a", "tags": ("a",)}, ValueError, "field tags: expected list for list type"),
    ({"id": 1, "name": "a", "role": "boss"}, tarnwick.TarnwickValidationError,
     'validation error at role: enum value must be one of ["admin", "user"]'),
    ({"id": 1, "name": None}, TypeError, "field name: 'None' is not an instance of 'str'"),
])
def test_an_insert_refuses_a_faulty_row_with_its_first_fault(db, row, error, message):
    with pytest.raises(error) as e:
        db.insert("people", row)
    assert str(e.value) == message
    assert db.get("people", 1) is None


@pytest.mark.parametrize("type_, constraint, at, past, message", [
    ("string", {"max_length": 3}, "abc", "abcd", "string length 4 is above maximum 3"),
    ("string", {"max_length": 2}, "é", "é.", "string length 3 is above maximum 2"),  # bytes, not characters
    ("bytes", {"max_length": 2}, b"ab", b"abc", "bytes length 3 is above maximum 2"),
    ({"list": "int64"}, {"max_length": 2}, [1, 2], [1, 2, 3], "list length 3 is above maximum 2"),
    ({"optional": "string"}, {"max_length": 3}, "abc", "abcd", "string length 4 is above maximum 3"),
    ("string", {"min_length": 3}, "abc", "ab", "string length 2 is below minimum 3"),
    ({"list": "int64"}, {"min_length": 1}, [1], [], "list length 0 is below minimum 1"),
    ("int64", {"max_i64": 7}, 7, 8, "value 8 is above maximum 7"),
    ("int64", {"max_i64": 2 ** 63 - 2}, 2 ** 63 - 2, 2 ** 63 - 1,
     "value 9223372036854775807 is above maximum 9223372036854775806"),
    ("int64", {"min_i64": -5}, -5, -6, "value -6 is below minimum -5"),
    ("int64", {"min_i64": -2 ** 63 + 1}, -2 ** 63 + 1, -2 ** 63,
     "value -9223372036854775808 is below minimum -9223372036854775807"),
    ("uint64", {"max_u64": 3}, 3, 4, "value 4 is above maximum 3"),
    ("uint64", {"max_u64": 2 ** 64 - 2}, 2 ** 64 - 2, 2 ** 64 - 1,
     "value 18446744073709551615 is above maximum 18446744073709551614"),
    ("uint64", {"min_u64": 1}, 1, 0, "value 0 is below minimum 1"),
    ("float64", {"max_f64": 1.5}, 1.5, math.nextafter(1.5, math.inf), "value 1.5000000000000002 is above maximum 1.5"),
    ("float64", {"min_f64": -2.5}, -2.5, math.nextafter(-2.5, -math.inf),
     "value -2.5000000000000004 is below minimum -2.5"),
])
def test_a_value_at_a_bound_is_stored_and_the_next_one_past_it_is_refused(type_, constraint, at, past, message):
    db = Database.open_in_memory()
    db.register_collection("c", json.dumps([{"path": ["id"], "type": "int64"},
                                            {"path": ["v"], "type": type_, "constraints": [constraint]}]), "id")
    db.insert("c", {"id": 1, "v": at})
    assert db.get("c", 1) == {"id": 1, "v": at}
    with pytest.raises(tarnwick.TarnwickValidationError) as refused:
        db.insert("c", {"id": 2, "v": past})
    assert str(refused.value) == f"validation error at v: {message}"
    assert db.get("c", 2) is None


@pytest.mark.parametrize("row", [
    person(1),
    person(1, email=None, age=None, address=None, tags=None, role=None),
    person(1, address={"city": "Oslo"}, tags=[], role="admin"),
    person(1, address={"city": "Oslo", "zip": None}, tags=["a", "b"], email="a@x", age=3),
])
def test_an_inserted_row_reads_back_with_every_optional_field(opened, row):
    opened.db.insert("people", row)
    expected = stored(1, **{k: v for k, v in row.items() if k not in ("id", "name")})
    if isinstance(expected.get("address"), dict):
        expected["address"] = {"zip": None, **expected["address"]}
    assert opened.db.get("people", 1) == expected
    assert opened.reopen().get("people", 1) == expected


def test_a_unique_index_sees_the_rows_staged_in_the_same_transaction(db):
    with db.transaction():
        db.insert("people", person(1, email="a@x"))
        with pytest.raises(tarnwick.TarnwickSchemaError) as e:
            db.insert("people", person(2, email="a@x"))
        assert e.value.details["variant"] == "unique_index_violation"
        db.insert("people", person(1, email="b@x"))
        db.insert("people", person(2, email="a@x"))
    assert db.get("people", 2) == stored(2, email="a@x")


def test_writes_survive_a_reopen(opened):
    opened.db.insert("people", person(1))
    with opened.db.transaction():
        opened.db.insert("people", person(2))
        opened.db.delete("people", 1)
    db = opened.reopen()
    assert db.get("people", 1) is None
    assert db.get("people", 2) == stored(2)
    assert db.collection_names() == ["people"]


# ---------------------------------------------------------------------------------------------
# Maintenance


def test_snapshot_bytes_is_for_in_memory_databases_only(opened):
    opened.db.insert("people", person(1))
    if opened.kind == "file":
        with pytest.raises(ValueError, match="^snapshot_bytes is only supported for in-memory databases$"):
            opened.db.snapshot_bytes()
    else:
        image = opened.db.snapshot_bytes()
        assert isinstance(image, bytes)
        assert Database.open_snapshot_bytes(image).get("people", 1) == stored(1)


def test_export_snapshot_writes_a_complete_database_for_both_kinds(opened, tmp_path):
    opened.db.insert("people", person(1))
    dest = tmp_path / "out" / "snap.tarnwick"
    dest.parent.mkdir()
    dest.write_bytes(b"old content")
    opened.db.export_snapshot(str(dest))
    # Replaced through a synced sibling that is renamed into place: nothing else is left behind.
    assert sorted(os.listdir(dest.parent)) == ["snap.tarnwick"]
    assert Database.open(str(dest)).get("people", 1) == stored(1)
    assert Database.open_snapshot(str(dest)).get("people", 1) == stored(1)


def test_export_snapshot_without_a_parent_directory_raises_oserror(db, tmp_path):
    with pytest.raises(OSError):
        db.export_snapshot(str(tmp_path / "missing" / "snap.tarnwick"))


def test_restore_snapshot_replaces_the_destination(tmp_path):
    source = Database.open_in_memory()
    source.register_collection("c", ID_ONLY, "id")
    source.insert("c", {"id": 1})
    snap = str(tmp_path / "snap.tarnwick")
    source.export_snapshot(snap)
    dest = str(tmp_path / "dest.tarnwick")
    Database.open(dest).register_collection("other", ID_ONLY, "id")
    assert Database.restore_snapshot(snap, dest) is None
    restored = Database.open(dest)
    assert restored.collection_names() == ["c"]
    assert restored.get("c", 1) == {"id": 1}


def test_compaction_is_for_file_databases_only(opened, tmp_path):
    db = opened.db
    for pk in range(5):
        db.insert("people", person(pk))
        db.insert("people", person(pk, age=pk))
    dest = str(tmp_path / "compact.tarnwick")
    if opened.kind == "memory":
        with pytest.raises(ValueError, match="^compact_in_place is only supported for file-backed databases$"):
            db.compact()
        with pytest.raises(ValueError, match="^compact_to is only supported for file-backed databases$"):
            db.compact_to(dest)
        return
    before = os.path.getsize(opened.path)
    db.compact_to(dest)
    assert Database.open(dest).get("people", 4) == stored(4, age=4)
    db.compact()
    assert os.path.getsize(opened.path) < before
    assert db.get("people", 3) == stored(3, age=3)
    del db
    assert opened.reopen().get("people", 3) == stored(3, age=3)


def test_checkpoint_keeps_the_data(opened):
    opened.db.insert("people", person(1))
    assert opened.db.checkpoint() is None
    opened.db.insert("people", person(2))
    db = opened.reopen()
    assert [db.get("people", pk) for pk in (1, 2)] == [stored(1), stored(2)]


# ---------------------------------------------------------------------------------------------
# Transactions


def test_a_committed_transaction_keeps_its_writes(db):
    txn = db.transaction()
    with txn as target:
        assert target is None
        db.insert("people", person(1))
        db.insert("people", person(2))
        assert db.get("people", 1) == stored(1)  # the transaction reads its own writes
    assert [db.get("people", pk) for pk in (1, 2)] == [stored(1), stored(2)]


def test_an_exception_rolls_back_and_propagates(db):
    db.insert("people", person(1))
    with pytest.raises(KeyError):
        with db.transaction():
            db.insert("people", person(2))
            db.delete("people", 1)
            raise KeyError("stop")
    assert db.get("people", 1) == stored(1)
    assert db.get("people", 2) is None


def test_a_failing_write_inside_a_transaction_leaves_the_others_staged(db):
    with db.transaction():
        db.insert("people", person(1, email="a@x"))
        with pytest.raises(tarnwick.TarnwickSchemaError):
            db.insert("people", person(2, email="a@x"))
        db.insert("people", person(3))
    assert db.get("people", 1) == stored(1, email="a@x")
    assert db.get("people", 2) is None
    assert db.get("people", 3) == stored(3)


def test_a_nested_transaction_is_refused_and_the_outer_one_stays_open(db):
    outer = db.transaction()
    with outer:
        db.insert("people", person(1))
        for inner in (db.transaction(), outer):  # another object, or the same one entered again
            with pytest.raises(tarnwick.TarnwickTransactionError) as e:
                inner.__enter__()
            assert e.value.details == {"variant": "nested_transaction"}
        db.insert("people", person(2))
    assert db.get("people", 2) == stored(2)


def test_a_second_exit_commits_nothing_and_a_rollback_exit_does_nothing(db):
    txn = db.transaction()
    txn.__enter__()
    db.insert("people", person(1))
    assert txn.__exit__(None, None, None) is False
    with pytest.raises(tarnwick.TarnwickTransactionError) as e:
        txn.__exit__(None, None, None)
    assert e.value.args == ("transaction error: no active transaction",)
    assert e.value.details == {"variant": "no_active_transaction"}
    assert txn.__exit__(KeyError, KeyError("x"), None) is False
    assert txn.__exit__(KeyError) is False  # the other two arguments are optional
    assert db.get("people", 1) == stored(1)


def test_an_exit_never_finishes_the_transaction_of_another_transaction_object(db):
    owner = db.transaction()
    stale = db.transaction()
    owner.__enter__()
    db.insert("people", person(1))
    with pytest.raises(tarnwick.TarnwickTransactionError) as e:
        stale.__exit__(None, None, None)
    assert e.value.details == {"variant": "no_active_transaction"}
    assert stale.__exit__(ValueError, ValueError(), None) is False
    db.insert("people", person(2))  # still inside the owner's transaction
    owner.__exit__(KeyError, KeyError(), None)
    assert db.get("people", 1) is None and db.get("people", 2) is None


def test_a_finished_transaction_can_be_entered_again(db):
    txn = db.transaction()
    with txn:
        db.insert("people", person(1))
    with txn:
        db.insert("people", person(2))
    with pytest.raises(RuntimeError):
        with txn:
            db.insert("people", person(3))
            raise RuntimeError("roll back")
    assert [db.get("people", pk) is not None for pk in (1, 2, 3)] == [True, True, False]


def test_schema_changes_inside_a_rolled_back_transaction_are_gone(opened):
    db = opened.db
    with pytest.raises(KeyError):
        with db.transaction():
            db.register_collection("temp", ID_ONLY, "id")
            db.insert("temp", {"id": 1})
            assert db.collection_names() == ["people", "temp"]
            raise KeyError("stop")
    assert db.collection_names() == ["people"]
    del db
    assert opened.reopen().collection_names() == ["people"]


def test_an_open_transaction_blocks_other_threads_but_not_the_static_methods(db, tmp_path):
    db.insert("people", person(1))
    with db.transaction():
        db.insert("people", person(2))
        for call in (lambda: db.get("people", 1), lambda: db.insert("people", person(3)), db.collection_names,
                     db.path, lambda: db.recovery_info, lambda: db.collection("people"),
                     lambda: db.transaction().__enter__()):
            with pytest.raises(RuntimeError) as e:
                run_in_thread(call)
            assert str(e.value) == BLOCKED
        txn = run_in_thread(db.transaction)
        other = run_in_thread(Database.open_in_memory)
        assert other.path() == ":memory:"
        assert isinstance(txn, tarnwick.Transaction)
    assert run_in_thread(db.get, "people", 2) == stored(2)


def test_threads_read_and_write_concurrently_without_a_transaction(db):
    def writer(start):
        for pk in range(start, start + 50):
            db.insert("people", person(pk))
            assert db.get("people", pk) == stored(pk)

    threads = [threading.Thread(target=writer, args=(n * 100,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(db.collection("people").all()) == 200


def test_transactions_begun_and_ended_on_many_threads_each_commit_their_rows(db):
    # Each thread waits its turn while another thread's transaction is open; every commit lands.
    errors = []

    def writer(start):
        try:
            for pk in range(start, start + 25):
                while True:
                    txn = db.transaction()
                    try:
                        txn.__enter__()
                    except RuntimeError as e:
                        if str(e) != BLOCKED:
                            raise
                        continue
                    db.insert("people", person(pk))
                    assert txn.__exit__(None, None, None) is False
                    break
        except BaseException as e:  # handed to the main thread
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(n * 100,)) for n in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert sorted(row["id"] for row in db.collection("people").all()) == [
        n * 100 + i for n in range(6) for i in range(25)]


def test_the_database_stays_open_while_a_transaction_or_query_holds_it(tmp_path):
    db = Database.open(str(tmp_path / "a.tarnwick"))
    db.register_collection("c", ID_ONLY, "id")
    query = db.collection("c").where("id", 1)
    txn = db.transaction()
    del db
    with pytest.raises(OSError):  # the writer is still open
        Database.open(str(tmp_path / "a.tarnwick"))
    assert query.all() == []
    del query, txn
    Database.open(str(tmp_path / "a.tarnwick"))


def test_a_transaction_dropped_without_exit_is_rolled_back(db):
    txn = db.transaction()
    txn.__enter__()
    db.insert("people", person(1))
    del txn
    db.insert("people", person(2))
    assert db.get("people", 1) is None
    assert db.get("people", 2) == stored(2)


def test_the_classes_cannot_be_made_or_subclassed():
    with pytest.raises(TypeError):
        Database()
    with pytest.raises(TypeError):
        tarnwick.Transaction()
    with pytest.raises(TypeError):
        type("Sub", (Database,), {})
