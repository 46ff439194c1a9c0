"""`Database.insert` of a flat collection against the ordinary row write of the same dicts.

An insert writes the record of a row it is sure of straight from the dict, and takes every other
row the ordinary way; `_handle_insert` of the test-only module always takes the ordinary way. Fed
the same dicts, valid ones and ones perturbed in every way the fast writer must decline or the
engine must refuse, the two databases must answer each insert alike, hold equal rows and index
entries, and read the same rows back from their logs when reopened.
"""

import json
import math
import random
import uuid

import _tarnwick_testing as hooks
import pytest

import tarnwick


def field(name, type_, *constraints):
    out = {"path": [name], "type": type_}
    if constraints:
        out["constraints"] = list(constraints)
    return out


FIELDS = [
    field("id", "int64", {"min_i64": 0}),
    field("name", "string", {"regex": "^[a-z]+$"}, {"max_length": 8}),
    field("nick", {"optional": "string"}, {"max_length": 4}),
    field("email", "string", {"email": True}),
    field("address", {"object": [field("city", "string"), field("zip", {"optional": "string"}),
                                 field("zone", {"enum": ["n", "s"]})]}),
    field("tags", {"list": "string"}, {"max_length": 3}),
    field("kind", {"enum": ["a", "b"]}),
    field("age", "int64", {"min_i64": 0}, {"max_i64": 150}),
    field("active", "bool"),
    field("score", "float64"),
    field("count", "uint64"),
    field("blob", "bytes"),
    field("token", "uuid"),
    field("at", "timestamp"),
    field("rating", {"optional": "float64"}),
]
INDEXES = [
    {"name": "by_email", "path": ["email"], "kind": "unique"},
    {"name": "by_age", "path": ["age"], "kind": "index"},
    {"name": "by_nick", "path": ["nick"], "kind": "index"},
    {"name": "by_token", "path": ["token"], "kind": "unique"},
]
# A Float64 key, which must be finite.
POINT_FIELDS = [field("id", "float64"), field("v", {"optional": "int64"})]
POINT_INDEXES = [{"name": "by_v", "path": ["v"], "kind": "index"}]

NAMES = ["ann", "bo", "cy", "dag", "eve", "finn", "gro"]
CITIES = ["Oslo", "Rome", "Zürich", "", "Kyoto"]
TAGS = ["red", "blue", "", "vip", "né"]
ROWS = 480
PK_RANGE = 160  # keys are drawn again: a fair share of inserts replace a row
EMAILS = 300  # and a fair share meet another row's email


class Str(str):
    pass


class Int(int):
    pass


class Dict(dict):
    pass


class List(list):
    pass


def valid_row(rng):
    row = {
        "id": rng.randrange(PK_RANGE),
        "name": rng.choice(NAMES),
        "nick": rng.choice(["an", "é", "", None]),
        "email": f"u{rng.randrange(EMAILS)}@x.io",
        "address": {"city": rng.choice(CITIES), "zip": rng.choice(["0150", None]), "zone": rng.choice("ns")},
        "tags": [rng.choice(TAGS) for _ in range(rng.randrange(4))],
        "kind": rng.choice("ab"),
        "age": rng.randrange(151),
        "active": rng.random() < 0.5,
        "score": rng.choice([rng.uniform(-1e6, 1e6), 0.0, -0.0, math.nan, math.inf, 5e-324]),
        "count": rng.choice([0, 7, 2 ** 63, 2 ** 64 - 1]),
        "blob": rng.randbytes(rng.randrange(5)),
        "token": rng.randbytes(16),
        "at": rng.choice([rng.randrange(-2 ** 63, 2 ** 63), 0, 1_700_000_000_000_000]),
        "rating": rng.choice([1.5, None]),
    }
    if rng.random() < 0.3:
        del row["rating"]
    if rng.random() < 0.3:
        keys = list(row)
        rng.shuffle(keys)
        row = {k: row[k] for k in keys}
    return row


