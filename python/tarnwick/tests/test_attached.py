"""A read-only handle attached to a writer of this process works on the writer's current published
state in every operation: plans, compactions and exports as well as reads."""

import json

import pytest

from tarnwick import Database

from conftest import PEOPLE_FIELDS, person, stored


@pytest.fixture
def writer_and_reader(tmp_path):
    path = str(tmp_path / "db.tarnwick")
    writer = Database.open(path)
    writer.register_collection("people", json.dumps(PEOPLE_FIELDS), "id")
    reader = Database.open(path, read_only=True)
    return writer, reader


def test_a_plan_sees_collections_and_versions_the_writer_made_after_the_attach(writer_and_reader):
    writer, reader = writer_and_reader
    writer.register_collection("later", json.dumps(PEOPLE_FIELDS), "id")
    plan = reader.plan_schema_version("later", json.dumps(PEOPLE_FIELDS))
    assert plan == {"change": "safe", "steps": []}

    with_rank = PEOPLE_FIELDS + [{"path": ["rank"], "type": "int64"}]
    writer.register_schema_version("people", json.dumps(with_rank), force=True)
    assert reader.plan_schema_version("people", json.dumps(with_rank)) == {"change": "safe", "steps": []}


@pytest.mark.parametrize("operation", ["compact_to", "export_snapshot"])
def test_a_copy_holds_every_row_the_handle_can_get(writer_and_reader, tmp_path, operation):
    writer, reader = writer_and_reader
    for k in (1, 2, 3):
        writer.insert("people", person(k))
    writer.delete("people", 2)
    dest = str(tmp_path / "copy.tarnwick")
    getattr(reader, operation)(dest)
    copy = Database.open(dest, read_only=True)
    for k in (1, 2, 3):
        assert copy.get("people", k) == reader.get("people", k)
    assert copy.get("people", 3) == stored(3)
