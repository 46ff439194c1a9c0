"""The model layer, synchronous half: model classes read into schemas, the model functions, and
ModelCollection / ModelQuery over both store kinds."""

import dataclasses
import datetime
import enum
import json
import typing
import uuid
from typing import Annotated, List, Optional, Union

import pydantic
import pytest

import tarnwick
from tarnwick import models

UTC = datetime.timezone.utc


def dc(name, fields, **attrs):
    """A dataclass made at run time: fields as (name, hint) or (name, hint, default)."""
    cls = dataclasses.make_dataclass(name, [f if len(f) == 2 else (f[0], f[1], dataclasses.field(default=f[2]))
                                            for f in fields])
    for key, value in attrs.items():
        setattr(cls, key, value)
    return cls


def pd(name, fields, **attrs):
    """A pydantic model made at run time, fields as for `dc`."""
    spec = {f[0]: (f[1], f[2] if len(f) == 3 else ...) for f in fields}
    cls = pydantic.create_model(name, **spec)
    for key, value in attrs.items():
        setattr(cls, key, value)
    return cls


MAKERS = {"dataclass": dc, "pydantic": pd}


def f(name, type_, constraints=None):
    out = {"path": [name], "type": type_}
    if constraints:
        out["constraints"] = constraints
    return out


class Role(enum.Enum):
    ADMIN = "admin"
    USER = "user"


class Mixed(enum.Enum):
    ONE = 1
    HALF = 2.5
    X = "x"
    PAIR = (1, 2)


class Truthy(enum.Enum):
    YES = True


con = models.constrained

# (case, fields as (name, hint[, default]), expected fields JSON). Every case runs as a dataclass and
# as a pydantic model with __tarnwick_primary_key__ "id" and an "id: int" first field.
SCHEMA_CASES = [
    ("scalars", [("s", str), ("f", float), ("b", bool), ("y", bytes), ("u", uuid.UUID), ("t", datetime.datetime)],
     [f("s", "string"), f("f", "float64"), f("b", "bool"), f("y", "bytes"), f("u", "uuid"), f("t", "timestamp")]),
    ("optional_forms", [("a", Optional[int]), ("b", Union[str, None]), ("c", float | None), ("d", None | bool)],
     [f("a", {"optional": "int64"}), f("b", {"optional": "string"}), f("c", {"optional": "float64"}),
      f("d", {"optional": "bool"})]),
    ("lists", [("a", list[str]), ("b", List[int]), ("c", Optional[list[str]]), ("d", list[list[bool]])],
     [f("a", {"list": "string"}), f("b", {"list": "int64"}), f("c", {"optional": {"list": "string"}}),
      f("d", {"list": {"list": "bool"}})]),
    ("enums", [("r", Role), ("m", Mixed), ("t", Optional[Truthy])],
     [f("r", {"enum": ["admin", "user"]}), f("m", {"enum": ["1", "2.5", "x", "PAIR"]}),
      f("t", {"optional": {"enum": ["1"]}})]),
    ("constraints", [
        ("age", Annotated[int, con(min_i64=0, max_i64=10)]),
        ("name", Annotated[str, con(regex="^a", min_length=1, max_length=5), "doc", con(nonempty=True)[0]]),
        ("score", Annotated[float, con(min_f64=0, max_f64=1.5)]),
        ("big", Annotated[int, con(min_u64=1, max_u64=2 ** 64 - 1)]),
        ("mail", Annotated[str, con(email=None, url=True, non_empty=None)]),
        ("plain", Annotated[int, "just a note"]),
        ("inner", Optional[Annotated[int, con(min_i64=0)[0]]]),
     ],
     [f("age", "int64", [{"min_i64": 0}, {"max_i64": 10}]),
      f("name", "string", [{"regex": "^a"}, {"min_length": 1}, {"max_length": 5}, {"nonempty": True}]),
      f("score", "float64", [{"min_f64": 0.0}, {"max_f64": 1.5}]),
      f("big", "int64", [{"min_u64": 1}, {"max_u64": 2 ** 64 - 1}]),
      f("mail", "string", [{"email": True}, {"url": True}, {"nonempty": True}]),
      f("plain", "int64"), f("inner", {"optional": "int64"})]),
]


