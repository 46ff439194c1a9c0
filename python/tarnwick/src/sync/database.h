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

#include <memory>
#include <string>

#include "catalog/catalog.h"
#include "convert/row_values.h"
#include "handle/handle.h"
#include "runtime/py_ref.h"

namespace tarnwick::py {

// What the last `get` resolved its collection name to. The next get of that name converts its key
// by this definition before it takes the read access and, under it, resolves the name once: when
// the name still leads to this same definition the row is read at once, else the get starts over
// with the definition found. The dict keys of the rows it hands out are made once. Used only with
// the interpreter lock held.
struct LastGet {
  std::string name;
  std::shared_ptr<const CollectionDef> def;
  DictKeyCache keys;
};

struct DatabaseObject {
  std::shared_ptr<HandleState> state;  // never null once made
  LastGet last_get;
};

// The handle state of a `Database` object; null with TypeError "'{}' object is not an instance of
// 'Database'" for any other object. Borrowed: valid while `obj` lives.
[[nodiscard]] HandleState* database_state(PyObject* obj);

// A new `Database` over an opened handle.
[[nodiscard]] PyRef new_database(DatabaseHandle handle);

// Maintenance on the handle's kind, for the synchronous and asynchronous faces alike; the caller
// holds the exclusive lock. The file kind runs the engine's operations over the operating
// system's file operations; the in-memory kind refuses compaction with the handle layer's
// ValueError. An export of either kind replaces the destination through a synced temporary
// sibling, so an exported in-memory snapshot is on disk when the call returns.
[[nodiscard]] HandleResult<void> maintenance_compact(DatabaseHandle& h);
[[nodiscard]] HandleResult<void> maintenance_compact_to(DatabaseHandle& h, const std::string& dest_path);
[[nodiscard]] HandleResult<void> maintenance_export_snapshot(DatabaseHandle& h, const std::string& dest_path);

}  // namespace tarnwick::py
