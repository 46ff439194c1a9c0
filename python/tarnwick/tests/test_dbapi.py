"""The read-only DB-API adapter: connect, Connection and Cursor over the SQL SELECT dialect."""

import json

import pytest

import tarnwick
from tarnwick import dbapi

ITEMS_FIELDS = [
    {"path": ["id"], "type": "int64"},
    {"path": ["name"], "type": "string"},
    {"path": ["tags"], "type": {"optional": {"list": "string"}}},
    {"path": ["meta", "size"], "type": {"optional": "int64"}},
    {"path": ["rank"], "type": {"optional": "int64"}},
]
ITEMS_INDEXES = [{"name": "by_rank", "path": ["rank"], "kind": "index"}]


def item(pk, **extra):
    row = {"id": pk, "name": f"n{pk}"}
    row.update(extra)
    return row


def items_database(p, rows):
    """A writer of a new file `p` with "items" holding `rows`, written as one transaction."""
    db = tarnwick.Database.open(p)
    db.register_collection("items", json.dumps(ITEMS_FIELDS), "id", json.dumps(ITEMS_INDEXES))
    with db.transaction():
        for row in rows:
            db.insert("items", row)
    return db


@pytest.fixture
def path(tmp_path):
    """A database file with "items" 1 to 5 (ranks 3, 1, 3, none, 2), its writer closed."""
    p = str(tmp_path / "items.tarnwick")
    items_database(p, [item(1, tags=["a"], meta={"size": 10}, rank=3), item(2, rank=1), item(3, rank=3), item(4),
                       item(5, meta={"size": 50}, rank=2)])
    return p


@pytest.fixture
def cur(path):
    return dbapi.connect(path).cursor()


def ids(rows):
    return [row[0] for row in rows]


# ---------------------------------------------------------------------------------------------
# Statements, columns and descriptions


def test_star_selects_every_schema_field_in_schema_order(cur):
    cur.execute("SELECT * FROM items WHERE id = ?", (1,))
    assert cur.description == tuple((name,) + (None,) * 6 for name in ["id", "name", "tags", "meta.size", "rank"])
    assert cur.fetchall() == [(1, "n1", ["a"], 10, 3)]


def test_column_lists_keep_their_order_and_duplicates_and_missing_values_are_none(cur):
    cur.execute("SELECT meta.size, id, id FROM items ORDER BY id")
    assert [d[0] for d in cur.description] == ["meta.size", "id", "id"]
    assert cur.fetchall() == [(10, 1, 1), (None, 2, 2), (None, 3, 3), (None, 4, 4), (50, 5, 5)]


@pytest.mark.parametrize("sql, params, want", [
    ("SELECT id FROM items WHERE rank = ?", [3], [1, 3]),
    ("SELECT id FROM items WHERE rank >= ? AND rank < ?", (2, 3), [5]),
    ("SELECT id FROM items WHERE rank <= ? OR id > ? ORDER BY id", (1, 4), [2, 5]),
    ("SELECT id FROM items WHERE (id = ? OR id = ?) AND rank > ?", [1, 2, 2], [1]),
    ("select id from items order by rank desc", None, [4, 3, 1, 5, 2]),
    ("SELECT id FROM items ORDER BY rank", None, [2, 5, 1, 3, 4]),
    ("SELECT id FROM items ORDER BY rank LIMIT 2", None, [2, 5]),
    ("SELECT id FROM items ORDER BY meta.size DESC", None, [4, 3, 2, 5, 1]),
    ("SELECT id FROM items LIMIT 3", None, [1, 2, 3]),
    ("SELECT id FROM items LIMIT 0", None, []),
    # A path the schema lacks: every row misses it and the primary-key bytes decide.
    ("SELECT id FROM items ORDER BY nowhere", None, [1, 2, 3, 4, 5]),
])
def test_conditions_orders_and_limits(cur, sql, params, want):
    cur.execute(sql, params)
    got = ids(cur.fetchall())
    assert got == want if "ORDER" in sql.upper() or "LIMIT" in sql.upper() else sorted(got) == want


