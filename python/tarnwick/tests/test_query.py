"""Collection, Query and FieldRef over both store kinds: path arguments, builders, explain texts,
running queries and projections."""

import json

import pytest

import tarnwick
from conftest import PEOPLE_FIELDS, person, run_in_thread, stored

BLOCKED = ("operation blocked: a transaction is open on this database handle; "
           "finish or roll back the transaction first")


class PathHolder:
    """Stands for a model field's FieldRef: anything with a `path` attribute of str segments."""

    def __init__(self, path):
        self.path = path


@pytest.fixture
def people(db):
    for pk, age, city in [(1, 30, "Oslo"), (2, 40, "Rome"), (3, 35, None), (4, None, "Oslo")]:
        extra = {"email": f"p{pk}@x"}
        if age is not None:
            extra["age"] = age
        if city is not None:
            extra["address"] = {"city": city}
        db.insert("people", person(pk, **extra))
    return db.collection("people")


def ids(rows):
    return [row["id"] for row in rows]


# ---------------------------------------------------------------------------------------------
# Collections


def test_collection_proves_the_name_and_keeps_it_as_written(db):
    with pytest.raises(tarnwick.TarnwickSchemaError) as e:
        db.collection("nope")
    assert e.value.details == {"name": "nope", "variant": "unknown_collection_name"}
    db.insert("people", person(1))
    assert ids(db.collection(" people ").all()) == [1]
    assert isinstance(db.collection("people"), tarnwick.Collection)


def test_collection_and_query_offer_only_their_own_builders(people):
    assert {"where", "gte_where", "all"} <= set(dir(people))
    assert not {"lt_where", "lte_where", "gt_where", "order_by", "limit"} & set(dir(people))
    assert "where" not in dir(people.where("id", 1))


def test_collection_all_returns_every_row_in_primary_key_order(people):
    assert people.all() == [stored(1, email="p1@x", age=30, address={"city": "Oslo", "zip": None}),
                            stored(2, email="p2@x", age=40, address={"city": "Rome", "zip": None}),
                            stored(3, email="p3@x", age=35),
                            stored(4, email="p4@x", address={"city": "Oslo", "zip": None})]


# ---------------------------------------------------------------------------------------------
# Path arguments


@pytest.mark.parametrize("path", ["address.city", ["address", "city"], ("address", "city"), "  address.city \t",
                                  PathHolder(["address", "city"])])
def test_every_form_of_a_path_builds_the_same_query(people, path):
    expected = people.where("address.city", "Oslo")
    query = people.where(path, "Oslo")
    assert query.explain() == expected.explain()
    assert ids(query.all()) == [1, 4]


@pytest.mark.parametrize("path, message", [
    ("", "path must be non-empty"),
    (" \u2003 ", "path must be non-empty"),
    ([], "path must have at least one segment"),
    (["address", ""], "path segments must be non-empty"),
    (5, 'path must be a dotted string ("a.b") or list[str]'),
    (["address", 5], 'path must be a dotted string ("a.b") or list[str]'),
    (None, 'path must be a dotted string ("a.b") or list[str]'),
    ("address..city", "invalid path"),
    (".name", "invalid path"),
    ("name.", "invalid path"),
    ("address. city", "unknown field path"),
    ("nope", "unknown field path"),
    ("name.first", "unknown field path"),
])
def test_bad_paths_are_refused_by_every_comparison(people, path, message):
    query = people.where("id", 1)
    for build in (lambda: people.where(path, 1), lambda: people.gte_where(path, 1),
                  lambda: query.and_where(path, 1), lambda: query.lt_where(path, 1),
                  lambda: query.lte_where(path, 1), lambda: query.gt_where(path, 1),
                  lambda: query.gte_where(path, 1)):
        with pytest.raises(ValueError) as e:
            build()
        assert str(e.value) == message


def test_a_path_attribute_that_is_no_usable_path_is_ignored(people):
    # The object itself is then the path argument, and it is none.
    for holder in (PathHolder("name"), PathHolder([]), PathHolder(["name", ""]), PathHolder([1])):
        with pytest.raises(ValueError, match="dotted string"):
            people.where(holder, "x")


