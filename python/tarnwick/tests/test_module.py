"""The module's start-up surface: names, classes, exception types, error mapping, argument errors.

Engine errors are produced through ``_raise_engine_error`` of the test-only module
``_tarnwick_testing``, which raises what the module's one error mapping makes of the engine error
it describes.
"""

import importlib
import pathlib
import sys
import tomllib

import _tarnwick_testing as hooks
import pytest

import tarnwick
from tarnwick import models, dbapi

MODULE_ALL = [
    "__doc__", "__version__", "Database", "Transaction", "AsyncDatabase", "AsyncTransaction", "Collection",
    "Query", "AsyncCollection", "AsyncQuery", "TarnwickFormatError", "TarnwickSchemaError",
    "TarnwickValidationError", "TarnwickQueryError", "TarnwickTransactionError", "models", "dbapi",
]
MODELS_ALL = [
    "collection", "async_collection", "plan", "apply", "async_plan", "async_apply", "index", "unique",
    "constrained", "ModelCollection", "ModelQuery", "AsyncModelCollection", "AsyncModelQuery", "IndexSpec",
    "ConstraintSpec", "FieldRef",
]
DBAPI_ALL = ["connect", "Connection", "Cursor"]

# (where, name, docstring or None)
CLASSES = [
    (tarnwick, "Database", "Python `Database`: Tarnwick engine with concurrent reads and exclusive writes."),
    (tarnwick, "Transaction",
     "Context manager returned by ``Database.transaction()`` (``with`` / ``__enter__`` / ``__exit__``)."),
    (tarnwick, "AsyncDatabase", ...),
    (tarnwick, "AsyncTransaction", "Async context manager for ``AsyncDatabase.transaction()``."),
    (tarnwick, "Collection", None),
    (tarnwick, "Query", None),
    (tarnwick, "AsyncCollection", None),
    (tarnwick, "AsyncQuery", None),
    (models, "ModelCollection", "A registered model-backed collection."),
    (models, "ModelQuery", "Query builder that returns model instances."),
    (models, "AsyncModelCollection", "Async model-backed collection (see [`AsyncDatabase`])."),
    (models, "AsyncModelQuery", "Async query builder returning model instances."),
    (models, "IndexSpec", None),
    (models, "ConstraintSpec", None),
    (models, "FieldRef", None),
    (dbapi, "Connection", None),
    (dbapi, "Cursor", None),
]

EXCEPTIONS = [
    ("TarnwickFormatError", ValueError),
    ("TarnwickSchemaError", ValueError),
    ("TarnwickValidationError", ValueError),
    ("TarnwickQueryError", ValueError),
    ("TarnwickTransactionError", RuntimeError),
]


# ---------------------------------------------------------------------------------------------
# Module attributes


def test_module_names_version_and_documentation():
    with open(pathlib.Path(__file__).resolve().parents[3] / "pyproject.toml", "rb") as f:
        assert tarnwick.__version__ == tomllib.load(f)["project"]["version"]
    assert tarnwick.__all__ == MODULE_ALL
    assert models.__all__ == MODELS_ALL
    assert dbapi.__all__ == DBAPI_ALL
    for module in (tarnwick, models, dbapi):
        for name in module.__all__:
            assert hasattr(module, name), name
    first, second = tarnwick.__doc__.split("\n\n")
    assert "``tarnwick.dbapi``" in second and "``AsyncDatabase``" in second and "``fields_json``" in second


def test_the_module_holds_only_its_public_names_and_no_test_function():
    dunders = {name for name in dir(tarnwick) if name.startswith("__") and name.endswith("__")}
    assert sorted(set(dir(tarnwick)) - dunders) == sorted(set(MODULE_ALL) - {"__doc__", "__version__"})
    assert not [name for name in dir(tarnwick) if name.startswith("_") and not name.startswith("__")]
    for name in dir(hooks):
        if not name.startswith("__"):
            assert not hasattr(tarnwick, name), name


def test_submodules_are_attributes_only():
    assert models.__name__ == "models"
    assert dbapi.__name__ == "dbapi"
    assert "tarnwick.models" not in sys.modules and "models" not in sys.modules
    with pytest.raises(ImportError):
        importlib.import_module("tarnwick.models")
    with pytest.raises(ImportError):
        importlib.import_module("tarnwick.dbapi")


def test_functions_carry_text_signatures():
    expected = {
        models.collection: "(db, model_cls)",
        models.async_collection: "(db, model_cls)",
        models.plan: "(db, model_cls)",
        models.apply: "(db, model_cls, *, force=False)",
        models.async_plan: "(db, model_cls)",
        models.async_apply: "(db, model_cls, *, force=False)",
        models.index: "(field, name=None)",
        models.unique: "(field, name=None)",
        models.constrained: "(**kwargs)",
        dbapi.connect: "(path)",
    }
    for function, signature in expected.items():
        assert function.__text_signature__ == signature, function.__name__
    assert models.index.__doc__ is None
    assert models.constrained.__doc__ == (
        "Create a constraint spec for `typing.Annotated` metadata.\n\nExample:\n"
        "    year: Annotated[int, tarnwick.models.constrained(min_i64=0)]")