@pytest.mark.parametrize("sql, params, error, message", [
    ("SELECT * FROM items;", None, tarnwick.TarnwickQueryError, "query error: unsupported character in SQL: ';'"),
    ("SELECT * FROM items LIMIT 1048577", None, tarnwick.TarnwickQueryError,
     "query error: LIMIT 1048577 exceeds maximum 1048576"),
    ("SELECT * FROM items WHERE " + "(" * 129 + "id = ?" + ")" * 129, [1], tarnwick.TarnwickQueryError,
     "query error: query nesting exceeds maximum depth 128"),
    ("SELECT * FROM items", (1,), ValueError, "expected 0 SQL parameters, got 1"),
    ("SELECT * FROM items WHERE id = ?", None, ValueError, "expected 1 SQL parameters, got 0"),
    ("SELECT * FROM items WHERE id = ?", {"id": 1}, ValueError, "params must be a tuple or list"),
    ("SELECT * FROM items WHERE id = ?", "1", ValueError, "params must be a tuple or list"),
    ("SELECT * FROM items WHERE nope.x = ?", [1], ValueError, 'unknown field path ["nope", "x"]'),
    ("SELECT meta FROM items", None, ValueError, 'unknown field path ["meta"]'),
    ("SELECT * FROM items WHERE name.first = ?", ["a"], ValueError, 'unknown field path ["name", "first"]'),
    ("SELECT * FROM missing", None, tarnwick.TarnwickSchemaError, None),
])
def test_execute_refusals(cur, sql, params, error, message):
    with pytest.raises(error) as info:
        cur.execute(sql, params)
    if message is not None:
        assert str(info.value) == message


def test_members_of_object_fields_are_paths_too(tmp_path):
    p = str(tmp_path / "places.tarnwick")
    db = tarnwick.Database.open(p)
    fields = [{"path": ["id"], "type": "int64"},
              {"path": ["address"], "type": {"optional": {"object": [{"path": ["city"], "type": "string"}]}}}]
    db.register_collection("places", json.dumps(fields), "id", "[]")
    db.insert("places", {"id": 1, "address": {"city": "Oslo"}})
    db.insert("places", {"id": 2})
    db.insert("places", {"id": 3, "address": {"city": "Bergen"}})
    cur = dbapi.connect(p).cursor()
    cur.execute("SELECT id, address.city FROM places ORDER BY address.city")
    assert cur.fetchall() == [(3, "Bergen"), (1, "Oslo"), (2, None)]
    cur.execute("SELECT * FROM places WHERE address.city = ?", ["Oslo"])
    assert cur.fetchall() == [(1, {"city": "Oslo"})]


def test_parameters_convert_by_the_field_type(cur):
    cur.execute("SELECT id FROM items WHERE rank = ?", [True])  # an int-like value
    assert ids(cur.fetchall()) == [2]
    with pytest.raises(TypeError):
        cur.execute("SELECT id FROM items WHERE rank = ?", ["3"])

    class Params(list):
        pass

    cur.execute("SELECT id FROM items WHERE id = ?", Params([5]))
    assert cur.fetchall() == [(5,)]
    cur.execute("SELECT id FROM items", [])
    assert len(cur.fetchall()) == 5


def test_argument_types_are_checked(cur):
    with pytest.raises(TypeError):
        cur.execute(b"SELECT * FROM items")
    with pytest.raises(TypeError):
        dbapi.connect(1)
    cur.execute("SELECT id FROM items")
    with pytest.raises(TypeError):
        cur.fetchmany("2")
    with pytest.raises(OverflowError):
        cur.fetchmany(-1)


def test_connect_refuses_a_missing_file(tmp_path):
    with pytest.raises(OSError):
        dbapi.connect(str(tmp_path / "absent.tarnwick"))


def test_binding_runs_without_the_handle_lock(path):
    conn = dbapi.connect(path)
    cur = conn.cursor()
    other = conn.cursor()

    class Rank:
        def __index__(self):
            # Python code during binding: the same database is usable from here.
            other.execute("SELECT id FROM items WHERE id = ?", [2])
            return 3

    cur.execute("SELECT id FROM items WHERE rank = ? ORDER BY id", [Rank()])
    assert cur.fetchall() == [(1,), (3,)]
    assert other.fetchall() == [(2,)]


# ---------------------------------------------------------------------------------------------
# Fetching