# ---------------------------------------------------------------------------------------------
# Values


@pytest.mark.parametrize("path, value, error, message", [
    ("tags", "t", ValueError, "field tags: internal: scalar_from_py called on composite type"),
    ("address", {}, ValueError, "field address: internal: scalar_from_py called on composite type"),
    ("role", "admin", ValueError, "field role: internal: scalar_from_py called on composite type"),
    ("age", "old", TypeError, None),
    ("age", None, TypeError, None),
    ("age", 2 ** 63, OverflowError, None),
    ("name", 5, TypeError, None),
])
def test_comparison_values_convert_by_the_field_type_before_any_data_is_read(people, path, value, error, message):
    with pytest.raises(error) as e:
        people.where(path, value)
    if message is not None:
        assert str(e.value) == message


def test_an_optional_field_compares_with_its_inner_type(people):
    assert ids(people.where("age", 30).all()) == [1]
    assert ids(people.where("address.zip", "0").all()) == []


# ---------------------------------------------------------------------------------------------
# Builders


def test_builders_never_change_the_query_they_start_from(people):
    base = people.gte_where("age", 30)
    text = base.explain()
    derived = [base.and_where("name", "p1"), base.lt_where("age", 40), base.lte_where("age", 35),
               base.gt_where("age", 30), base.gte_where("age", 31), base.or_where(people.where("id", 4)),
               base.order_by("age", desc=True), base.limit(1)]
    assert base.explain() == text
    assert sorted(ids(base.all())) == [1, 2, 3]
    # An index range yields rows in key order, so only the ordered query's order is compared.
    assert [sorted(ids(q.all())) for q in derived[:6]] == [[1], [1, 3], [1, 3], [2, 3], [2, 3], [1, 2, 3, 4]]
    assert ids(derived[6].all()) == [2, 3, 1]
    assert len(derived[7].all()) == 1


def test_chained_conditions_form_one_flat_and_in_call_order(people):
    query = people.where("name", "p1").and_where("id", 1).gt_where("id", 0)
    assert query.explain() == (
        "Plan:\n"
        "  CollectionScan\n"
        '  Filter And([Eq { path: FieldPath(["name"]), value: String("p1") }, '
        'Eq { path: FieldPath(["id"]), value: Int64(1) }, Gt { path: FieldPath(["id"]), value: Int64(0) }])\n')
    assert ids(query.all()) == [1]


def test_long_chains_share_their_prefix_and_stay_one_flat_and(people):
    query = people.gte_where("id", 0)
    for i in range(10_000):
        query = query.lt_where("id", 100 + i)
    branches = [query.and_where("id", 1), query.gt_where("id", 2)]
    assert ids(branches[0].all()) == [1]
    assert sorted(ids(branches[1].all())) == [3, 4]
    assert sorted(ids(query.all())) == [1, 2, 3, 4]
    text = query.explain()
    assert text.startswith('Plan:\n  CollectionScan\n  Filter And([Gte { path: FieldPath(["id"]), value: Int64(0) }, '
                           'Lt { path: FieldPath(["id"]), value: Int64(100) }, ')
    assert text.count("Lt {") == 10_000 and text.count("And([") == 1
    assert branches[0].explain().endswith('Lt { path: FieldPath(["id"]), value: Int64(10099) }, '
                                          'Eq { path: FieldPath(["id"]), value: Int64(1) }])\n')
    assert query.explain() == text


def test_or_where_makes_an_or_of_two_and_keeps_the_left_order_and_limit(people):
    left = people.where("id", 1).order_by("id", desc=True).limit(5)
    right = people.where("id", 2).order_by("age").limit(1)
    both = left.or_where(right)
    assert "Filter Or([Eq { path: FieldPath([\"id\"]), value: Int64(1) }, " in both.explain()
    assert "Limit 5\n  OrderBy FieldPath([\"id\"]) Desc\n" in both.explain()
    assert ids(both.all()) == [2, 1]
    taken = people.where("id", 1).or_where(right)  # the left has neither: the right's are taken
    assert ids(taken.all()) == [1]
    assert ids(left.all()) == [1] and ids(right.all()) == [2]


