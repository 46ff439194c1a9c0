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

#include "handle/handle.h"
#include "runtime/py_ref.h"

namespace tarnwick::py {

struct DatabaseObject {
  std::shared_ptr<HandleState> state;  // never null once made
};

// The handle state of a `Database` object; null with TypeError "'{}' object is not an instance of
// 'Database'" for any other object. Borrowed: valid while `obj` lives.
[[nodiscard]] HandleState* database_state(PyObject* obj);

// A new `Database` over an opened handle.
[[nodiscard]] PyRef new_database(DatabaseHandle handle);

}  // namespace tarnwick::py