def test_fetches_before_any_execute_find_nothing(cur):
    assert cur.description is None
    assert cur.fetchone() is None
    assert cur.fetchmany(3) == []
    assert cur.fetchall() == []


def test_fetchone_fetchmany_and_fetchall_share_one_result(cur):
    cur.execute("SELECT id FROM items ORDER BY id")
    assert cur.fetchone() == (1,)
    assert cur.fetchmany() == [(2,)]
    assert cur.fetchmany(2) == [(3,), (4,)]
    assert cur.fetchall() == [(5,)]
    assert cur.fetchone() is None
    assert cur.fetchmany(4) == []
    assert cur.fetchall() == []


def test_limit_zero_yields_no_row(cur):
    cur.execute("SELECT * FROM items ORDER BY id LIMIT 0")
    assert cur.fetchone() is None
    assert cur.fetchall() == []


def test_a_new_execute_replaces_the_result_and_a_failed_one_keeps_it(cur):
    cur.execute("SELECT id FROM items ORDER BY id")
    assert cur.fetchone() == (1,)
    with pytest.raises(ValueError):
        cur.execute("SELECT nope FROM items")
    assert cur.description == (("id",) + (None,) * 6,)
    assert cur.fetchone() == (2,)
    cur.execute("SELECT name FROM items WHERE id = ?", [4])
    assert cur.fetchall() == [("n4",)]


def test_rows_whose_tuple_fails_stay_in_the_cursor(tmp_path):
    # Rows written before a forced schema change keep a string where the new schema has an object.
    p = str(tmp_path / "old.tarnwick")
    db = tarnwick.Database.open(p)
    db.register_collection("things", json.dumps([{"path": ["id"], "type": "int64"},
                                                 {"path": ["meta"], "type": "string"}]), "id", "[]")
    db.insert("things", {"id": 2, "meta": "old"})
    db.register_schema_version("things", json.dumps([{"path": ["id"], "type": "int64"},
                                                     {"path": ["meta", "size"], "type": {"optional": "int64"}}]),
                               "[]", force=True)
    for pk in (0, 1, 3):
        db.insert("things", {"id": pk, "meta": {"size": pk}})
    cur = dbapi.connect(p).cursor()
    cur.execute("SELECT * FROM things ORDER BY id")
    assert cur.fetchone() == (0, 0)
    with pytest.raises(ValueError, match=r"^expected dict at path segment 1$"):
        cur.fetchall()
    assert cur.fetchone() == (1, 1)  # made before the failure, not lost with it
    with pytest.raises(ValueError):
        cur.fetchmany(5)
    with pytest.raises(ValueError):
        cur.fetchone()  # the failing row is still next
    # A column list reads the reduced row: there is nothing at meta.size.
    cur.execute("SELECT id, meta.size FROM things ORDER BY id")
    assert cur.fetchall() == [(0, 0), (1, 1), (2, None), (3, 3)]


