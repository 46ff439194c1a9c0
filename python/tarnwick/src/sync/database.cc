// Database and Transaction.
//
// `Database` is the synchronous adapter of the operations of ops/database_ops.h: each method runs
// the operation's call-time step and then its engine part on the calling thread, waiting for the
// handle lock as a Python thread does:
//   reads (read access, shared, or exclusive while a transaction is open) with
//     `python_thread_wait`;
//   writes (the gate and the exclusive lock) with `python_thread_write_wait`, and maintenance
//     (the gate, the writer mutex and the shared lock, beside which reads go on) with
//     `python_thread_io_wait`: what waits for the disk (a write that commits on its own, a
//     transaction's commit, checkpoint, compaction, export) or copies the whole image
//     (snapshot_bytes) releases the interpreter lock before the handle lock is taken and takes it
//     back after the handle lock is released, so that other threads read meanwhile;
//   opens and restore with no handle, no gate and no lock, the file work (the open and its
//     replay, reading a snapshot, the restore) with the interpreter lock released.
// `insert` and `get` run in two phases of their own: the collection's definition (remembered from
// the last call, else `resolve_collection_def`), the values converted by it with no lock held, then
// the write (or read) under the lock, where the collection's name is resolved again and the call
// starts over when it leads to another definition by then. `collection` and `transaction` make
// objects without touching the handle (`collection` is query.cc's).
#include "sync/database.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ops/database_ops.h"
#include "ops/results.h"
#include "runtime/args.h"
#include "runtime/classes.h"
#include "runtime/errors.h"
#include "sync/query.h"

namespace tarnwick::py {

struct TransactionObject {
  PyRef db;  // the Database object; declared first so that it goes after the gate
  // Its own allocation: a gate holds a mutex, which cannot move with the object's value.
  std::unique_ptr<TransactionGate> gate;

  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(db.get());
    return 0;
  }
  void clear() { db.reset(); }
};

HandleState* database_state(PyObject* obj) {
  if (obj == nullptr || !is_instance(obj, ClassId::Database)) {
    type_mismatch(obj == nullptr ? Py_None : obj, "Database");
    return nullptr;
  }
  return instance_cast<DatabaseObject>(obj)->value().state.get();
}

PyRef new_database(DatabaseHandle handle) {
  return new_instance(ClassId::Database,
                      DatabaseObject{.state = new_database_state(std::move(handle))});
}

namespace {

const LockWait& python_wait(ops::Wait wait, const HandleState& state) {
  switch (wait) {
    case ops::Wait::Read: return python_thread_wait();
    case ops::Wait::Write: return python_thread_write_wait(state);
    case ops::Wait::Io: return python_thread_io_wait();
  }
  return python_thread_wait();
}

// The synchronous face: the engine part on the calling thread, the value as its Python object.
struct SyncFace {
  static constexpr std::string_view kDatabaseClass = "Database";
  static constexpr ops::Face kFace = ops::Face::Sync;

  static HandleState* state_of(PyObject* self) {
    return instance_cast<DatabaseObject>(self)->value().state.get();
  }

  template <class Op>
  static PyRef call(PyObject* self, const Args& a) {
    return ops::call<SyncFace, Op>(self, a);
  }

  template <class Op>
  static PyRef start(HandleState* state, typename Op::Input input) {
    return result(Op::run(*state, python_wait(Op::kWait, *state), std::move(input)));
  }

  template <class Op>
  static PyRef start_static(typename Op::Input input) {
    if constexpr (Op::kWaitsForDisk) {
      return opened(without_interpreter([&] { return Op::run(std::move(input)); }));
    } else {
      return opened(Op::run(std::move(input)));
    }
  }

  template <class T>
  static PyRef result(HandleResult<T> done) {
    if (!done) return raise_handle_failure(std::move(done.error()));
    if constexpr (std::is_void_v<T>) {
      return none();
    } else {
      return result_object(*done);
    }
  }