def test_or_where_nests_without_flattening_and_and_where_wraps_an_or(people):
    q = people.where("id", 1).or_where(people.where("id", 2)).or_where(people.where("id", 3))
    assert "Filter Or([Or([Eq" in q.explain()
    assert ids(q.all()) == [1, 2, 3]
    narrowed = q.gt_where("id", 1)
    assert "Filter And([Or([Or([" in narrowed.explain()
    assert ids(narrowed.all()) == [2, 3]


def test_or_where_needs_a_query_of_the_same_collection(db, people):
    db.register_collection("other", json.dumps(PEOPLE_FIELDS), "id")
    with pytest.raises(ValueError, match="^or_where requires the same collection$"):
        people.where("id", 1).or_where(db.collection("other").where("id", 1))
    with pytest.raises(TypeError) as e:
        people.where("id", 1).or_where(people)
    assert str(e.value) == "argument 'other': 'Collection' object is not an instance of 'Query'"


def test_or_where_chains_deeper_than_the_nesting_limit_are_refused_where_they_are_built(people):
    query = people.where("id", 1)
    for pk in range(127):  # depth 128: the limit itself
        query = query.or_where(people.where("id", pk))
    assert len(query.all()) == 4
    for build in (lambda: query.or_where(people.where("id", 1)), lambda: people.where("id", 1).or_where(query),
                  lambda: query.and_where("id", 1)):
        with pytest.raises(ValueError) as e:
            build()
        assert str(e.value) == "query nesting exceeds maximum depth 128"


def test_order_by_accepts_a_path_the_schema_lacks_and_then_orders_by_primary_key(people):
    assert ids(people.gte_where("id", 0).order_by("nope").all()) == [1, 2, 3, 4]
    assert ids(people.gte_where("id", 0).order_by("nope", desc=True).all()) == [4, 3, 2, 1]


def test_rows_without_the_ordering_value_come_last_ascending_and_first_descending(people):
    assert ids(people.gte_where("id", 0).order_by("age").all()) == [1, 3, 2, 4]
    assert ids(people.gte_where("id", 0).order_by(["age"], desc=True).all()) == [4, 2, 3, 1]
    assert ids(people.gte_where("id", 0).order_by("address.city").order_by("age").all()) == [1, 3, 2, 4]


@pytest.mark.parametrize("desc, order", [(False, [1, 3, 6, 2, 4, 5]), (True, [5, 4, 2, 6, 3, 1])])
@pytest.mark.parametrize("limit", [0, 1, 2, 3, 5, 6, 100])
def test_an_order_on_an_indexed_field_keeps_ties_and_rows_without_a_value_in_place_at_every_limit(
        db, people, desc, order, limit):
    db.insert("people", person(5, email="p5@x", age=None))
    db.insert("people", person(6, email="p6@x", age=35))
    for query in (people.gte_where("id", 0), people.gte_where("name", "")):
        assert ids(query.order_by("age", desc=desc).limit(limit).all()) == order[:limit]
    # Only the rows that pass a condition on another field, in the same order.
    passing = [pk for pk in order if pk >= 4]
    assert ids(people.gte_where("name", "p4").order_by("age", desc=desc).limit(limit).all()) == passing[:limit]


@pytest.mark.parametrize("call, error, message", [
    (lambda q: q.order_by("age", desc=1), TypeError, "argument 'desc': 'int' object is not an instance of 'bool'"),
    (lambda q: q.order_by("age", True), TypeError, "Query.order_by() takes"),
    (lambda q: q.order_by("a..b"), ValueError, "invalid path"),
    (lambda q: q.limit(-1), OverflowError, ""),
    (lambda q: q.limit(2 ** 64), OverflowError, ""),
    (lambda q: q.limit("3"), TypeError, "argument 'n': "),
    (lambda q: q.limit(1.0), TypeError, "argument 'n': "),
])
def test_order_by_and_limit_check_their_arguments(people, call, error, message):
    with pytest.raises(error) as e:
        call(people.where("id", 1))
    assert str(e.value).startswith(message)