def with_id(fields):
    return [("id", int)] + fields


@pytest.mark.parametrize("kind", MAKERS)
@pytest.mark.parametrize("case,fields,want", SCHEMA_CASES, ids=[c[0] for c in SCHEMA_CASES])
def test_model_classes_read_into_their_schemas(kind, case, fields, want):
    model = MAKERS[kind]("Thing", with_id(fields), __tarnwick_primary_key__="id")
    assert_schema(model, "things", [f("id", "int64")] + want, [])


def assert_schema(model, name, fields, indexes, primary_key="id"):
    """The model's schema is exactly `fields` and `indexes`: the model check of `collection`
    accepts a collection registered from them, and planning the model against it changes nothing."""
    db = tarnwick.Database.open_in_memory()
    db.register_collection(name, json.dumps(fields), primary_key, json.dumps(indexes))
    assert models.collection(db, model).name == name
    assert db.collection_names() == [name]
    assert models.plan(db, model) == {"change": "safe", "steps": []}


def test_the_schema_check_tells_a_constraint_apart():
    model = dc("Thing", [("id", int), ("age", Annotated[int, con(min_i64=1)])], __tarnwick_primary_key__="id")
    with pytest.raises(AssertionError):
        assert_schema(model, "things", [f("id", "int64"), f("age", "int64", [{"min_i64": 0}])], [])


@pytest.mark.parametrize("kind", MAKERS)
def test_nested_model_classes_are_objects_in_hint_order(kind):
    make = MAKERS[kind]
    geo = make("Geo", [("lat", float), ("lon", float)])
    address = make("Address", [("zip", Optional[str]), ("city", str), ("geo", Optional[geo])])
    model = make("Person", [("id", int), ("address", address), ("past", list[address])],
                 __tarnwick_primary_key__="id")
    address_type = {"object": [f("zip", {"optional": "string"}), f("city", "string"),
                               f("geo", {"optional": {"object": [f("lat", "float64"), f("lon", "float64")]}})]}
    assert_schema(model, "persons", [f("id", "int64"), f("address", address_type), f("past", {"list": address_type})],
                  [])


@pytest.mark.parametrize("kind", MAKERS)
def test_indexes_names_and_kinds(kind):
    model = MAKERS[kind]("Member", [("id", int), ("email", str), ("name", str)], __tarnwick_primary_key__="id",
                         __tarnwick_indexes__=[models.unique("email"), models.index("name", "by_name")])
    assert_schema(model, "members", [f("id", "int64"), f("email", "string"), f("name", "string")],
                  [{"name": "email_idx", "path": ["email"], "kind": "unique"},
                   {"name": "by_name", "path": ["name"], "kind": "index"}])


@pytest.mark.parametrize("class_name,collection", [
    ("User", "users"), ("UserProfile", "user_profiles"), ("Address", "addresses"), ("Status", "statuses"),
    ("Box", "boxs"), ("Category", "categorys"), ("XMLNode", "x_m_l_nodes"), ("My_Model", "my__models"),
    ("Ünïcode", "Ünïcodes"), ("", "s"),
])
def test_collection_names_derive_from_the_class_name(class_name, collection):
    model = dc("Named", [("id", int)], __tarnwick_primary_key__="id")
    model.__name__ = class_name
    assert models.collection(tarnwick.Database.open_in_memory(), model).name == collection


@pytest.mark.parametrize("declared,collection", [(None, "addresses"), ("My People", "My People"), ("a B", "a B")])
def test_a_declared_collection_name_is_used_unchanged(declared, collection):
    model = dc("Address", [("id", int)], __tarnwick_primary_key__="id", __tarnwick_collection__=declared)
    assert models.collection(tarnwick.Database.open_in_memory(), model).name == collection