  static PyRef opened(Result<DatabaseHandle> handle) {
    if (!handle) return raise_engine_error(std::move(handle.error()));
    return new_database(std::move(*handle));
  }
  static PyRef opened(Result<void> restored) {
    if (!restored) return raise_engine_error(std::move(restored.error()));
    return none();
  }
};

// ---------------------------------------------------------------------------------------------
// Row operations of their own: the remembered definition

// Under the handle lock: `work()` when `name` still leads to `def`, by which the call's values were
// converted; else an empty result, with `current` set to the definition the name leads to now.
template <class Db, class Work>
auto if_still_defined(const Db& db, const std::string& name,
                      const std::shared_ptr<const CollectionDef>& def,
                      std::shared_ptr<const CollectionDef>& current, Work&& work)
    -> decltype(work()) {
  auto found = db.collection_by_name(name);
  if (!found) return fail(std::move(found.error()));
  current = std::move(*found);
  if (current != def) return {};
  return work();
}

// The definition `last` remembers for `name`, else the one resolved now.
std::shared_ptr<const CollectionDef> remembered_definition_or_raise(HandleState& state,
                                                                    const LastCollection& last,
                                                                    const std::string& name) {
  if (last.def && last.name == name) return last.def;
  return definition_or_raise(state, name);
}

template <>
PyRef SyncFace::call<ops::Insert>(PyObject* self, const Args& a) {
  auto name = a.str(0);
  if (!name) return {};
  HandleState& state = *state_of(self);
  if (!PyDict_Check(a[1])) {
    type_mismatch(a[1], "dict");
    a.wrap_conversion_error(1);
    return {};
  }
  // As in `get`: the row is made by the remembered definition, and the write access resolves the
  // name once, inserting only when it still leads to that definition.
  LastCollection& last = instance_cast<DatabaseObject>(self)->value().last_collection;
  std::shared_ptr<const CollectionDef> def = remembered_definition_or_raise(state, last, *name);
  for (;;) {
    if (!def) return {};
    if (last.def != def) last = LastCollection{.name = *name, .def = def};
    if (!last.rows) {
      last.rows = std::make_shared<RowConverter>(def->fields, def->primary_field);
      last.records = RowRecordWriter::make(*def);
    }
    // Under the handle lock, while the name still leads to `def`: `insert(db)`, true for a row
    // inserted, false for a record the engine did not take.
    std::shared_ptr<const CollectionDef> current;
    auto insert_locked = [&](auto&& insert) {
      return with_write_access(
          state, python_thread_write_wait(state), [&](DatabaseHandle& h) -> Result<bool> {
            return h.visit([&](auto& db) -> Result<bool> {
              return if_still_defined(db, *name, def, current,
                                      [&]() -> Result<bool> { return insert(db); });
            });
          });
    };
    // The common row goes in as the record written from it (no Python code runs while it is
    // written); any other, or one the engine does not take, goes the ordinary way, which takes it
    // or raises what it must.
    std::optional<Bytes> record = last.records ? last.records->write(a[1]) : std::nullopt;
    HandleResult<bool> written = false;
    if (record) {
      written = insert_locked([&](auto& db) -> Result<bool> {
        std::optional<Result<void>> inserted =
            db.insert_record(def->collection_id, std::move(*record));
        if (!inserted) return false;
        if (!*inserted) return fail(std::move(inserted->error()));
        return true;
      });
    }
    if (!record || (written && !*written && current == def)) {
      std::shared_ptr<RowConverter> rows = last.rows;
      std::optional<Row> row = rows->convert(a[1]);
      if (!row) {
        // A remembered definition may be out of date: its refusal counts only if it is current.
        PyRef refusal = fetch_exception();
        current = definition_or_raise(state, *name);
        if (current == def && refusal) raise(refusal);
        if (current == def || !current) return {};
        def = std::move(current);
        continue;
      }
      written = insert_locked([&](auto& db) -> Result<bool> {
        if (auto r = db.insert(def->collection_id, std::move(*row)); !r)
          return fail(std::move(r.error()));
        return true;
      });
    }
    if (!written) {
      last = LastCollection{};
      return raise_handle_failure(std::move(written.error()));
    }
    if (current != def) {
      def = std::move(current);
      continue;
    }
    return none();
  }
}

template <>
PyRef SyncFace::call<ops::Get>(PyObject* self, const Args& a) {
  auto name = a.str(0);
  if (!name) return {};
  HandleState& state = *state_of(self);
  LastCollection& last = instance_cast<DatabaseObject>(self)->value().last_collection;
  std::shared_ptr<const CollectionDef> def = remembered_definition_or_raise(state, last, *name);
  for (;;) {
    if (!def) return {};
    if (last.def != def) last = LastCollection{.name = *name, .def = def};
    auto key = primary_key_or_raise(*def, a[1]);
    if (!key) return {};
    std::shared_ptr<const CollectionDef> current;
    auto row = with_read_access(state, [&](const DatabaseHandle& h) -> Result<RowPtr> {
      return h.visit([&](const auto& db) -> Result<RowPtr> {
        return if_still_defined(db, *name, def, current,
                                [&] { return db.get(def->collection_id, *key); });
      });
    });
    if (!row) {
      last = LastCollection{};
      return raise_handle_failure(std::move(row.error()));
    }
    if (current != def) {
      def = std::move(current);
      continue;
    }
    return result_object(*row);
  }
}

// ---------------------------------------------------------------------------------------------
// Objects

template <>
PyRef SyncFace::call<ops::CollectionMethod>(PyObject* self, const Args& a) {
  auto name = a.str(0);
  if (!name) return {};
  return database_collection(*state_of(self), PyRef::borrow(self), *name);
}

template <>
PyRef SyncFace::call<ops::TransactionMethod>(PyObject* self, const Args&) {
  return new_instance(
      ClassId::Transaction,
      TransactionObject{.db = PyRef::borrow(self), .gate = std::make_unique<TransactionGate>()});
}

PyRef recovery_info_get(PyObject* self) {
  auto info = with_read_access(
      *SyncFace::state_of(self), [](const DatabaseHandle& h) -> Result<RecoveryInfo> {
        if (const FileDatabase* db = h.file()) return db->recovery_info();
        return RecoveryInfo{};  // in memory nothing is ever recovered from a file
      });
  if (!info) return raise_handle_failure(std::move(info.error()));
  PyRef dict = PyRef::steal(PyDict_New());
  PyRef truncated = PyRef::steal(PyLong_FromUnsignedLongLong(info->truncated_bytes));
  PyRef reason = info->truncate_reason ? new_str(*info->truncate_reason) : none();
  if (!dict || !truncated || !reason) return {};
  if (PyDict_SetItemString(dict.get(), "truncated_bytes", truncated.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "truncate_reason", reason.get()) < 0) {
    return {};
  }
  return dict;
}

// ---------------------------------------------------------------------------------------------
// Transaction

// The handle state and gate of a Transaction whose fields are borrowed exclusively; null with an
// exception set when the object was cleared by the cycle collector.
HandleState* transaction_state(const TransactionObject& txn) {
  if (!txn.db || !txn.gate) {
    PyErr_SetString(PyExc_RuntimeError, "transaction is no longer usable");
    return nullptr;
  }
  return database_state(txn.db.get());
}

constexpr FunctionSpec kEnter{"Transaction", "__enter__", TW_DOC("__enter__($self)")};
PyRef enter_impl(PyObject* self, const Args&) {
  auto txn = ExclusiveBorrow<TransactionObject>::take(self);
  if (!txn) return {};
  HandleState* state = transaction_state(**txn);
  if (state == nullptr) return {};
  return SyncFace::result(enter_transaction(*state, *(*txn)->gate, false, python_thread_wait()));
}

constexpr FunctionSpec kExit{
    "Transaction", "__exit__",
    TW_DOC("__exit__($self, exc_type=None, _exc_value=None, _traceback=None)")};
PyRef exit_impl(PyObject* self, const Args& a) {
  const bool rollback = a.given(0) && a[0] != Py_None;
  auto txn = ExclusiveBorrow<TransactionObject>::take(self);
  if (!txn) return {};
  HandleState* state = transaction_state(**txn);
  if (state == nullptr) return {};
  const LockWait& wait = rollback ? python_thread_wait() : python_thread_commit_wait(*state);
  if (auto finished = exit_transaction(*state, *(*txn)->gate, rollback, wait); !finished) {
    return raise_handle_failure(std::move(finished.error()));
  }
  return new_bool(false);
}

// ---------------------------------------------------------------------------------------------
// Class tables

PyGetSetDef database_getset[] = {
    {"recovery_info", &getter_thunk<&recovery_info_get>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef transaction_methods[] = {
    method_def<kEnter, enter_impl>(),
    method_def<kExit, exit_impl>(),
    {nullptr, nullptr, 0, nullptr},
};

const ClassDef kDatabase = make_class_def<DatabaseObject>(
    "builtins.Database",
    "Python `Database`: Tarnwick engine with concurrent reads and exclusive writes.",
    ops::database_methods<SyncFace>, database_getset);
const ClassDef kTransaction =
    make_class_def<TransactionObject>("builtins.Transaction",
                                      "Context manager returned by ``Database.transaction()`` "
                                      "(``with`` / ``__enter__`` / ``__exit__``).",
                                      transaction_methods);

}  // namespace

const ClassDef& database_class() { return kDatabase; }
const ClassDef& transaction_class() { return kTransaction; }

}  // namespace tarnwick::py
