"""Conversion between Python values and the engine's row values, per field type, and rows to dicts.

The conversions are reached through the test-only module ``_tarnwick_testing``:
``_convert_roundtrip`` converts a value under a field type and back, returning the engine value's
debug text and the value back; ``_row_roundtrip`` does the same for a dict under a schema. Field types are written as
"int64" or ("optional", T), ("list", T), ("object", [(path, T), ...]), ("enum", [names]).
"""

import datetime
import uuid

import _tarnwick_testing as hooks
import pytest

UTC = datetime.timezone.utc
INT64_MAX = 2**63 - 1
INT64_MIN = -(2**63)
U = uuid.UUID("12345678-1234-5678-9abc-def012345678")
U_DEBUG = "Uuid([18, 52, 86, 120, 18, 52, 86, 120, 154, 188, 222, 240, 18, 52, 86, 120])"
TIMESTAMP_ERROR = "timestamp field expects int64 (Unix microseconds) or datetime.datetime"


def convert(field_type, value, **kw):
    return hooks._convert_roundtrip(field_type, value, **kw)


class Index:
    """Not an int, but usable as one."""

    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


class Floaty:
    def __float__(self):
        return 2.5


class Stamp(datetime.datetime):
    """A datetime whose timestamp() says whatever the test wants."""

    seconds = 0.0

    def timestamp(self):
        return type(self).seconds


def stamp(seconds):
    cls = type("S", (Stamp,), {"seconds": seconds})
    return cls(2000, 1, 1, tzinfo=UTC)


class ShortUuid(uuid.UUID):
    @property
    def bytes(self):
        return b"\x00" * 15


class Bytes2(bytes):
    pass


class List2(list):
    pass


class Dict2(dict):
    pass


OBJ = ("object", [("b", ("optional", "string")), ("a", "int64")])