def put(field, value):
    def perturb(row):
        row[field] = value
        return row
    return perturb


def drop(field):
    def perturb(row):
        del row[field]
        return row
    return perturb


def put_member(member, value):
    def perturb(row):
        row["address"][member] = value
        return row
    return perturb


def drop_member(member):
    def perturb(row):
        del row["address"][member]
        return row
    return perturb


def rekey(field, make):
    """The row with the key `field` replaced by `make(field)`, in its place."""
    def perturb(row):
        return {make(k) if k == field else k: v for k, v in row.items()}
    return perturb


def rekey_member(member, make):
    def perturb(row):
        row["address"] = {make(k) if k == member else k: v for k, v in row["address"].items()}
        return row
    return perturb


def change(field, make):
    def perturb(row):
        row[field] = make(row[field])
        return row
    return perturb


PERTURBATIONS = [
    ("str for int", put("age", "30")),
    ("float for int", put("age", 30.0)),
    ("bool for int", put("age", True)),
    ("bool for the key", put("id", True)),
    ("str for the key", put("id", "1")),
    ("float for the key", put("id", 1.0)),
    ("int subclass", change("age", Int)),
    ("int subclass for the key", change("id", Int)),
    ("huge int", put("age", 2 ** 70)),
    ("huge int for the key", put("id", 2 ** 70)),
    ("negative key", put("id", -1)),
    ("int for float", put("score", 7)),
    ("huge int for float", put("score", 2 ** 70)),
    ("int beyond any float", put("score", 10 ** 400)),
    ("bool for float", put("score", False)),
    ("str for float", put("score", "1.5")),
    ("int for optional float", put("rating", 3)),
    ("int for bool", put("active", 1)),
    ("None for bool", put("active", None)),
    ("negative uint64", put("count", -1)),
    ("uint64 beyond its range", put("count", 2 ** 64)),
    ("bool for uint64", put("count", True)),
    ("float for uint64", put("count", 1.0)),
    ("huge timestamp", put("at", 2 ** 63)),
    ("float for timestamp", put("at", 1.5)),
    ("int for str", put("name", 5)),
    ("str subclass value", change("name", Str)),
    ("lone surrogate in a str", put("name", "ab\ud800")),
    ("lone surrogate in an optional str", put("nick", "\udfff")),
    ("lone surrogate in a member", put_member("city", "x\ud800")),
    ("lone surrogate in a list item", put("tags", ["\ud800"])),
    ("str for bytes", put("blob", "ab")),
    ("bytearray for bytes", put("blob", bytearray(b"ab"))),
    ("uuid.UUID for uuid", put("token", uuid.UUID(int=12345))),
    ("15 bytes for uuid", put("token", bytes(15))),
    ("uuid text for uuid", put("token", "12345678-1234-5678-1234-567812345678")),
    ("tuple for list", change("tags", tuple)),
    ("list subclass", change("tags", List)),
    ("wrong type in a list", put("tags", ["a", 1])),
    ("list for object", change("address", lambda a: list(a.values()))),
    ("dict subclass for object", change("address", Dict)),
    ("dict subclass row", lambda row: Dict(row)),
    ("empty object", put("address", {})),
    ("missing required field", drop("name")),
    ("missing key", drop("id")),
    ("missing optional field", drop("nick")),
    ("None for required field", put("age", None)),
    ("None for the key", put("id", None)),
    ("None for optional field", put("nick", None)),
    ("None for object", put("address", None)),
    ("missing required member", drop_member("city")),
    ("missing optional member", drop_member("zip")),
    ("None for required member", put_member("zone", None)),
    ("None for optional member", put_member("zip", None)),
    ("unknown field", put("zz", 1)),
    ("unknown member", put_member("q", 1)),
    ("non-str key", lambda row: {**row, 5: "x"}),
    ("lone surrogate key", put("\ud800", 1)),
    ("str subclass key", rekey("name", Str)),
    ("str subclass key for the key", rekey("id", Str)),
    ("str subclass member key", rekey_member("city", Str)),
    ("non-str member key", rekey_member("zip", lambda _: 1)),
    ("enum value not a variant", put("kind", "c")),
    ("member enum value not a variant", put_member("zone", "e")),
    ("int for enum", put("kind", 1)),
    ("str subclass enum value", change("kind", Str)),
    ("age below its minimum", put("age", -1)),
    ("age above its maximum", put("age", 151)),
    ("name against its regex", put("name", "Ann")),
    ("name too long", put("name", "abcdefghi")),
    ("optional nick too long", put("nick", "abcde")),
    ("list too long", put("tags", ["a", "b", "c", "d"])),
    ("not an email", put("email", "nobody")),
    ("an email every such row shares", put("email", "dup@x.io")),
]

