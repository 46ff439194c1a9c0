"""Fixtures shared by the tests of the synchronous classes: a database of either store kind with
one collection, and helpers to run code on another thread."""

import dataclasses
import faulthandler
import json
import threading

import pytest

import tarnwick

PEOPLE_FIELDS = [
    {"path": ["id"], "type": "int64"},
    {"path": ["name"], "type": "string"},
    {"path": ["email"], "type": {"optional": "string"}},
    {"path": ["age"], "type": {"optional": "int64"}},
    {"path": ["address"], "type": {"optional": {"object": [
        {"path": ["city"], "type": "string"},
        {"path": ["zip"], "type": {"optional": "string"}},
    ]}}},
    {"path": ["tags"], "type": {"optional": {"list": "string"}}},
    {"path": ["role"], "type": {"optional": {"enum": ["admin", "user"]}}},
]
PEOPLE_INDEXES = [
    {"name": "by_email", "path": ["email"], "kind": "unique"},
    {"name": "by_age", "path": ["age"], "kind": "index"},
]


class Opened:
    """A database of one kind, and how to get at it again after it was dropped."""

    def __init__(self, kind, tmp_path):
        self.kind = kind
        self.path = str(tmp_path / "people.tarnwick")
        self.db = tarnwick.Database.open(self.path) if kind == "file" else tarnwick.Database.open_in_memory()

    def reopen(self):
        """The same data through a new handle: the file reopened, or the image reloaded."""
        if self.kind == "file":
            self.db = None  # the writer's lock goes with the last reference
            self.db = tarnwick.Database.open(self.path)
        else:
            self.db = tarnwick.Database.open_snapshot_bytes(self.db.snapshot_bytes())
        return self.db


@pytest.fixture(autouse=True)
def watchdog():
    # A deadlock between the interpreter lock and a handle lock would hang the run: end it instead.
    faulthandler.dump_traceback_later(60, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture(params=["file", "memory"])
def opened(request, tmp_path):
    o = Opened(request.param, tmp_path)
    o.db.register_collection("people", json.dumps(PEOPLE_FIELDS), "id", json.dumps(PEOPLE_INDEXES))
    return o


@pytest.fixture
def db(opened):
    return opened.db


def person(pk, **extra):
    row = {"id": pk, "name": f"p{pk}"}
    row.update(extra)
    return row


def stored(pk, **extra):
    """A person as it reads back: every optional field present, keys in byte order."""
    row = {"address": None, "age": None, "email": None, "role": None, "tags": None}
    row.update(person(pk, **extra))
    return dict(sorted(row.items()))


def run_in_thread(fn, *args):
    """Runs fn(*args) on a new thread and returns its result, or raises what it raised."""
    outcome = {}

    def body():
        try:
            outcome["value"] = fn(*args)
        except BaseException as e:  # handed back to the calling thread
            outcome["error"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("value")


def model_class(kind, name, fields, **attrs):
    """A model class made at run time: a dataclass or a pydantic model ("dataclass" or "pydantic")
    of the (name, hint) fields, none with a default, and the class attributes `attrs`."""
    if kind == "dataclass":
        cls = dataclasses.make_dataclass(name, fields)
    else:
        import pydantic
        cls = pydantic.create_model(name, **{n: (h, ...) for n, h in fields})
    for key, value in attrs.items():
        setattr(cls, key, value)
    return cls