# (field type, value, debug text of the engine value, value back)
ACCEPTED = [
    # Bool
    ("bool", True, "Bool(true)", True),
    ("bool", False, "Bool(false)", False),
    # Int64: bool and __index__ count as ints
    ("int64", 42, "Int64(42)", 42),
    ("int64", True, "Int64(1)", 1),
    ("int64", Index(-7), "Int64(-7)", -7),
    ("int64", INT64_MAX, f"Int64({INT64_MAX})", INT64_MAX),
    ("int64", INT64_MIN, f"Int64({INT64_MIN})", INT64_MIN),
    # Uint64
    ("uint64", 0, "Uint64(0)", 0),
    ("uint64", 2**64 - 1, "Uint64(18446744073709551615)", 2**64 - 1),
    ("uint64", Index(5), "Uint64(5)", 5),
    ("uint64", True, "Uint64(1)", 1),
    # Float64: the interpreter's float conversion
    ("float64", 1.5, "Float64(1.5)", 1.5),
    ("float64", 3, "Float64(3.0)", 3.0),
    ("float64", True, "Float64(1.0)", 1.0),
    ("float64", Index(4), "Float64(4.0)", 4.0),
    ("float64", Floaty(), "Float64(2.5)", 2.5),
    ("float64", -0.0, "Float64(-0.0)", -0.0),
    # String
    ("string", "", 'String("")', ""),
    ("string", "h\u00e9llo \U0001f600", 'String("h\u00e9llo \U0001f600")', "h\u00e9llo \U0001f600"),
    # Bytes: bytes-like as they are, other sequences item by item
    ("bytes", b"\x00\xff", "Bytes([0, 255])", b"\x00\xff"),
    ("bytes", bytearray(b"ab"), "Bytes([97, 98])", b"ab"),
    ("bytes", Bytes2(b"z"), "Bytes([122])", b"z"),
    ("bytes", memoryview(b"mv"), "Bytes([109, 118])", b"mv"),
    ("bytes", [1, 2, Index(255)], "Bytes([1, 2, 255])", b"\x01\x02\xff"),
    ("bytes", (0,), "Bytes([0])", b"\x00"),
    ("bytes", b"", "Bytes([])", b""),
    # Uuid
    ("uuid", U, U_DEBUG, U),
    ("uuid", U.bytes, U_DEBUG, U),
    ("uuid", bytearray(U.bytes), U_DEBUG, U),
    ("uuid", memoryview(U.bytes), U_DEBUG, U),
    ("uuid", list(U.bytes), U_DEBUG, U),
    ("uuid", tuple(U.bytes), U_DEBUG, U),
    ("uuid", str(U), U_DEBUG, U),
    ("uuid", U.hex, U_DEBUG, U),
    ("uuid", "{" + str(U).upper() + "}", U_DEBUG, U),
    ("uuid", "urn:uuid:" + str(U), U_DEBUG, U),
    # Timestamp: ints are microseconds; datetimes go by their timestamp()
    ("timestamp", 0, "Timestamp(0)", 0),
    ("timestamp", -5, "Timestamp(-5)", -5),
    ("timestamp", True, "Timestamp(1)", 1),
    ("timestamp", Index(9), "Timestamp(9)", 9),
    ("timestamp", INT64_MAX, f"Timestamp({INT64_MAX})", INT64_MAX),
    ("timestamp", datetime.datetime(1970, 1, 1, tzinfo=UTC), "Timestamp(0)", 0),
    ("timestamp", datetime.datetime(1970, 1, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=1))),
     "Timestamp(0)", 0),
    ("timestamp", datetime.datetime(2000, 1, 1, 0, 0, 0, 1, tzinfo=UTC), "Timestamp(946684800000001)",
     946684800000001),
    ("timestamp", datetime.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC), "Timestamp(-1)", -1),
    # Rounding halves away from zero; saturating at the signed 64-bit range, NaN as 0
    ("timestamp", stamp(0.0000005), "Timestamp(1)", 1),
    ("timestamp", stamp(-0.0000005), "Timestamp(-1)", -1),
    ("timestamp", stamp(0.0000025), "Timestamp(3)", 3),
    ("timestamp", stamp(float("nan")), "Timestamp(0)", 0),
    ("timestamp", stamp(1e300), f"Timestamp({INT64_MAX})", INT64_MAX),
    ("timestamp", stamp(-1e300), f"Timestamp({INT64_MIN})", INT64_MIN),
    ("timestamp", stamp(float("inf")), f"Timestamp({INT64_MAX})", INT64_MAX),
    # Optional: None is Null at any depth of Optional, other values go to the inner type
    (("optional", "int64"), None, "Null", None),
    (("optional", "int64"), 5, "Int64(5)", 5),
    (("optional", ("optional", "string")), None, "Null", None),
    (("optional", ("optional", "string")), "x", 'String("x")', "x"),
    (("optional", ("list", "int64")), None, "Null", None),
    (("optional", OBJ), None, "Null", None),
    # List
    (("list", "int64"), [], "List([])", []),
    (("list", "int64"), [1, 2], "List([Int64(1), Int64(2)])", [1, 2]),
    (("list", "int64"), List2([3]), "List([Int64(3)])", [3]),
    (("list", ("optional", "int64")), [None, 1], "List([Null, Int64(1)])", [None, 1]),
    (("list", ("list", "string")), [["a"], []], 'List([List([String("a")]), List([])])', [["a"], []]),
    (("list", "uuid"), [U], f"List([{U_DEBUG}])", [U]),
    # Object: members in byte order of their names, whatever the declared or given order
    (OBJ, {"a": 1}, 'Object({"a": Int64(1), "b": Null})', {"a": 1, "b": None}),
    (OBJ, {"b": None, "a": 1}, 'Object({"a": Int64(1), "b": Null})', {"a": 1, "b": None}),
    (OBJ, Dict2(a=2, b="x"), 'Object({"a": Int64(2), "b": String("x")})', {"a": 2, "b": "x"}),
    (("object", []), {}, "Object({})", {}),
    (("object", [("inner", OBJ)]), {"inner": {"a": 1}},
     'Object({"inner": Object({"a": Int64(1), "b": Null})})', {"inner": {"a": 1, "b": None}}),
    (("optional", OBJ), {"a": 1}, 'Object({"a": Int64(1), "b": Null})', {"a": 1, "b": None}),
    # Enum: any str; membership is validation's concern
    (("enum", ["red", "green"]), "red", 'String("red")', "red"),
    (("enum", ["red", "green"]), "blue", 'String("blue")', "blue"),
    (("optional", ("enum", ["red"])), None, "Null", None),
]