def test_a_primary_key_keeps_its_spaces():
    model = dc("Spaced", [("id", int)], __tarnwick_primary_key__=" id ")
    coll = models.collection(tarnwick.Database.open_in_memory(), model)
    with pytest.raises(AttributeError, match="' id '"):
        coll.delete(model(1))  # the attribute named exactly as the class says


def nested_lists(levels):
    hint = int
    for _ in range(levels):
        hint = list[hint]
    return hint


def nested_classes(count):
    inner = dc("Leaf", [("x", int)])
    for i in range(count - 1):
        inner = dc(f"Level{i}", [("n", inner)])
    return inner


class Plain:
    __tarnwick_primary_key__ = "id"
    id: int


@dataclasses.dataclass
class Unresolved:
    __tarnwick_primary_key__ = "id"
    id: "NoSuchName"  # noqa: F821


def bad(fields, **attrs):
    return dc("Bad", [("id", int)] + fields, **{"__tarnwick_primary_key__": "id", **attrs})


MODEL_ERRORS = [
    ("no_primary_key", dc("Bad", [("id", int)]), ValueError,
     'model must define __tarnwick_primary_key__ = "field"'),
    ("primary_key_checked_before_kind", type("Bare", (), {}), ValueError,
     'model must define __tarnwick_primary_key__ = "field"'),
    ("primary_key_not_str", dc("Bad", [("id", int)], __tarnwick_primary_key__=7), ValueError,
     "__tarnwick_primary_key__ must be a string field name"),
    ("primary_key_blank", dc("Bad", [("id", int)], __tarnwick_primary_key__=" \u3000"), ValueError,
     "__tarnwick_primary_key__ cannot be empty"),
    ("not_a_model_class", Plain, ValueError, "model must be a dataclass or a pydantic.BaseModel subclass"),
    ("collection_name_not_str", bad([], __tarnwick_collection__=5), TypeError,
     "'int' object is not an instance of 'str'"),
    ("bare_list", bad([("a", list)]), ValueError, "unsupported model field type: <class 'list'>"),
    ("bare_typing_list", bad([("a", typing.List)]), ValueError, "List must have one type argument"),
    ("date", bad([("a", datetime.date)]), ValueError, "unsupported model field type: <class 'datetime.date'>"),
    ("union_of_two", bad([("a", Union[int, str])]), TypeError, "issubclass"),
    ("dict", bad([("a", dict[str, int])]), ValueError, "unsupported model field type: dict[str, int]"),
    ("unresolvable_hint", Unresolved, NameError, "NoSuchName"),
    ("u64_bound_below_zero", bad([("a", Annotated[int, con(min_u64=-1)])]), OverflowError, ""),
    ("i64_bound_not_int", bad([("a", Annotated[int, con(min_i64="0")])]), TypeError, ""),
    ("kind_case_matters", bad([("a", Annotated[int, con(Min_I64=0)])]), ValueError,
     "unknown constraint kind Min_I64"),
    ("bound_without_value", bad([("a", Annotated[int, con(max_length=None)])]), ValueError,
     "max_length requires a value"),
    ("regex_not_str", bad([("a", Annotated[str, con(regex=3)])]), TypeError,
     "'int' object is not an instance of 'str'"),
    ("indexes_not_a_list", bad([], __tarnwick_indexes__=(models.index("id"),)), ValueError,
     "__tarnwick_indexes__ must be a list of tarnwick.models.index/unique specs"),
    ("index_item_not_a_spec", bad([], __tarnwick_indexes__=["id"]), ValueError,
     "__tarnwick_indexes__ must contain IndexSpec values from tarnwick.models.index/unique"),
    ("index_field_empty", bad([], __tarnwick_indexes__=[models.index("")]), ValueError,
     "invalid index field : schema error: invalid field path"),
    ("lists_too_deep", bad([("a", nested_lists(32))]), ValueError, "model type nesting too deep"),
    ("classes_too_deep", bad([("a", nested_classes(16))]), ValueError, "model type nesting too deep"),
]