def test_a_second_execution_reuses_the_class_and_exception_objects():
    saved = sys.modules.pop("tarnwick")
    try:
        again = importlib.import_module("tarnwick")
        assert again is not saved
        assert again.__all__ == MODULE_ALL
        assert again.Database is saved.Database
        assert again.models.FieldRef is saved.models.FieldRef
        assert again.TarnwickSchemaError is saved.TarnwickSchemaError
    finally:
        sys.modules["tarnwick"] = saved


def test_import_in_a_sub_interpreter_is_refused():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interp = interpreters.create()
    try:
        with pytest.raises(interpreters.RunFailedError, match="ImportError.*sub-interpreter"):
            interpreters.run_string(interp, "import tarnwick")
    finally:
        interpreters.destroy(interp)
    assert tarnwick.Database.__name__ == "Database"


# ---------------------------------------------------------------------------------------------
# Classes


@pytest.mark.parametrize("where,name,doc", CLASSES, ids=[c[1] for c in CLASSES])
def test_classes_are_neither_constructible_nor_subclassable(where, name, doc):
    cls = getattr(where, name)
    assert cls.__name__ == name
    assert cls.__module__ == "builtins"
    assert cls.__bases__ == (object,)
    if doc is ...:
        assert "asyncio" in cls.__doc__ and "thread pool" in cls.__doc__
    else:
        assert cls.__doc__ == doc
    assert cls.__dictoffset__ == 0 and cls.__weakrefoffset__ == 0
    with pytest.raises(TypeError, match=rf"^cannot create 'builtins\.{name}' instances$"):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_index_spec_attributes_are_read_only_copies():
    spec = models.index("email")
    assert (spec.field, spec.name, spec.unique) == ("email", None, False)
    named = models.unique("name", "by_name")
    assert (named.field, named.name, named.unique) == ("name", "by_name", True)
    assert type(spec) is models.IndexSpec
    for attribute in ("field", "name", "unique"):
        with pytest.raises(AttributeError):
            setattr(spec, attribute, "x")


def test_constrained_keeps_keyword_order_and_the_objects_themselves():
    marker = object()
    specs = models.constrained(min_i64=0, pattern=marker, max_i64=None)
    assert [type(s) for s in specs] == [models.ConstraintSpec] * 3
    assert [s.kind for s in specs] == ["min_i64", "pattern", "max_i64"]
    assert specs[0].value == 0
    assert specs[1].value is marker
    assert specs[2].value is None
    assert models.constrained() == []
    with pytest.raises(AttributeError):
        specs[0].kind = "other"


# ---------------------------------------------------------------------------------------------
# Exception types


@pytest.mark.parametrize("name,base", EXCEPTIONS)
def test_exception_types(name, base):
    exc = getattr(tarnwick, name)
    assert exc.__module__ == "tarnwick"
    assert exc.__name__ == name
    assert exc.__bases__ == (base,)
    assert exc.__doc__ is None
    made_by_python = exc("text")
    assert not hasattr(made_by_python, "code") and not hasattr(made_by_python, "details")


def test_only_the_transaction_error_is_not_a_value_error():
    assert issubclass(tarnwick.TarnwickTransactionError, RuntimeError)
    assert not issubclass(tarnwick.TarnwickTransactionError, ValueError)


# ---------------------------------------------------------------------------------------------
# Engine errors to exceptions

ENGINE_ERRORS = [
    # (hook arguments, exception type name, message, code, details)
    (("schema", "UnknownCollection"), dict(id=3), "TarnwickSchemaError",
     "schema error: unknown collection id 3", "schema", {"id": "3", "variant": "unknown_collection"}),
    (("schema", "InvalidFieldPath"), {}, "TarnwickSchemaError",
     "schema error: invalid field path", "schema", {"variant": "invalid_field_path"}),
    (("format", "InvalidCatalogPayload"), dict(message="field length 16777217 exceeds maximum 16777216"),
     "TarnwickFormatError", "format error: invalid catalog payload: field length 16777217 exceeds maximum 16777216",
     "format", {"message": "field length 16777217 exceeds maximum 16777216", "variant": "invalid_catalog_payload"}),
    (("format", "RecordPayloadTypeMismatch"), {}, "TarnwickFormatError",
     "format error: record payload type does not match schema", "format",
     {"variant": "record_payload_type_mismatch"}),
    (("validation",), dict(message="value is below the minimum"), "TarnwickValidationError",
     "validation error: value is below the minimum", "validation", {"message": "value is below the minimum"}),
    (("validation",), dict(path=["address", "zip"], message="bad value"), "TarnwickValidationError",
     "validation error at address.zip: bad value", "validation", {"message": "bad value", "path": "address.zip"}),
    (("transaction", "NoActiveTransaction"), {}, "TarnwickTransactionError",
     "transaction error: no active transaction", "transaction", {"variant": "no_active_transaction"}),
    (("transaction", "NestedTransaction"), {}, "TarnwickTransactionError",
     "transaction error: nested transactions are not supported", "transaction",
     {"variant": "nested_transaction"}),
    (("query",), dict(message="limit 0 is out of range"), "TarnwickQueryError",
     "query error: limit 0 is out of range", "query", {"message": "limit 0 is out of range"}),
]