# Float64 keys, and values for the other field, of which some fail.
POINT_KEYS = [1.5, 2, -0.0, 0.0, 2 ** 70, True, math.nan, math.inf, -math.inf, 10 ** 400, "1.5", None]
POINT_VALUES = [1, None, "x", 2 ** 63, True]


def rows(rng):
    """(collection, row) pairs: valid rows, and every perturbation again and again, now and then
    two of them in one row, with a row of the Float64-keyed collection in between."""
    out = []
    for i in range(ROWS):
        if i % 6 == 5:
            point = {"id": rng.choice(POINT_KEYS)}
            if rng.random() < 0.7:
                point["v"] = rng.choice(POINT_VALUES)
            out.append(("points", point))
            continue
        row = valid_row(rng)
        if i % 3 != 0:
            row = PERTURBATIONS[i % len(PERTURBATIONS)][1](row)
            if rng.random() < 0.2:
                row = rng.choice(PERTURBATIONS)[1](row)
        out.append(("people", row))
    return out


def outcome(insert):
    try:
        insert()
    except Exception as e:  # noqa: BLE001 - every outcome is compared, whatever it is
        return type(e), str(e), getattr(e, "details", None)
    return "ok"


def create(path):
    db = tarnwick.Database.open(path)
    db.register_collection("people", json.dumps(FIELDS), "id", json.dumps(INDEXES))
    db.register_collection("points", json.dumps(POINT_FIELDS), "id", json.dumps(POINT_INDEXES))
    return db


def same(a, b):
    # By their reprs: a NaN is not equal to itself, but prints as itself.
    return repr(a) == repr(b)


def assert_same_contents(a, b, keys):
    for name in ("people", "points"):
        left, right = a.collection(name).all(), b.collection(name).all()
        assert same(left, right), name
    for name, pk in keys:
        assert same(a.get(name, pk), b.get(name, pk)), (name, pk)
    # The index entries: every row is found by each of its indexed values alike in both.
    people_a, people_b = a.collection("people"), b.collection("people")
    for row in people_a.all():
        for indexed in ("email", "age", "nick", "token"):
            if row[indexed] is None:
                continue
            found_a = [r["id"] for r in people_a.where(indexed, row[indexed]).all()]
            found_b = [r["id"] for r in people_b.where(indexed, row[indexed]).all()]
            assert row["id"] in found_a and found_a == found_b, (indexed, row[indexed])
    points_a, points_b = a.collection("points"), b.collection("points")
    for v in POINT_VALUES:
        if isinstance(v, int) and v < 2 ** 63:
            assert same(points_a.where("v", v).all(), points_b.where("v", v).all()), v