@pytest.mark.parametrize("case,model,error,text", MODEL_ERRORS, ids=[c[0] for c in MODEL_ERRORS])
def test_model_class_errors(case, model, error, text):
    with pytest.raises(error) as info:
        models.collection(tarnwick.Database.open_in_memory(), model)
    assert type(info.value) is error
    assert text in str(info.value)


def test_an_empty_field_name_is_refused():
    model = dc("Bad", [("id", int)], __tarnwick_primary_key__="id")
    model.__annotations__[""] = int
    with pytest.raises(ValueError, match="^invalid field name : schema error: invalid field path$"):
        models.collection(tarnwick.Database.open_in_memory(), model)


@pytest.mark.parametrize("depth,ok", [(31, True), (32, False)])
def test_list_nesting_up_to_the_limit(depth, ok):
    model = bad([("a", nested_lists(depth))])
    db = tarnwick.Database.open_in_memory()
    if ok:
        models.collection(db, model)
    else:
        with pytest.raises(ValueError, match="model type nesting too deep"):
            models.collection(db, model)


def test_fifteen_nested_classes_are_accepted():
    models.collection(tarnwick.Database.open_in_memory(), bad([("a", nested_classes(15))]))


def test_field_refs_are_installed_where_the_class_has_no_attribute():
    model = dc("Ref", [("id", int), ("email", str), ("age", int, 7)], __tarnwick_primary_key__="id")
    models.collection(tarnwick.Database.open_in_memory(), model)
    assert type(model.email) is models.FieldRef and model.email.path == ["email"]
    assert model.age == 7
    first = model.email
    models.collection(tarnwick.Database.open_in_memory(), model)
    assert model.email is first


def test_field_refs_stay_when_a_later_step_fails():
    model = dc("Ref", [("id", int), ("when", datetime.date)], __tarnwick_primary_key__="id")
    with pytest.raises(ValueError):
        models.collection(tarnwick.Database.open_in_memory(), model)
    assert model.when.path == ["when"]


# ---------------------------------------------------------------------------------------------
# collection, plan and apply


@dataclasses.dataclass
class Book:
    __tarnwick_primary_key__ = "isbn"
    __tarnwick_indexes__ = [models.index("year")]
    isbn: str
    title: str
    year: Annotated[int, models.constrained(min_i64=0)]


def test_collection_registers_once_then_checks(opened):
    db = opened.db
    books = models.collection(db, Book)
    assert type(books) is models.ModelCollection and books.name == "books"
    books.insert(Book("1", "A", 2000))
    image = db.snapshot_bytes() if opened.kind == "memory" else None
    again = models.collection(db, Book)
    assert again is not books and again.name == "books"
    assert db.plan_schema_version("books", json.dumps([f("isbn", "string"), f("title", "string"),
                                                       f("year", "int64", [{"min_i64": 0}])]),
                                  json.dumps([{"name": "year_idx", "path": ["year"], "kind": "index"}])) == {
        "change": "safe", "steps": []}
    if image is not None:
        assert db.snapshot_bytes() == image  # the check wrote nothing


def test_collection_refuses_a_changed_model(db):
    models.collection(db, Book)
    changed = dc("Book", [("isbn", str), ("title", int), ("year", int)], __tarnwick_primary_key__="isbn",
                 __tarnwick_indexes__=[models.index("year")])
    with pytest.raises(tarnwick.TarnwickFormatError, match="record payload type does not match schema"):
        models.collection(db, changed)
    extra_index = dc("Book", [("isbn", str), ("title", str)], __tarnwick_primary_key__="isbn",
                     __tarnwick_indexes__=[models.unique("title")])
    with pytest.raises(tarnwick.TarnwickSchemaError, match='unknown index "title_idx"'):
        models.collection(db, extra_index)
    other_key = dc("Book", [("isbn", str)], __tarnwick_primary_key__="title")
    with pytest.raises(tarnwick.TarnwickSchemaError, match="primary field"):
        models.collection(db, other_key)
    unknown = dc("Book", [("isbn", str), ("pages", int)], __tarnwick_primary_key__="isbn")
    with pytest.raises(tarnwick.TarnwickSchemaError, match="unknown field"):
        models.collection(db, unknown)


