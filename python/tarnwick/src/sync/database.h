// Database and Transaction: the synchronous Python handle of one opened database and the context
// manager that groups writes on it.
//
// Ownership: a `Database` object owns its `HandleState` (the state is held by counted reference
// only so that its type is the one the asynchronous face shares; nothing else holds this one).
// `Collection`, `Query` and `Transaction` objects hold a strong reference to the `Database`
// object, so the database stays open while any of them lives; the handle, its files and its locks
// go with the last reference. There is no close.
//
// A `Transaction` finishes only the transaction it began itself: its gate slot holds the token of
// that transaction from a successful `__enter__` to its `__exit__`. An exit without a token of its
// own (never entered, exited already, or while another `Transaction` of the same database is open)
// touches nothing: a commit raises the engine's "no_active_transaction" error, a rollback does
// nothing. So a stale `with` block can never commit or discard the writes of someone else's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/catalog.h"
#include "convert/row_record.h"
#include "convert/values_from_py.h"
#include "handle/handle.h"
#include "runtime/py_ref.h"

namespace tarnwick::py {

// What the last `get` or `insert` resolved its collection name to. The next call with that name
// converts its key or row by this definition before it takes the handle lock and, under it,
// resolves the name once: when the name still leads to this same definition the call goes on at
// once, else it starts over with the definition found. Used only with the interpreter lock held.
struct LastCollection {
  std::string name;
  std::shared_ptr<const CollectionDef> def;
  // The conversion of insert rows under `def`'s fields, made by the first insert that needs it.
  // Held by counted reference: a conversion keeps its own while Python code it runs replaces this.
  std::shared_ptr<RowConverter> rows;
  // The writer of insert records under `def`, when its layout has one (made with `rows`).
  std::shared_ptr<RowRecordWriter> records;
};

struct DatabaseObject {
  std::shared_ptr<HandleState> state;  // never null once made
  LastCollection last_collection;
};

// The handle state of a `Database` object; null with TypeError "'{}' object is not an instance of
// 'Database'" for any other object. Borrowed: valid while `obj` lives.
[[nodiscard]] HandleState* database_state(PyObject* obj);

// A new `Database` over an opened handle.
[[nodiscard]] PyRef new_database(DatabaseHandle handle);

}  // namespace tarnwick::py