def test_fetchmany_pages_through_many_ordered_rows(tmp_path):
    p = str(tmp_path / "many.tarnwick")
    items_database(p, (item(pk, rank=(pk * 7919) % 1000 if pk % 9 else None) for pk in range(5000)))
    cur = dbapi.connect(p).cursor()
    cur.execute("SELECT id, rank FROM items ORDER BY rank DESC")
    pages = []
    while page := cur.fetchmany(1000):
        pages.append(page)
    rows = [row for page in pages for row in page]
    assert [len(page) for page in pages] == [1000] * 5
    ranks = [r for _, r in rows]
    assert ranks[: 5000 // 9 + 1] == [None] * (5000 // 9 + 1)
    assert ranks[5000 // 9 + 1:] == sorted(ranks[5000 // 9 + 1:], reverse=True)
    cur.execute("SELECT id, rank FROM items ORDER BY rank DESC")
    assert cur.fetchall() == rows


# ---------------------------------------------------------------------------------------------
# Lifetimes


def test_connection_close_keeps_existing_cursors_working(path):
    conn = dbapi.connect(path)
    cur = conn.cursor()
    assert conn.commit() is None and conn.rollback() is None
    conn.close()
    conn.close()
    with pytest.raises(RuntimeError, match="^connection is closed$"):
        conn.cursor()
    assert conn.commit() is None and conn.rollback() is None
    cur.execute("SELECT id FROM items WHERE id = ?", [3])
    assert cur.fetchall() == [(3,)]


def test_a_closed_cursor_holds_nothing(cur):
    cur.execute("SELECT id FROM items")
    cur.fetchone()
    cur.close()
    cur.close()
    assert cur.description is None
    assert cur.fetchone() is None
    assert cur.fetchmany(2) == []
    assert cur.fetchall() == []
    with pytest.raises(RuntimeError, match="^cursor is closed$"):
        cur.execute("SELECT id FROM items")


def test_the_database_lives_while_a_cursor_does(path):
    cur = dbapi.connect(path).cursor()  # the connection itself is gone at once
    cur.execute("SELECT id FROM items WHERE id = ?", [1])
    assert cur.fetchone() == (1,)


# ---------------------------------------------------------------------------------------------
# Concurrency with the writer of the same process


def test_a_stream_over_an_attached_handle_keeps_its_snapshot_while_the_writer_commits(tmp_path):
    p = str(tmp_path / "live.tarnwick")
    writer = items_database(p, (item(pk, rank=pk % 10) for pk in range(3000)))
    conn = dbapi.connect(p)  # attached to the writer's published state
    ordered, scan = conn.cursor(), conn.cursor()
    ordered.execute("SELECT id FROM items ORDER BY rank DESC")
    scan.execute("SELECT id FROM items")
    assert scan.fetchmany(0) == []  # runs nothing yet
    writer.insert("items", item(5000, rank=10))  # before the first fetch: seen
    first = ordered.fetchone()
    seen = scan.fetchmany(1000)
    # Every later write, whatever it changes, stays out of both streams.
    for pk in range(0, 3000, 3):
        writer.delete("items", pk)
    with writer.transaction():
        for pk in range(6000, 7000):
            writer.insert("items", item(pk, rank=9))
    rest = ordered.fetchall()
    seen += scan.fetchall()
    assert first == (5000,)
    assert len(rest) == 3000
    assert sorted(ids(seen)) == list(range(3000)) + [5000]
    fresh = conn.cursor()
    fresh.execute("SELECT id FROM items WHERE rank = ? ORDER BY id LIMIT 3", [9])
    assert fresh.fetchall() == [(19,), (29,), (49,)]


def test_an_unordered_scan_over_an_attached_handle_gives_the_primary_keys_in_byte_order(tmp_path):
    p = str(tmp_path / "order.tarnwick")
    keys = [1, 2, 256, 257, 513, -1, -256]
    writer = items_database(p, (item(pk) for pk in keys))
    cur = dbapi.connect(p).cursor()  # attached to the writer's published state
    cur.execute("SELECT id FROM items")
    assert ids(cur.fetchall()) == sorted(keys, key=lambda pk: pk.to_bytes(8, "little", signed=True))
    assert writer.get("items", 1) is not None  # the writer stays open to the end


def test_a_cursor_does_not_hold_the_writer_back(tmp_path):
    p = str(tmp_path / "w.tarnwick")
    writer = items_database(p, [item(1)])
    cur = dbapi.connect(p).cursor()
    cur.execute("SELECT id FROM items")
    assert cur.fetchmany(0) == []
    with writer.transaction():  # an open transaction on the writer does not block the reader
        writer.insert("items", item(2))
        assert ids(cur.fetchall()) == [1]


# ---------------------------------------------------------------------------------------------
# A real client


# pandas warns that it has tested only its own list of DB-API drivers.
@pytest.mark.filterwarnings("ignore:pandas only supports SQLAlchemy")
def test_pandas_reads_queries_with_and_without_parameters(path):
    pandas = pytest.importorskip("pandas")
    conn = dbapi.connect(path)
    frame = pandas.read_sql_query("SELECT id, name FROM items ORDER BY id", conn)
    assert list(frame.columns) == ["id", "name"]
    assert frame["id"].tolist() == [1, 2, 3, 4, 5]
    frame = pandas.read_sql_query("SELECT id, rank FROM items WHERE rank >= ? ORDER BY id", conn, params=[2])
    assert frame["id"].tolist() == [1, 3, 5]
    assert frame["rank"].tolist() == [3, 3, 2]