def test_collection_is_refused_inside_another_threads_transaction(db):
    from conftest import run_in_thread
    with db.transaction():
        with pytest.raises(RuntimeError, match="operation blocked"):
            run_in_thread(models.collection, db, Book)


def test_plan_and_apply_need_no_primary_key(db):
    models.collection(db, Book)
    newer = dc("Book", [("isbn", str), ("title", str), ("year", int), ("pages", Optional[int])],
               __tarnwick_indexes__=[models.index("year")])
    assert models.plan(db, newer) == {"change": "breaking", "reason": 'constraints changed for field ["year"]',
                                      "steps": []}
    same_constraints = dc("Book", [("isbn", str), ("title", str),
                                   ("year", Annotated[int, models.constrained(min_i64=0)]),
                                   ("pages", Optional[int])], __tarnwick_indexes__=[models.index("year")])
    assert models.plan(db, same_constraints) == {"change": "safe", "steps": []}
    assert models.apply(db, same_constraints) == 2
    assert models.apply(db, newer, force=True) == 3
    with pytest.raises(TypeError, match="argument 'force'"):
        models.apply(db, newer, force=1)


def test_plan_of_an_unregistered_collection_is_the_databases_error(db):
    with pytest.raises(tarnwick.TarnwickSchemaError, match='unknown collection name "books"'):
        models.plan(db, Book)


def test_database_arguments_are_checked(db):
    for call in (models.collection, models.plan, models.apply):
        with pytest.raises(TypeError, match="argument 'db'"):
            call(object(), Book)


# ---------------------------------------------------------------------------------------------
# ModelCollection and ModelQuery


class Level(enum.IntEnum):
    LOW = 1
    HIGH = 2


class Tag(enum.Enum):
    RED = "red"
    PAIR = (1, 2)


def people_model(kind):
    make = MAKERS[kind]
    address = make("Address", [("city", str), ("zip", Optional[str], None)])
    return make("Person", [("id", int), ("name", str), ("level", int, 1), ("tag", Optional[str], None),
                           ("address", Optional[address], None), ("tags", Optional[list[str]], None),
                           ("seen", datetime.datetime | None, None),
                           ("born", Annotated[Optional[datetime.datetime], "note"], None)],
                __tarnwick_primary_key__="id", __tarnwick_indexes__=[models.index("level")])


@pytest.fixture(params=list(MAKERS))
def people(request, opened):
    model = people_model(request.param)
    return models.collection(opened.db, model), model, request.param


def make_person(model, kind, **values):
    if kind == "pydantic" and "address" in values and isinstance(values["address"], dict):
        values["address"] = model.model_fields["address"].annotation.__args__[0](**values["address"])
    return model(**values)


def test_insert_get_and_conversions(people):
    coll, model, kind = people
    seen = datetime.datetime(2024, 5, 1, 12, 0, tzinfo=UTC)
    coll.insert(make_person(model, kind, id=1, name="a", level=Level.HIGH, tag=Tag.RED, seen=seen,
                            address={"city": "Oslo"}, tags=["x"]))
    got = coll.get(1)
    assert type(got) is model
    assert (got.id, got.name, got.level, got.tag, got.seen, got.tags) == (1, "a", 2, "red", seen, ["x"])
    assert type(got.level) is int
    assert type(got.address).__name__ == "Address" and got.address.city == "Oslo"  # a nested model at any kind
    assert coll.get(got).name == "a"  # an instance is its key
    assert coll.get(2) is None
    if kind == "dataclass":
        coll.insert(make_person(model, kind, id=2, name="b", tag=Tag.PAIR))
        assert coll.get(2).tag == "PAIR"  # neither str nor number: the member's name