def insert_all(a, b, plan):
    """Inserts each row into both, the first half one at a time and the rest in transactions of a
    few dozen rows each; asserts that both answer alike. The keys written, and a count of outcomes."""
    outcomes = {"ok": 0}
    keys = []
    half = len(plan) // 2
    batches = [plan[i:i + 1] for i in range(half)] + [plan[i:i + 40] for i in range(half, len(plan), 40)]
    for batch in batches:
        in_transaction = len(batch) > 1
        if in_transaction:
            txn_a = a.transaction()
            txn_a.__enter__()
            txn_b = hooks._handle_transaction(b)
            hooks._handle_enter(txn_b)
        for name, row in batch:
            got_a = outcome(lambda: a.insert(name, row))
            got_b = outcome(lambda: hooks._handle_insert(b, name, row))
            assert got_a == got_b, (name, row)
            if got_a == "ok":
                keys.append((name, row.get("id")))
            kind = got_a if got_a == "ok" else got_a[0]
            outcomes[kind] = outcomes.get(kind, 0) + 1
        if in_transaction:
            committed = outcome(lambda: txn_a.__exit__(None, None, None))
            assert committed == outcome(lambda: hooks._handle_exit(txn_b, False))
    return keys, outcomes


def test_an_insert_answers_and_stores_what_the_ordinary_row_write_does(tmp_path):
    path_a, path_b = str(tmp_path / "a.tarnwick"), str(tmp_path / "b.tarnwick")
    a = create(path_a)
    create(path_b)  # dropped at once: the writer's lock goes with the last reference
    b = hooks._handle_open_file(path_b)

    keys, outcomes = insert_all(a, b, rows(random.Random(20240611)))
    # Both outcomes, and every kind of refusal, are well represented.
    assert outcomes["ok"] > ROWS // 4
    assert {TypeError, ValueError, OverflowError, UnicodeEncodeError, tarnwick.TarnwickValidationError} <= set(outcomes)
    assert sum(outcomes.values()) - outcomes["ok"] > ROWS // 4
    for name, pk in keys:
        assert same(a.get(name, pk), hooks._handle_get(b, name, pk)), (name, pk)

    # Reopened, each database replays its log: the rows come back from the records written.
    a = b = None
    a, b = tarnwick.Database.open(path_a), tarnwick.Database.open(path_b)
    assert_same_contents(a, b, keys)


def test_the_record_written_from_a_dict_is_the_record_of_the_ordinary_row_write():
    """Both ways write through one record writer: where the insert writes a row's record straight
    from the dict, the ordinary way makes the same bytes of the same row."""
    handle = hooks._handle_open_memory()
    hooks._handle_register(handle, "people", json.dumps(FIELDS), "id")
    hooks._handle_register(handle, "points", json.dumps(POINT_FIELDS), "id")
    compared = 0
    for name, row in rows(random.Random(20240611)):
        try:
            straight, ordinary = hooks._record_payloads(handle, name, row)
        except Exception:  # noqa: BLE001 - a row the ordinary way refuses has no record to compare
            continue
        if straight is not None:
            assert straight == ordinary, (name, row)
            compared += 1
    assert compared > ROWS // 4


# Types nested every way a record holds, each with values of it that the insert writes straight
# from the dict: the walk of the type (presence, list counts, members in the type's order whatever
# the dict's order) must give the bytes of the ordinary row write.
NESTED_CASES = [
    ({"list": {"object": [field("a", "int64"), field("b", {"optional": "string"})]}},
     [[], [{"a": 1, "b": None}], [{"b": "x", "a": 2}, {"a": -3, "b": "é"}]]),
    ({"optional": {"object": [field("x", "float64"), field("y", "bool")]}},
     [None, {"x": 1.5, "y": True}, {"y": False, "x": 2}]),
    ({"list": {"list": "int64"}}, [[], [[]], [[1, 2], [], [3]]]),
    ({"optional": {"optional": "string"}}, [None, "", "x"]),
    ({"object": [field("inner", {"object": [field("u", "uuid"), field("t", "timestamp")]}), field("n", "uint64")]},
     [{"inner": {"u": bytes(range(16)), "t": -5}, "n": 2 ** 64 - 1}, {"n": 0, "inner": {"t": 0, "u": bytes(16)}}]),
    ({"list": {"optional": "bytes"}}, [[None, b"", b"ab"], [None]]),
    ({"optional": {"list": {"enum": ["p", "q"]}}}, [None, [], ["q", "p", "q"]]),
    ({"list": {"object": [field("tags", {"list": "string"}), field("at", {"optional": {"object": [field("k", "int64")]}})]}},
     [[{"tags": ["a", "b"], "at": None}, {"at": {"k": 7}, "tags": []}]]),
]