@pytest.mark.parametrize("field_type, value, debug, back", ACCEPTED)
def test_accepted_values_convert_and_come_back(field_type, value, debug, back):
    got_debug, got_back = convert(field_type, value)
    assert got_debug == debug
    assert got_back == back
    assert type(got_back) is type(back)


@pytest.mark.parametrize("field_type, value, debug, back", [c for c in ACCEPTED if not isinstance(c[0], tuple)])
def test_scalar_types_convert_the_same_through_the_scalar_conversion(field_type, value, debug, back):
    assert convert(field_type, value, scalar=True) == (debug, back)


# (field type, value, exception type, exact message or None where the interpreter words it)
REFUSED = [
    # Bool: only bool
    ("bool", 1, TypeError, "'int' object is not an instance of 'bool'"),
    ("bool", None, TypeError, "'None' is not an instance of 'bool'"),
    ("bool", "true", TypeError, "'str' object is not an instance of 'bool'"),
    # Int64
    ("int64", 1.0, TypeError, None),
    ("int64", "1", TypeError, None),
    ("int64", None, TypeError, None),
    ("int64", INT64_MAX + 1, OverflowError, None),
    ("int64", INT64_MIN - 1, OverflowError, None),
    # Uint64
    ("uint64", -1, OverflowError, None),
    ("uint64", 2**64, OverflowError, None),
    ("uint64", Index(-1), OverflowError, None),
    ("uint64", 1.5, TypeError, None),
    ("uint64", "1", TypeError, None),
    # Float64
    ("float64", 10**400, OverflowError, None),
    ("float64", "1.0", TypeError, None),
    ("float64", None, TypeError, None),
    # String
    ("string", b"x", TypeError, "'bytes' object is not an instance of 'str'"),
    ("string", 1, TypeError, "'int' object is not an instance of 'str'"),
    ("string", None, TypeError, "'None' is not an instance of 'str'"),
    ("string", "\ud800", UnicodeEncodeError, None),
    # Bytes
    ("bytes", "ab", TypeError, "'str' object is not an instance of 'bytes'"),
    ("bytes", 5, TypeError, "'int' object is not an instance of 'Sequence'"),
    ("bytes", {1: 2}, TypeError, "'dict' object is not an instance of 'Sequence'"),
    ("bytes", None, TypeError, "'None' is not an instance of 'Sequence'"),
    ("bytes", [256], OverflowError, None),
    ("bytes", [-1], OverflowError, None),
    ("bytes", ["a"], TypeError, None),
    ("bytes", [1.0], TypeError, None),
    # Uuid
    ("uuid", b"\x00" * 15, ValueError, "uuid must be 16 bytes"),
    ("uuid", b"\x00" * 17, ValueError, "uuid must be 16 bytes"),
    ("uuid", ShortUuid(int=1), ValueError, "uuid must be 16 bytes"),
    ("uuid", "not-a-uuid", ValueError, "badly formed hexadecimal UUID string"),
    ("uuid", [0] * 15, AttributeError, None),  # what uuid.UUID says of a list
    ("uuid", bytearray(15), TypeError, None),  # what uuid.UUID says of a bytearray
    ("uuid", list(range(250, 266)), AttributeError, None),  # 16 items, not all bytes
    ("uuid", 5, AttributeError, None),
    # Timestamp
    ("timestamp", 1.5, ValueError, TIMESTAMP_ERROR),
    ("timestamp", datetime.date(1970, 1, 1), ValueError, TIMESTAMP_ERROR),
    ("timestamp", "0", ValueError, TIMESTAMP_ERROR),
    ("timestamp", None, ValueError, TIMESTAMP_ERROR),
    ("timestamp", INT64_MAX + 1, ValueError, TIMESTAMP_ERROR),
    ("timestamp", stamp("not a number"), TypeError, None),
    # Optional looks through to the inner type for values other than None
    (("optional", "int64"), "x", TypeError, None),
    (("optional", ("list", "int64")), (1,), ValueError, "expected list for list type"),
    # List: only list, items by the element type
    (("list", "int64"), (1, 2), ValueError, "expected list for list type"),
    (("list", "int64"), None, ValueError, "expected list for list type"),
    (("list", "int64"), "ab", ValueError, "expected list for list type"),
    (("list", "int64"), [1, "x"], TypeError, None),
    (("list", "string"), ["a", None], TypeError, "'None' is not an instance of 'str'"),
    (("list", ("list", "int64")), [[1], (2,)], ValueError, "expected list for list type"),
    # Object: missing and None members first, then keys that name no member
    (OBJ, {"b": "x"}, ValueError, "missing object field a"),
    (OBJ, {"b": "x", "zz": 1}, ValueError, "missing object field a"),
    (OBJ, {"a": None}, ValueError, "unexpected None for required field a"),
    (OBJ, {"a": None, "zz": 1}, ValueError, "unexpected None for required field a"),
    (OBJ, {"a": 1, "zz": 1}, ValueError, "unknown field in object: zz"),
    (OBJ, {"a": 1, 5: 1}, TypeError, "'int' object is not an instance of 'str'"),
    (OBJ, {"a": 1, "\ud800": 1}, UnicodeEncodeError, None),
    (OBJ, {"a": "1"}, TypeError, None),
    (OBJ, [("a", 1)], ValueError, "expected dict for object type"),
    (OBJ, None, ValueError, "expected dict for object type"),
    (("object", []), {"x": 1}, ValueError, "unknown field in object: x"),
    (("object", [("inner", OBJ)]), {"inner": {}}, ValueError, "missing object field a"),
    # Enum
    (("enum", ["red"]), 1, ValueError, "expected string for enum"),
    (("enum", ["red"]), None, ValueError, "expected string for enum"),
    (("enum", ["red"]), b"red", ValueError, "expected string for enum"),
    (("enum", ["red"]), "\ud800", ValueError, "expected string for enum"),
]