def test_timestamps_come_back_as_datetimes_under_every_datetime_hint(people, db):
    coll, model, _ = people
    db.insert("persons", {"id": 1, "name": "a", "level": 1, "seen": 1_000_000, "born": 2_000_000})
    got = coll.get(1)
    assert got.seen == datetime.datetime(1970, 1, 1, 0, 0, 1, tzinfo=UTC)
    assert got.born == datetime.datetime(1970, 1, 1, 0, 0, 2, tzinfo=UTC)
    assert got.level == 1


def test_insert_stores_any_object_the_dump_accepts(people):
    coll, model, kind = people
    other = MAKERS[kind]("Other", [("id", int), ("name", str), ("level", int)])
    coll.insert(other(id=5, name="o", level=3))
    assert coll.get(5).level == 3
    with pytest.raises(tarnwick.TarnwickValidationError, match="level"):
        coll.insert(MAKERS[kind]("Short", [("id", int), ("name", str)])(id=6, name="s"))


def test_delete_by_key_and_by_instance(people):
    coll, model, kind = people
    for pk in (1, 2):
        coll.insert(make_person(model, kind, id=pk, name=f"p{pk}"))
    assert coll.delete(1) is None
    assert coll.delete(coll.get(2)) is None
    assert coll.delete(3) is None
    assert coll.all() == []


def test_all_and_partial_all(people):
    coll, model, kind = people
    for pk in (2, 1):
        coll.insert(make_person(model, kind, id=pk, name=f"p{pk}"))
    assert [p.id for p in coll.all()] == [1, 2]
    if kind == "pydantic":
        partial = coll.all(fields=["name"])
        assert [p.name for p in partial] == ["p1", "p2"]
        assert all("id" not in p.__dict__ for p in partial)  # built without validation
    else:
        with pytest.raises(TypeError, match="id"):
            coll.all(fields=["name"])
    with pytest.raises(ValueError, match="unknown field path"):
        coll.all(fields=["nope"])


def test_update_merges_the_patch(people):
    coll, model, kind = people
    coll.insert(make_person(model, kind, id=1, name="a", address={"city": "Oslo", "zip": "1"}, tags=["x", "y"]))
    coll.update(1, {"address": {"zip": "2"}, "tags": ["z"], "tag": None})
    got = coll.get(1)
    address = dataclasses.asdict(got.address) if kind == "dataclass" else got.address.model_dump()
    assert address == {"city": "Oslo", "zip": "2"} and got.tags == ["z"] and got.tag is None
    coll.update(1, make_person(model, kind, id=1, name="b"))
    got = coll.get(1)
    assert (got.name, got.address, got.tags) == ("b", None, None)  # every field of the instance
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        coll.update(1, {"name": "c", 5: "x"})
    assert coll.get(1).name == "b"
    with pytest.raises(ValueError, match="^cannot update missing row$"):
        coll.update(9, object())


def test_where_accepts_field_refs_dotted_strings_and_lists(people):
    coll, model, kind = people
    coll.insert(make_person(model, kind, id=1, name="a", address={"city": "Oslo"}))
    coll.insert(make_person(model, kind, id=2, name="b", address={"city": "Rome"}))
    for path in (model.name, "name", ["name"]):
        query = coll.where(path, "b")
        assert type(query) is models.ModelQuery
        assert [p.id for p in query.all()] == [2]
    assert [p.id for p in coll.where("address.city", "Oslo").all()] == [1]
    with pytest.raises(ValueError, match="unknown field path"):
        coll.where("nope", 1)


def test_model_query_builders(people):
    coll, model, kind = people
    for pk in range(1, 6):
        coll.insert(make_person(model, kind, id=pk, name=f"p{pk}", level=1 + pk % 2))
    query = coll.where("level", 1)
    assert [p.id for p in query.all()] == [2, 4]
    ordered = query.order_by(model.id, desc=True)
    assert [p.id for p in ordered.all()] == [4, 2]
    assert [p.id for p in ordered.limit(1).all()] == [4]
    assert [p.id for p in ordered.limit(0).all()] == []
    assert [p.id for p in query.and_where("name", "p4").all()] == [4]
    assert [p.id for p in query.all()] == [2, 4]  # builders never change a query
    plan = query.explain()
    assert type(plan) is str and "level" in plan
    assert plan == coll.where("level", 1).explain()
    with pytest.raises(TypeError, match="argument 'desc'"):
        query.order_by("id", desc=1)
    with pytest.raises(OverflowError):
        query.limit(-1)
    with pytest.raises(TypeError, match="argument 'n'"):
        query.limit("1")