@pytest.mark.parametrize("case", range(len(NESTED_CASES)))
def test_the_record_written_from_a_dict_is_the_ordinary_record_for_every_nesting(case):
    type_, values = NESTED_CASES[case]
    handle = hooks._handle_open_memory()
    # A field after the nested one, and an optional one before it that rows leave out: the walk
    # must come out of the nested value where the record's next value begins.
    fields = [field("id", "int64"), field("before", {"optional": "int64"}), field("v", type_), field("after", "string")]
    hooks._handle_register(handle, "c", json.dumps(fields), "id")
    for i, value in enumerate(values):
        for row in ({"id": i, "v": value, "after": "z"}, {"after": "", "before": -1, "v": value, "id": i}):
            straight, ordinary = hooks._record_payloads(handle, "c", row)
            assert straight is not None, row
            assert straight == ordinary, row


def test_reads_inside_a_transaction_find_the_rows_it_inserted_by_every_index(tmp_path):
    """A transaction's new rows go into its non-unique indexes together, later: every read and
    write inside it, and its commit, must still find them there, and its rollback none of them."""
    fields = [field("id", "int64"), field("age", "int64"), field("team", "string"), field("email", "string")]
    indexes = [{"name": "by_age", "path": ["age"], "kind": "index"},
               {"name": "by_team", "path": ["team"], "kind": "index"},
               {"name": "by_email", "path": ["email"], "kind": "unique"}]
    path = str(tmp_path / "t.tarnwick")
    db = tarnwick.Database.open(path)
    db.register_collection("p", json.dumps(fields), "id", json.dumps(indexes))
    people = db.collection("p")
    rng = random.Random(20261217)
    expected = {}

    def check():
        for age in range(5):
            want = sorted(i for i, r in expected.items() if r["age"] == age)
            assert sorted(r["id"] for r in people.where("age", age).all()) == want, age
        for team in ("x", "y"):
            want = sorted(i for i, r in expected.items() if r["team"] == team)
            assert sorted(r["id"] for r in people.where("team", team).all()) == want, team
        ordered = people.gte_where("age", 3).order_by("age", desc=True).limit(7).all()
        # Descending: ties too, by the primary key.
        want = sorted((r for r in expected.values() if r["age"] >= 3), key=lambda r: (-r["age"], -r["id"]))[:7]
        assert ordered == want

    def insert_run(n):
        for _ in range(n):
            i = rng.randrange(1, 400)
            row = {"id": i, "age": rng.randrange(5), "team": rng.choice("xy"), "email": f"e{i}@x"}
            db.insert("p", row)
            expected[i] = row

    with db.transaction():
        for _ in range(12):
            insert_run(rng.randrange(1, 60))
            check()
            gone = rng.randrange(1, 400)
            db.delete("p", gone)
            expected.pop(gone, None)
            with pytest.raises(tarnwick.TarnwickSchemaError):  # a taken email: refused, nothing changes
                taken = next(iter(expected.values()))
                db.insert("p", {"id": 1000, "age": 0, "team": "x", "email": taken["email"]})
    check()

    committed = dict(expected)
    with pytest.raises(RuntimeError):
        with db.transaction():
            insert_run(80)
            check()
            raise RuntimeError("roll back")
    expected = committed
    check()
    db = None
    people = None
    db = tarnwick.Database.open(path)
    people = db.collection("p")
    check()
