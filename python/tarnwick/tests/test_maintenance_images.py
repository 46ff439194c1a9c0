"""Whole images of a database (a checkpoint, an exported snapshot, a compacted file) give back
every row as a read returned it before, also rows stored under earlier schema versions."""

import json

import pytest

from tarnwick import Database

V1 = [
    {"path": ["id"], "type": "int64"},
    {"path": ["name"], "type": "string"},
    {"path": ["nick"], "type": {"optional": "string"}},
]
# Breaking: nick is dropped and a required rank is added, forced without a backfill.
V2 = [
    {"path": ["id"], "type": "int64"},
    {"path": ["name"], "type": "string"},
    {"path": ["rank"], "type": "int64"},
]


def rows(db):
    return [db.get("people", pk) for pk in (1, 2, 3)]


class Forced:
    """A file database whose rows 1 and 2 were written under version 1 and row 3 under the
    forced version 2, and the rows that reads return."""

    def __init__(self, tmp_path):
        self.path = str(tmp_path / "people.tarnwick")
        self.db = Database.open(self.path)
        self.db.register_collection("people", json.dumps(V1), "id")
        self.db.insert("people", {"id": 1, "name": "a", "nick": "x"})
        self.db.insert("people", {"id": 2, "name": "b"})
        assert self.db.register_schema_version("people", json.dumps(V2), force=True) == 2
        self.db.insert("people", {"id": 3, "name": "c", "rank": 7})
        self.expected = rows(self.db)
        assert self.expected[0]["nick"] == "x" and "rank" not in self.expected[0]

    def reopen(self):
        # Strict: a checkpoint that failed to load would fail the open, not fall back to the log.
        self.db = None  # the writer's lock goes with the last reference
        self.db = Database.open(self.path, recovery="strict")
        return self.db


@pytest.fixture
def forced(tmp_path):
    return Forced(tmp_path)


def test_a_checkpoint_gives_back_the_rows_of_earlier_versions(forced):
    forced.db.checkpoint()
    assert rows(forced.reopen()) == forced.expected


def test_an_export_gives_back_the_rows_of_earlier_versions(forced, tmp_path):
    expected = forced.expected
    snap = str(tmp_path / "snap.tarnwick")
    forced.db.export_snapshot(snap)
    assert rows(Database.open(snap, recovery="strict")) == expected
    with open(snap, "rb") as f:
        assert rows(Database.open_snapshot_bytes(f.read())) == expected


def test_compaction_succeeds_and_gives_back_the_rows_of_earlier_versions(forced, tmp_path):
    expected = forced.expected
    copy = str(tmp_path / "copy.tarnwick")
    forced.db.compact_to(copy)
    assert rows(Database.open(copy, recovery="strict")) == expected
    forced.db.compact()
    assert rows(forced.db) == expected
    forced.db.insert("people", {"id": 4, "name": "d", "rank": 1})
    reopened = forced.reopen()
    assert rows(reopened) == expected
    assert reopened.get("people", 4) == {"id": 4, "name": "d", "rank": 1}
