"""A first look at tarnwick: a file database with one typed collection, a transaction, a query and
a reopen. Run it with the project's environment: .venv/bin/python examples/quickstart.py"""

import json
import os
import tempfile

import tarnwick

FIELDS = [
    {"path": ["id"], "type": "int64"},
    {"path": ["email"], "type": "string", "constraints": [{"email": True}]},
    {"path": ["name"], "type": "string", "constraints": [{"nonempty": True}]},
    {"path": ["age"], "type": {"optional": "int64"}, "constraints": [{"min_i64": 0}]},
    {"path": ["address"], "type": {"object": [
        {"path": ["city"], "type": "string"},
        {"path": ["zip"], "type": {"optional": "string"}},
    ]}},
]
INDEXES = [
    {"name": "by_email", "path": ["email"], "kind": "unique"},
    {"name": "by_age", "path": ["age"], "kind": "index"},
]
PEOPLE = [
    {"id": 1, "email": "ada@example.com", "name": "Ada", "age": 36, "address": {"city": "London"}},
    {"id": 2, "email": "grace@example.com", "name": "Grace", "age": 45, "address": {"city": "Arlington"}},
    {"id": 3, "email": "alan@example.com", "name": "Alan", "age": 41, "address": {"city": "London", "zip": "NW1"}},
    {"id": 4, "email": "edsger@example.com", "name": "Edsger", "age": 29, "address": {"city": "Nuenen"}},
]


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "people.tarnwick")

        db = tarnwick.Database.open(path)
        print("registered (collection id, schema version):",
              db.register_collection("people", json.dumps(FIELDS), "id", json.dumps(INDEXES)))

        # One transaction: all four rows become durable and visible together.
        with db.transaction():
            for row in PEOPLE:
                db.insert("people", row)

        people = db.collection("people")
        query = people.gte_where("age", 30).lt_where("age", 45).order_by("name").limit(10)
        print(query.explain(), end="")
        for row in query.all(fields=["name", "address.city"]):
            print(" ", row)

        print("lookup by a unique index:", people.where("email", "grace@example.com").all(fields="name"))
        try:
            db.insert("people", dict(PEOPLE[0], id=5))
        except tarnwick.TarnwickSchemaError as e:
            print("refused:", e.details["variant"])

        # The database lives in its file: drop the handle, open the file again.
        del db, people, query
        db = tarnwick.Database.open(path)
        print("after reopening:", db.collection_names(), "row 3 =", db.get("people", 3))


if __name__ == "__main__":
    main()