def test_limits_cut_the_rows_and_the_engine_checks_the_maximum(people):
    everyone = people.gte_where("id", 0)
    assert everyone.limit(0).all() == []
    assert ids(everyone.limit(2).all()) == [1, 2]
    assert ids(everyone.limit(2).limit(3).all()) == [1, 2, 3]
    too_many = everyone.limit(1048577)
    for run in (too_many.all, too_many.explain):
        with pytest.raises(tarnwick.TarnwickQueryError) as e:
            run()
        assert e.value.args == ("query error: query limit 1048577 exceeds maximum 1048576",)
    assert len(everyone.limit(1048576).all()) == 4


# ---------------------------------------------------------------------------------------------
# Explain texts


def test_an_equality_on_a_unique_index_explains_as_an_index_lookup(people):
    assert people.where("email", "p2@x").explain() == 'Plan:\n  IndexLookup index="by_email" kind=Unique\n'
    assert ids(people.where("email", "p2@x").all()) == [2]


def test_a_range_on_an_index_explains_as_an_index_range_lookup(people):
    query = people.gte_where("age", 30).lt_where("age", 40).limit(3)
    assert query.explain() == (
        "Plan:\n"
        '  IndexRangeLookup index="by_age" kind=NonUnique\n'
        "  KeyRange lo >= Int64(30)\n"
        "  KeyRange hi < Int64(40)\n"
        "  Limit 3\n")
    assert sorted(ids(query.all())) == [1, 3]
    narrowed = query.and_where("name", "p3")
    assert '  ResidualFilter And([Gte { path: FieldPath(["age"]), value: Int64(30) }, ' in narrowed.explain()
    assert ids(narrowed.all()) == [3]


def test_a_condition_no_index_serves_explains_as_a_collection_scan(people):
    query = people.where("name", "p3").order_by("address.city", desc=True)
    assert query.explain() == (
        "Plan:\n"
        "  CollectionScan\n"
        '  Filter Eq { path: FieldPath(["name"]), value: String("p3") }\n'
        '  OrderBy FieldPath(["address", "city"]) Desc\n')


def test_a_query_runs_against_the_schema_of_the_moment(db, people):
    query = people.where("name", "p1")
    assert "CollectionScan" in query.explain()
    indexes = [{"name": "by_name", "path": ["name"], "kind": "index"}]
    db.register_schema_version("people", json.dumps(PEOPLE_FIELDS), json.dumps(indexes), force=True)
    db.rebuild_indexes("people")
    assert query.explain() == 'Plan:\n  IndexLookup index="by_name" kind=NonUnique\n'
    assert ids(query.all()) == [1]


# ---------------------------------------------------------------------------------------------
# Projections


@pytest.mark.parametrize("fields, expected", [
    (["name"], [{"name": "p1"}, {"name": "p4"}]),
    ("name", [{"name": "p1"}, {"name": "p4"}]),
    (("name", "age"), [{"age": 30, "name": "p1"}, {"age": None, "name": "p4"}]),
    (["address.city", ["address", "zip"]], [{"address": {"city": "Oslo", "zip": None}}] * 2),
    ([PathHolder(["address", "city"])], [{"address": {"city": "Oslo"}}] * 2),
    (["address"], [{"address": {"city": "Oslo", "zip": None}}] * 2),
    (None, None),
])
def test_fields_select_paths_of_any_type(people, fields, expected):
    query = people.where("address.city", "Oslo")
    rows = query.all(fields=fields)
    if expected is None:
        assert rows == query.all()
    else:
        assert rows == expected


def test_a_selected_path_a_row_lacks_gives_an_empty_dict(people):
    assert people.where("id", 3).all(fields=["address.city"]) == [{}]
    assert people.all(fields=["address.city"]) == [{"address": {"city": "Oslo"}}, {"address": {"city": "Rome"}}, {},
                                                   {"address": {"city": "Oslo"}}]