@pytest.mark.parametrize("args,kwargs,exc_name,message,code,details", ENGINE_ERRORS,
                         ids=[f"{e[0][0]}-{e[0][1] if len(e[0]) > 1 else ''}" for e in ENGINE_ERRORS])
def test_engine_errors_become_module_exceptions(args, kwargs, exc_name, message, code, details):
    with pytest.raises(getattr(tarnwick, exc_name)) as info:
        hooks._raise_engine_error(*args, **kwargs)
    assert type(info.value) is getattr(tarnwick, exc_name)
    assert info.value.args == (message,)
    assert info.value.code == code
    assert type(info.value.details) is dict
    assert info.value.details == details
    assert list(info.value.details) == sorted(details)


@pytest.mark.parametrize("kwargs,text,errno", [
    (dict(text="database opened read-only"), "database opened read-only", None),
    (dict(errno=2), "(os error 2)", 2),
])
def test_io_errors_become_os_errors_with_the_text_alone(kwargs, text, errno):
    with pytest.raises(OSError) as info:
        hooks._raise_engine_error("io", **kwargs)
    assert type(info.value) is OSError
    assert len(info.value.args) == 1
    assert info.value.args[0].endswith(text) and not info.value.args[0].startswith("i/o error")
    assert str(info.value) == info.value.args[0]
    assert info.value.errno == errno  # the operating system's code, when there is one
    assert info.value.strerror is None and info.value.filename is None
    assert not hasattr(info.value, "code") and not hasattr(info.value, "details")


def test_not_implemented_becomes_runtime_error():
    with pytest.raises(RuntimeError) as info:
        hooks._raise_engine_error("not_implemented")
    assert type(info.value) is RuntimeError
    assert info.value.args == ("not implemented",)
    assert not hasattr(info.value, "code") and not hasattr(info.value, "details")


# ---------------------------------------------------------------------------------------------
# Argument errors, in the interpreter's wording

probe = hooks._argument_probe  # (a, /, b, c=None, *, d, e=None)


@pytest.mark.parametrize("call,message", [
    (lambda: probe(), "_argument_probe() missing 2 required positional arguments: 'a' and 'b'"),
    (lambda: probe(1), "_argument_probe() missing 1 required positional argument: 'b'"),
    (lambda: probe(1, 2), "_argument_probe() missing 1 required keyword argument: 'd'"),
    (lambda: probe(1, 2, 3, 4, d=5), "_argument_probe() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda: probe(1, 2, b=3, d=4), "_argument_probe() got multiple values for argument 'b'"),
    (lambda: probe(1, 2, d=4, f=5), "_argument_probe() got an unexpected keyword argument 'f'"),
    (lambda: probe(a=1, b=2, d=4),
     "_argument_probe() got some positional-only arguments passed as keyword arguments: 'a'"),
    (lambda: hooks._raise_engine_error(),
     "_raise_engine_error() missing 1 required positional argument: 'category'"),
    (lambda: dbapi.connect(), "connect() missing 1 required positional argument: 'path'"),
    (lambda: dbapi.connect("a", "b"), "connect() takes 1 positional arguments but 2 were given"),
    (lambda: models.index("a", "b", "c"), "index() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: models.apply(None, None, True),
     "apply() takes 2 positional arguments but 3 were given"),
    (lambda: models.constrained(1), "constrained() takes 0 positional arguments but 1 was given"),
    (lambda: models.index(feld="a"), "index() got an unexpected keyword argument 'feld'"),
])
def test_argument_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_arguments_bind_by_position_and_keyword():
    assert probe(1, 2, d=4) == (1, 2, None, 4, None)
    assert probe(1, c=3, b=2, e=5, d=4) == (1, 2, 3, 4, 5)
    assert models.index(name="n", field="f").name == "n"


@pytest.mark.parametrize("call,message", [
    (lambda: models.index(3), "argument 'field': 'int' object is not an instance of 'str'"),
    (lambda: models.index("f", b"n"), "argument 'name': 'bytes' object is not an instance of 'str'"),
    (lambda: models.plan(None, object), "argument 'db': 'None' is not an instance of 'Database'"),
    (lambda: models.async_plan(object(), object), "argument 'db': 'object' object is not an instance of 'AsyncDatabase'"),
    (lambda: dbapi.connect(None), "argument 'path': 'None' is not an instance of 'str'"),
])
def test_wrongly_typed_arguments_name_the_argument_and_keep_the_cause(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert type(info.value.__cause__) is TypeError
    assert str(info.value.__cause__) == message.split(": ", 1)[1]


def test_a_conversion_error_other_than_type_error_passes_unchanged():
    with pytest.raises(OverflowError) as info:
        hooks._raise_engine_error("schema", "UnknownCollection", id=-1)
    assert "argument" not in str(info.value)