def test_select_stores_a_selection_for_all(people):
    coll, model, kind = people
    coll.insert(make_person(model, kind, id=1, name="a", level=2))
    query = coll.where("id", 1)
    if kind == "pydantic":
        selected = query.select([model.name, "level"])
        assert [(p.name, p.level) for p in selected.all()] == [("a", 2)]
        assert "id" not in selected.all()[0].__dict__
        assert [p.id for p in selected.all(fields=["id"])] == [1]  # the argument wins for one call
        whole = query.select(None).all()  # None is a selection too: whole rows, still unvalidated
        assert whole[0].id == 1 and whole[0].name == "a"
        assert [p.name for p in query.select(model.name).all()] == ["a"]
    else:
        everything = [field.name for field in dataclasses.fields(model)]
        assert [p.name for p in query.select(everything).all()] == ["a"]
        with pytest.raises(TypeError):
            query.select(["name"]).all()


def test_model_collection_name_is_read_only(people):
    coll, _, _ = people
    assert coll.name == "persons"
    with pytest.raises(AttributeError):
        coll.name = "x"
    with pytest.raises(TypeError):
        models.ModelCollection()


def test_operations_go_through_the_databases_gate(people, db):
    from conftest import run_in_thread
    coll, model, kind = people
    with db.transaction():
        coll.insert(make_person(model, kind, id=1, name="a"))
        assert coll.get(1).name == "a"
        with pytest.raises(RuntimeError, match="operation blocked"):
            run_in_thread(coll.get, 1)
    assert coll.get(1).name == "a"


# ---------------------------------------------------------------------------------------------
# A pydantic model through a file database and a reopen


class Address(pydantic.BaseModel):
    city: str
    zip: Optional[str] = None


class Customer(pydantic.BaseModel):
    __tarnwick_primary_key__ = "id"
    __tarnwick_indexes__ = [models.unique("email")]
    id: uuid.UUID
    email: Annotated[str, models.constrained(email=True)]
    role: Role = Role.USER
    address: Optional[Address] = None
    since: Optional[datetime.datetime] = None
    data: bytes = b""


def test_pydantic_round_trip_through_a_file_and_a_reopen(tmp_path):
    path = str(tmp_path / "shop.tarnwick")
    key = uuid.uuid4()
    since = datetime.datetime(2023, 3, 4, 5, 6, 7, 890000, tzinfo=UTC)
    db = tarnwick.Database.open(path)
    customers = models.collection(db, Customer)
    original = Customer(id=key, email="ada@example.com", role=Role.ADMIN, address=Address(city="London"),
                        since=since, data=b"\x00\x01")
    customers.insert(original)
    with pytest.raises(tarnwick.TarnwickValidationError):
        customers.insert(Customer(id=uuid.uuid4(), email="not an email"))
    del customers, db
    db = tarnwick.Database.open(path)
    customers = models.collection(db, Customer)
    assert customers.get(key) == original
    assert customers.where(Customer.email, "ada@example.com").all() == [original]
    customers.update(key, {"address": {"zip": "N1"}})
    assert customers.get(key).address == Address(city="London", zip="N1")


def test_without_pydantic_only_dataclasses_are_models(monkeypatch):
    monkeypatch.setitem(__import__("sys").modules, "pydantic", None)  # the import now fails
    db = tarnwick.Database.open_in_memory()
    with pytest.raises(ValueError, match="model must be a dataclass or a pydantic.BaseModel subclass"):
        models.collection(db, Customer)
    assert models.collection(db, Book).name == "books"