@pytest.mark.parametrize("fields, message", [
    ([], "fields must list at least one schema path"),
    ((), "fields must list at least one schema path"),
    (["nope"], 'unknown field path for this collection: ["nope"]'),
    (["name", "address.street"], 'unknown field path for this collection: ["address", "street"]'),
    (["a..b"], "invalid path"),
    ([""], "path must be non-empty"),
    (5, 'path must be a dotted string ("a.b") or list[str]'),
])
def test_bad_fields_raise_before_any_data_is_read(people, fields, message):
    for run in (people.all, people.where("id", 1).all):
        with pytest.raises(ValueError) as e:
            run(fields=fields)
        assert str(e.value) == message


# ---------------------------------------------------------------------------------------------
# Transactions and threads


def test_queries_see_the_staged_writes_of_their_own_transaction(db, people):
    with pytest.raises(KeyError):
        with db.transaction():
            db.insert("people", person(9, age=99))
            assert ids(people.gte_where("age", 90).all()) == [9]
            raise KeyError("roll back")
    assert people.gte_where("age", 90).all() == []


def test_another_threads_transaction_blocks_building_and_running_queries(db, people):
    query = people.where("id", 1)
    with db.transaction():
        for call in (lambda: people.where("id", 1), lambda: query.and_where("id", 1), query.all, query.explain,
                     people.all):
            with pytest.raises(RuntimeError) as e:
                run_in_thread(call)
            assert str(e.value) == BLOCKED
        # Builders that read no schema touch nothing of the handle.
        assert run_in_thread(lambda: query.limit(1).order_by("age")) is not None
    assert ids(run_in_thread(query.all)) == [1]


def test_the_query_classes_cannot_be_made_or_subclassed():
    for cls in (tarnwick.Collection, tarnwick.Query, tarnwick.models.FieldRef):
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


# ---------------------------------------------------------------------------------------------
# Result dicts


# Short texts that differ in one byte, or only in length, at every length up to past 16 bytes.
TEXTS = ([""] + ["x" * n for n in range(1, 19)] + ["x" * n + "y" for n in range(18)] +
         ["y" + "x" * n for n in range(18)] + ["é", "ée", "日本", "日本語", "x\x00", "\x00x"])


def test_results_that_repeat_short_texts_keep_every_text_apart(db):
    rows = [person(pk, name=TEXTS[pk % len(TEXTS)], tags=[TEXTS[pk * 7 % len(TEXTS)], TEXTS[pk % 5]],
                   address={"city": TEXTS[pk * 3 % len(TEXTS)], "zip": TEXTS[pk * 11 % len(TEXTS)]})
            for pk in range(1, 401)]
    for row in rows:
        db.insert("people", row)
    # The rows come in the order of their key bytes; compared by id, keys in order.
    expected = [list(stored(row["id"], **row).items()) for row in rows]
    got = sorted(db.collection("people").all(), key=lambda row: row["id"])
    assert [list(row.items()) for row in got] == expected
    got = sorted(db.collection("people").gte_where("id", 1).all(fields=["name", "id"]), key=lambda row: row["id"])
    assert got == [{"id": row["id"], "name": row["name"]} for row in rows]


def test_results_mixing_rows_of_two_schema_versions_keep_each_rows_own_names(db):
    fields = [{"path": ["id"], "type": "int64"}, {"path": ["name"], "type": "string"}]
    db.register_collection("notes", json.dumps(fields), "id", "[]")
    # Runs of one shape and of the other, then alternating shapes.
    old = [1, 2, 3, 7, 9, 11, 13, 14]
    for pk in old:
        db.insert("notes", {"id": pk, "name": f"n{pk}"})
    fields.append({"path": ["note"], "type": {"optional": "string"}})
    db.register_schema_version("notes", json.dumps(fields), "[]", force=True)
    for pk in (4, 5, 6, 8, 10, 12, 15):
        db.insert("notes", {"id": pk, "name": f"n{pk}", "note": f"t{pk}"})
    expected = [{"id": pk, "name": f"n{pk}"} if pk in old else {"id": pk, "name": f"n{pk}", "note": f"t{pk}"}
                for pk in range(1, 16)]
    got = sorted(db.collection("notes").all(), key=lambda row: row["id"])
    assert [list(row.items()) for row in got] == [list(row.items()) for row in expected]