@pytest.mark.parametrize("field_type, value, error, message", REFUSED)
def test_refused_values_raise_their_error(field_type, value, error, message):
    with pytest.raises(error) as info:
        convert(field_type, value)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("field_type", [("optional", "int64"), ("list", "int64"), OBJ, ("enum", ["a"])])
def test_the_scalar_conversion_refuses_composite_types(field_type):
    with pytest.raises(ValueError) as info:
        convert(field_type, 1, scalar=True)
    assert str(info.value) == "internal: scalar_from_py called on composite type"


def test_a_naive_datetime_is_read_as_local_time():
    naive = datetime.datetime(2001, 2, 3, 4, 5, 6, 7)
    assert convert("timestamp", naive)[1] == round(naive.timestamp() * 1e6)


def test_a_failing_timestamp_call_passes_its_error():
    class Broken(datetime.datetime):
        def timestamp(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        convert("timestamp", Broken(2000, 1, 1))


# ---------------------------------------------------------------------------------------------
# Rows

def row(fields, value, primary=None):
    return hooks._row_roundtrip(fields, value, primary)


FLAT = [("id", "int64"), ("name", "string"), ("tags", ("list", "string"))]
ADDRESS = [("id", "int64"), ("address.city", "string"), ("address.zip", ("optional", "string"))]
DEEP = [("a.b.c", "int64"), ("a.b.d", ("optional", "int64")), ("a.e", "string")]
ALL_OPTIONAL = [("a.x", ("optional", "int64")), ("a.y.z", ("optional", "int64"))]


@pytest.mark.parametrize("fields, value, primary, debug, back", [
    (FLAT, {}, None, "Object({})", {}),
    (FLAT, {"name": "x", "id": 1}, "id", 'Object({"id": Int64(1), "name": String("x")})', {"id": 1, "name": "x"}),
    (FLAT, {"tags": ["a"]}, None, 'Object({"tags": List([String("a")])})', {"tags": ["a"]}),
    (ADDRESS, {"id": 1, "address": {"city": "A"}}, "id",
     'Object({"address": Object({"city": String("A"), "zip": Null}), "id": Int64(1)})',
     {"address": {"city": "A", "zip": None}, "id": 1}),
    (ADDRESS, {"address": {"zip": None, "city": "A"}}, "id",
     'Object({"address": Object({"city": String("A"), "zip": Null})})', {"address": {"city": "A", "zip": None}}),
    (ADDRESS, {"address": {"city": "A", "zip": "Z"}}, None,
     'Object({"address": Object({"city": String("A"), "zip": String("Z")})})',
     {"address": {"city": "A", "zip": "Z"}}),
    (DEEP, {"a": {"e": "x", "b": {"c": 1}}}, None,
     'Object({"a": Object({"b": Object({"c": Int64(1), "d": Null}), "e": String("x")})})',
     {"a": {"b": {"c": 1, "d": None}, "e": "x"}}),
    (ALL_OPTIONAL, {"a": {}}, None, 'Object({"a": Object({"x": Null, "y": Null})})', {"a": {"x": None, "y": None}}),
    (ALL_OPTIONAL, {"a": {"y": {"z": 3}}}, None, 'Object({"a": Object({"x": Null, "y": Object({"z": Int64(3)})})})',
     {"a": {"x": None, "y": {"z": 3}}}),
    # A top-level field beside dotted ones of the same name takes the value whole.
    ([("a", "int64"), ("a.b", "string")], {"a": 5}, None, 'Object({"a": Int64(5)})', {"a": 5}),
    ([("id", "int64"), ("id.x", "string")], {"id": 7}, "id", 'Object({"id": Int64(7)})', {"id": 7}),
])
def test_rows_convert_and_come_back_as_dicts(fields, value, primary, debug, back):
    assert row(fields, value, primary) == (debug, back)


@pytest.mark.parametrize("fields, value, primary, error, message", [
    (FLAT, {"nme": 1}, None, ValueError, "unknown field nme"),
    ([], {"x": 1}, None, ValueError, "unknown field x"),
    (FLAT, {"id": 1, 2: 3}, None, TypeError, "'int' object is not an instance of 'str'"),
    (FLAT, {"id": "1"}, None, TypeError, None),
    (FLAT, {"tags": ("a",)}, None, ValueError, "field tags: expected list for list type"),
    (ADDRESS, {"address": {}}, None, ValueError, "field address: missing field city"),
    (ADDRESS, {"address": {"zip": "Z"}}, None, ValueError, "field address: missing field city"),
    (ADDRESS, {"address": {"city": "A", "x": 1}}, None, ValueError, "field address: unknown field in object: x"),
    (ADDRESS, {"address": {"city": "A", 1: 1}}, None, TypeError,
     "field address: 'int' object is not an instance of 'str'"),
    (ADDRESS, {"address": 5}, None, ValueError, "field address: expected dict for nested object"),
    (ADDRESS, {"address": None}, None, ValueError, "field address: expected dict for nested object"),
    (ADDRESS, {"address": {"city": None}}, None, TypeError, "field address.city: 'None' is not an instance of 'str'"),
    (ADDRESS, {"nope": 1}, None, ValueError, "unknown field nope"),
    (ADDRESS, {1: 1}, None, TypeError, "'int' object is not an instance of 'str'"),
    (DEEP, {"a": {"e": "x"}}, None, ValueError, "field a: missing field b"),
    (DEEP, {"a": {"b": {"c": 1}}}, None, ValueError, "field a: missing field e"),
    (DEEP, {"a": {"b": {"d": 1}, "e": "x"}}, None, ValueError, "field a.b: missing field c"),
    (DEEP, {"a": {"b": 1, "e": "x"}}, None, ValueError, "field a.b: expected dict for nested object"),
    ([("pk.x", "string"), ("id", "int64")], {"pk": {"x": "a"}}, "pk", ValueError, "primary field not in schema"),
])
def test_rows_refuse_what_the_schema_does_not_describe(fields, value, primary, error, message):
    with pytest.raises(error) as info:
        row(fields, value, primary)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message


def test_row_keys_come_back_in_ascending_byte_order():
    names = ["\u00e9", "b", "ab", "a", "B", "_"]
    fields = [(n, "int64") for n in names]
    _, back = row(fields, {n: i for i, n in enumerate(names)})
    assert list(back) == ["B", "_", "a", "ab", "b", "\u00e9"]


def test_object_members_come_back_in_ascending_byte_order():
    _, back = convert(("object", [("z", "int64"), ("Z", "int64"), ("m", "int64")]), {"m": 1, "z": 2, "Z": 3})
    assert list(back) == ["Z", "m", "z"]


class Mutating:
    """An int whose conversion changes the row being converted."""

    def __init__(self, change):
        self.change = change

    def __index__(self):
        self.change()
        return 1


def test_a_row_that_grows_during_its_conversion_is_refused():
    value = {}
    value["a"] = Mutating(lambda: value.__setitem__("b", 2))
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        row([("a", "int64"), ("b", "int64")], value)


def test_a_row_whose_keys_change_during_its_conversion_is_refused():
    value = {}

    def swap():
        del value["a"]
        value["c"] = 3

    value["a"] = Mutating(swap)
    value["b"] = 2
    with pytest.raises(RuntimeError, match="^dictionary keys changed during iteration$"):
        row([("a", "int64"), ("b", "int64"), ("c", "int64")], value)


def test_a_list_shortened_during_its_conversion_stops_at_its_new_end():
    items = []
    items.extend([Mutating(lambda: items.pop()), 2, 3])
    assert convert(("list", "int64"), items) == ("List([Int64(1), Int64(2)])", [1, 2])


def test_an_object_changed_during_its_conversion_keeps_the_values_it_had():
    value = {}
    value["a"] = Mutating(lambda: value.clear())
    value["b"] = "x"
    assert convert(OBJ, value)[1] == {"a": 1, "b": "x"}


def test_deeply_nested_lists_convert():
    field_type = "int64"
    value = 1
    for _ in range(30):
        field_type = ("list", field_type)
        value = [value]
    _, back = convert(field_type, value)
    assert back == value


# ---------------------------------------------------------------------------------------------
# Timestamps as datetimes (the model layer's conversion)

@pytest.mark.parametrize("micros, expected", [
    (0, datetime.datetime(1970, 1, 1, tzinfo=UTC)),
    (1, datetime.datetime(1970, 1, 1, 0, 0, 0, 1, tzinfo=UTC)),
    (-1, datetime.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)),
    (946684800000001, datetime.datetime(2000, 1, 1, 0, 0, 0, 1, tzinfo=UTC)),
])
def test_micros_become_aware_utc_datetimes(micros, expected):
    got = hooks._micros_to_datetime(micros)
    assert got == expected
    assert got.tzinfo is UTC


def test_micros_beyond_the_datetime_range_raise_the_interpreter_error():
    with pytest.raises((OverflowError, ValueError, OSError)):
        hooks._micros_to_datetime(INT64_MAX)


def test_a_datetime_round_trips_through_micros():
    dt = datetime.datetime(2024, 5, 6, 7, 8, 9, 123456, tzinfo=UTC)
    _, micros = convert("timestamp", dt)
    assert hooks._micros_to_datetime(micros) == dt
