// Functions of the test-only module for the handle state: they let the Python tests open handles
// and run operations through the gate, the lock, the dispatchers and the transaction protocols
// from several Python threads. Handles and transactions are capsules.
//
//   _handle_open_memory()                          a handle over a new in-memory database
//   _handle_open_file(path, *, read_only=False, recovery=None)
//   _handle_register(handle, name, fields_json, primary_field)    the new collection's id
//   _handle_register_unchecked_index(handle, name, fields_json, primary_field, index_name,
//                                    index_path, unique)
//       the new collection's id; its one index (path dotted) is stored as given, as a catalog
//       written before registrations checked what an index names holds it
//   _handle_resolve(handle, name)                  (id, name) of the collection's definition
//   _handle_insert(handle, name, row)              as Database.insert will do it
//   _handle_insert_racing(handle, name, row, between)
//       the same, calling `between()` after the gate was passed and before the lock is taken
//   _handle_get(handle, name, pk)                  the row as a dict, or None
//   _record_payloads(handle, name, row)
//       (the record `Database.insert` writes straight from the dict, or None where it declines,
//        the record the ordinary row write makes of the same row)
//   _handle_path(handle) / _handle_compact(handle) / _handle_compact_to(handle, dest_path) /
//   _handle_export_snapshot(handle, dest_path)     the dispatchers
//   _handle_open_transactions(handle)              the count of open transactions
//   _handle_contended(handle)                      acquisitions of handle locks that found the lock
//                                                  taken, of every handle of this module
//   _handle_hold_lock(handle, held_fd, release_fd)
//       without the interpreter lock (as a worker job would): takes the exclusive lock, writes
//       one byte to held_fd, waits for one byte on release_fd, releases the lock
//   _handle_transaction(handle)                    a new transaction (empty gate slot)
//   _handle_enter(txn) / _handle_exit(txn, rollback)    the begin and finish protocols
//   _handle_transaction_id(txn)                    the id of the token in the slot, or None
//   _parse_recovery_mode(read_only, recovery=None) "strict" or "auto_truncate"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "runtime/args.h"
#include "handle/handle.h"
#include "testing/test_hooks.h"
#include "convert/row_record.h"
#include "convert/values_from_py.h"
#include "convert/values_to_py.h"
#include "convert/schema_json.h"
#include "ops/results.h"
#include "util/ignore_result.h"

namespace tarnwick::py {
namespace {

// PyCapsule_GetPointer compares these names with the one stored in the capsule, so a transaction
// passed where a handle is wanted yields null with a Python exception instead of a pointer of the
// wrong type. A capsule keeps only the name's address, so the names must be constants that outlive
// every capsule.
constexpr const char* kHandleCapsule = "_tarnwick_testing.handle";
constexpr const char* kTransactionCapsule = "_tarnwick_testing.transaction";

// Has its own counted reference to the state, so a transaction stays usable after Python has
// dropped the handle capsule it was made from.
struct TestTransaction {
  std::shared_ptr<HandleState> state;
  TransactionGate gate;
};

// Frees the heap-allocated shared pointer, not the state itself: the HandleState goes with its
// last reference, which a TestTransaction may still hold.
void drop_handle(PyObject* capsule) {
  delete static_cast<std::shared_ptr<HandleState>*>(PyCapsule_GetPointer(capsule, kHandleCapsule));
}
// Dropping the transaction also drops its reference to the state, which is the last one if the
// handle capsule went first.
void drop_transaction(PyObject* capsule) {
  delete static_cast<TestTransaction*>(PyCapsule_GetPointer(capsule, kTransactionCapsule));
}

// The capsule points to a shared pointer on the heap rather than to the bare state, so that
// transaction_impl can copy it and share ownership.
PyRef handle_capsule(DatabaseHandle handle) {
  auto holder =
      std::make_unique<std::shared_ptr<HandleState>>(new_database_state(std::move(handle)));
  // The capsule gets the pointer while `holder` still owns it, and ownership is given up only once
  // the capsule exists. If PyCapsule_New fails, `holder` frees the state and the empty reference
  // carries the exception to Python.
  PyRef capsule = PyRef::steal(PyCapsule_New(holder.get(), kHandleCapsule, &drop_handle));
  if (capsule) ignore_result(holder.release());  // the capsule owns it now
  return capsule;
}

// The result is borrowed and valid only while the capsule lives, which the caller's arguments
// ensure for the length of one call. Null means that a Python exception is already set, so the
// hooks just return an empty reference.
HandleState* state_of(PyObject* capsule) {
  auto* holder =
      static_cast<std::shared_ptr<HandleState>*>(PyCapsule_GetPointer(capsule, kHandleCapsule));
  return holder == nullptr ? nullptr : holder->get();
}

// Borrowed like the result of `state_of`, and null with a Python exception set when the object is
// not a transaction capsule.
TestTransaction* transaction_of(PyObject* capsule) {
  return static_cast<TestTransaction*>(PyCapsule_GetPointer(capsule, kTransactionCapsule));
}

// Wraps an engine error that did not come through the lock helpers, so that it becomes a Python
// exception by the same route as their failures.
PyRef raise_engine(EngineError error) {
  return raise_handle_failure(HandleFailure(std::move(error)));
}

// The row operations' first phase: the definition, read under read access and released.
std::shared_ptr<const CollectionDef> definition(HandleState& state, const std::string& name) {
  auto def = resolve_collection_def(state, name);
  if (!def) {
    raise_handle_failure(std::move(def.error()));
    // Null tells the caller that the exception has been raised already; it must return without
    // raising another.
    return nullptr;
  }
  // The counted reference keeps this definition alive after read access has ended, even if the
  // catalog moves on. It may therefore be out of date by the time a row converted with it is
  // written.
  return std::move(*def);
}

// The second phase of an insert: the id resolved again under the lock, the row written.
Result<void> insert_row(DatabaseHandle& handle, const std::string& name, Row row) {
  // The catalog may have changed since the first phase gave up its access, so an id remembered
  // from there could be wrong. Looking the name up in the same lock hold as the write ties the two
  // together.
  auto id = handle_resolve_collection(handle, name);
  if (!id) return fail(std::move(id.error()));
  return handle_insert(handle, *id, std::move(row));
}

// The definition of the collection named by argument 1 in the handle of argument 0.
std::shared_ptr<const CollectionDef> definition_of_args(const Args& a) {
  HandleState* state = state_of(a[0]);
  auto name = a.str(1);
  // Whichever of the two arguments failed has left its own exception set, so null is enough here,
  // as it is for a failure inside `definition`.
  if (state == nullptr || !name) return nullptr;
  return definition(*state, *name);
}

// Turns the outcome of an operation without a result into None or a raised exception. It makes
// Python objects, so it is called once the lock helper has returned.
PyRef none_or_raise(HandleResult<void> result) {
  if (!result) return raise_handle_failure(std::move(result.error()));
  return none();
}

// ---------------------------------------------------------------------------------------------

constexpr FunctionSpec kOpenMemory{"", "_handle_open_memory", TW_DOC("_handle_open_memory()")};
PyRef open_memory_impl(PyObject*, const Args&) {
  auto db = MemoryDatabase::open_in_memory();
  // No HandleState exists yet at this point, so the engine's error is raised directly rather than
  // through a lock helper.
  if (!db) return raise_engine(std::move(db.error()));
  return handle_capsule(DatabaseHandle(std::move(*db)));
}

constexpr FunctionSpec kOpenFile{
    "", "_handle_open_file", TW_DOC("_handle_open_file(path, *, read_only=False, recovery=None)")};
PyRef open_file_impl(PyObject*, const Args& a) {
  auto path = a.path(0);
  auto read_only = a.boolean(1, false);
  auto recovery = a.optional_str(2);
  if (!path || !read_only || !recovery) return {};
  // The recovery mode is settled before the file is touched, so a combination that is refused
  // raises without opening anything.
  auto mode = parse_recovery_mode_or_raise(*read_only, *recovery);
  if (!mode) return {};
  auto db = open_file_database(std::move(*path), *mode, !*read_only);
  if (!db) return raise_engine(std::move(db.error()));
  return handle_capsule(DatabaseHandle(std::move(*db)));
}

constexpr FunctionSpec kRegister{
    "", "_handle_register", TW_DOC("_handle_register(handle, name, fields_json, primary_field)")};
PyRef register_impl(PyObject*, const Args& a) {
  HandleState* state = state_of(a[0]);
  auto name = a.str(1);
  auto fields_json = a.str(2);
  auto primary = a.str(3);
  if (state == nullptr || !name || !fields_json || !primary) return {};
  // The JSON is parsed before the exclusive lock is taken: a malformed schema raises ValueError
  // without making other threads wait.
  auto fields = parse_fields_json(*fields_json);
  if (!fields) {
    raise_value_error(fields.error().message);
    return {};
  }
  auto registered = with_write_access(*state, [&](DatabaseHandle& handle) {
    return handle_register_collection(handle, *name, std::move(*fields), {}, *primary);
  });
  if (!registered) return raise_handle_failure(std::move(registered.error()));
  // Registration returns a pair, and only its first part, the new id, goes back to Python.
  return PyRef::steal(PyLong_FromUnsignedLong(registered->first));
}

constexpr FunctionSpec kRegisterUncheckedIndex{
    "", "_handle_register_unchecked_index",
    TW_DOC("_handle_register_unchecked_index(handle, name, fields_json, primary_field, index_name, "
           "index_path, unique)")};
PyRef register_unchecked_index_impl(PyObject*, const Args& a) {
  HandleState* state = state_of(a[0]);
  auto name = a.str(1);
  auto fields_json = a.str(2);
  auto primary = a.str(3);
  auto index_name = a.str(4);
  auto index_path = a.str(5);
  auto unique = a.boolean(6, false);
  if (state == nullptr || !name || !fields_json || !primary || !index_name || !index_path ||
      !unique)
    return {};
  auto fields = parse_fields_json(*fields_json);
  if (!fields) {
    raise_value_error(fields.error().message);
    return {};
  }
  auto registered = with_write_access(*state, [&](DatabaseHandle& handle) {
    // The lambda is generic because `visit` may pass different database types. The return type is
    // spelled out so that the failure and the plain id both convert to the same Result.
    return handle.visit([&](auto& db) -> Result<uint32_t> {
      // The entry goes straight to the catalog change, past what registration checks.
      const uint32_t id = db.write_state().catalog.next_collection_id();
      // The index path is stored without being compared with `fields`, so a test can name a field
      // the schema lacks and see how later operations cope. With unique=False the kind is
      // NonUnique, with unique=True it is Unique.
      CatalogEntry entry(CatalogEntry::CreateCollection{
          .collection_id = id,
          .name = *name,
          .schema_version = 1,
          .fields = std::move(*fields),
          .indexes = {IndexDef{.name = *index_name,
                               .path = FieldPath::from_dotted(*index_path),
                               .kind = *unique ? IndexKind::Unique : IndexKind::NonUnique}},
          .primary_field = *primary});
      // The id was read from the catalog under this same exclusive lock, so no other registration
      // can claim it before the entry is written.
      if (auto r = db.write_catalog_change(std::move(entry)); !r) return fail(std::move(r.error()));
      return id;
    });
  });
  if (!registered) return raise_handle_failure(std::move(registered.error()));
  return PyRef::steal(PyLong_FromUnsignedLong(*registered));
}

constexpr FunctionSpec kResolve{"", "_handle_resolve", TW_DOC("_handle_resolve(handle, name)")};
PyRef resolve_impl(PyObject*, const Args& a) {
  std::shared_ptr<const CollectionDef> def = definition_of_args(a);
  if (!def) return {};
  PyRef id = PyRef::steal(PyLong_FromUnsignedLong(def->collection_id));
  PyRef text = new_str(def->name);
  if (!id || !text) return {};
  // PyTuple_Pack takes references of its own, so `id` and `text` can drop theirs on return. Both
  // must be non-null here, hence the check above.
  return PyRef::steal(PyTuple_Pack(2, id.get(), text.get()));
}

constexpr FunctionSpec kInsert{"", "_handle_insert", TW_DOC("_handle_insert(handle, name, row)")};
// The handle, the collection's name and the row of the hooks called as (handle, name, row, ...).
struct RowArgs {
  // Borrowed from the handle capsule, so a RowArgs must not outlive the call whose arguments it
  // was made from. The name and the row are owned.
  HandleState* state;
  std::string name;
  Row row;
};
// Does all the work that needs Python objects, with no handle lock held: the dict is converted by
// the definition's fields and primary field into an engine row. An empty result means an exception
// is set.
std::optional<RowArgs> row_args(const Args& a) {
  HandleState* state = state_of(a[0]);
  auto name = a.str(1);
  if (state == nullptr || !name) return std::nullopt;
  std::shared_ptr<const CollectionDef> def = definition(*state, *name);
  if (!def) return std::nullopt;
  std::optional<Row> row = row_from_py_dict(a[2], def->fields, def->primary_field);
  if (!row) return std::nullopt;
  return RowArgs{.state = state, .name = std::move(*name), .row = std::move(*row)};
}

PyRef insert_impl(PyObject*, const Args& a) {
  std::optional<RowArgs> args = row_args(a);
  if (!args) return {};
  // The row is an engine value by now, so the callback touches no Python object while it holds the
  // exclusive lock.
  return none_or_raise(with_write_access(
      *args->state, python_thread_write_wait(*args->state), [&](DatabaseHandle& handle) {
        return insert_row(handle, args->name, std::move(args->row));
      }));
}

constexpr FunctionSpec kRecordPayloads{"", "_record_payloads",
                                       TW_DOC("_record_payloads(handle, name, row)")};
PyRef record_payloads_impl(PyObject*, const Args& a) {
  std::shared_ptr<const CollectionDef> def = definition_of_args(a);
  if (!def) return {};
  // Null when the definition's layout has no such writer; the first item of the result is then
  // None, just as when the writer declines this particular row.
  std::unique_ptr<RowRecordWriter> records = RowRecordWriter::make(*def);
  std::optional<Bytes> straight = records ? records->write(a[2]) : std::nullopt;
  std::optional<Row> row = row_from_py_dict(a[2], def->fields, def->primary_field);
  if (!row) return {};
  // Only builds the record and stores nothing, so the hook can be called repeatedly with the same
  // row. A test compares the two payloads, which should be equal whenever the first is not None.
  auto prepared = def->write_plan->prepare(std::move(*row));
  if (!prepared) return raise_engine(std::move(prepared.error()));
  PyRef first = straight ? result_object(*straight) : none();
  PyRef second = result_object(prepared->record_payload);
  if (!first || !second) return {};
  return PyRef::steal(PyTuple_Pack(2, first.get(), second.get()));
}

constexpr FunctionSpec kInsertRacing{"", "_handle_insert_racing",
                                     TW_DOC("_handle_insert_racing(handle, name, row, between)")};
PyRef insert_racing_impl(PyObject*, const Args& a) {
  std::optional<RowArgs> args = row_args(a);
  if (!args) return {};
  HandleState* state = args->state;
  // The gate is checked on its own, without the lock, to open the window that `between` runs in. A
  // gate that is shut raises here, and `between` is never called.
  if (auto gate = state->check_transaction_gate(); !gate)
    return raise_handle_failure(std::move(gate.error()));
  // No handle lock is held during this call, so `between` may use the same handle, for instance to
  // begin a transaction. If it raises, the insert is given up and its exception reaches the
  // caller.
  PyRef between = PyRef::steal(PyObject_CallNoArgs(a[3]));
  if (!between) return {};
  // Dropping the last reference to the returned object can run Python code, so it is done before
  // the lock is taken rather than at the end of the function.
  between.reset();
  // The lambda bounds the life of `access`: the lock is released before `none_or_raise` creates an
  // exception or None.
  HandleResult<void> written = [&]() -> HandleResult<void> {
    auto access = state->lock_exclusive_after_gate(python_thread_wait());
    if (!access) return std::unexpected(std::move(access.error()));
    if (auto r = insert_row(access->handle(), args->name, std::move(args->row)); !r) {
      return std::unexpected(HandleFailure(std::move(r.error())));
    }
    return {};
  }();
  return none_or_raise(std::move(written));
}

constexpr FunctionSpec kGet{"", "_handle_get", TW_DOC("_handle_get(handle, name, pk)")};
PyRef get_impl(PyObject*, const Args& a) {
  HandleState* state = state_of(a[0]);
  auto name = a.str(1);
  if (state == nullptr || !name) return {};
  std::shared_ptr<const CollectionDef> def = definition(*state, *name);
  if (!def) return {};
  const FieldSpec* primary = nullptr;
  // Only a top-level field can match: with primary field "id", the path of one segment "id" is
  // taken and a nested "meta.id" is passed over. A definition without a primary field leaves
  // `primary` null and ends in the ValueError below.
  for (const FieldSpec& f : def->fields) {
    if (def->primary_field && f.path.size() == 1 && f.path.first() == *def->primary_field)
      primary = &f;
  }
  if (primary == nullptr) {
    raise_value_error("primary field not in schema");
    return {};
  }
  // The key is converted by the declared type of the primary field and before read access is
  // taken, since the conversion works on Python objects.
  std::optional<ScalarValue> key =
      scalar_from_py(a[2], primary->type, ValuePath(primary->path.segments));
  if (!key) return {};
  auto row = with_read_access(*state, [&](const DatabaseHandle& handle) -> Result<RowPtr> {
    auto id = handle_resolve_collection(handle, *name);
    if (!id) return fail(std::move(id.error()));
    return handle_get(handle, *id, *key);
  });
  if (!row) return raise_handle_failure(std::move(row.error()));
  // There are two levels to tell apart: a failed result was raised above, while a successful one
  // with a null pointer means that no row has this key.
  if (!*row) return none();
  // Read access is over, but the row pointer keeps the row alive, so the dict is built without
  // holding up writers.
  return row_to_py_dict(**row);
}

constexpr FunctionSpec kPath{"", "_handle_path", TW_DOC("_handle_path(handle)")};
PyRef path_impl(PyObject*, const Args& a) {
  HandleState* state = state_of(a[0]);
  if (state == nullptr) return {};
  // The path leaves the callback as a string of its own, so nothing refers to the handle after
  // read access ends.
  auto path = with_read_access(
      *state, [](const DatabaseHandle& h) -> Result<std::string> { return handle_path(h); });
  if (!path) return raise_handle_failure(std::move(path.error()));
  return new_str(*path);
}

constexpr FunctionSpec kCompact{"", "_handle_compact", TW_DOC("_handle_compact(handle)")};
PyRef compact_impl(PyObject*, const Args& a) {
  HandleState* state = state_of(a[0]);
  if (state == nullptr) return {};
  return none_or_raise(with_write_access(*state, python_thread_io_wait(),
                                         [](DatabaseHandle& h) { return handle_compact(h); }));
}

constexpr FunctionSpec kCompactTo{"", "_handle_compact_to",
                                  TW_DOC("_handle_compact_to(handle, dest_path)")};
// Runs `op(handle, dest_path)` for the hooks that write the database to another file.
template <class Op>
PyRef write_to_path(const Args& a, Op op) {
  HandleState* state = state_of(a[0]);
  auto dest = a.path(1);
  if (state == nullptr || !dest) return {};
  return none_or_raise(with_write_access(*state, python_thread_io_wait(),
                                         [&](DatabaseHandle& h) { return op(h, *dest); }));
}

PyRef compact_to_impl(PyObject*, const Args& a) {
  return write_to_path(
      a, [](DatabaseHandle& h, const auto& dest) { return handle_compact_to(h, dest); });
}

constexpr FunctionSpec kExportSnapshot{"", "_handle_export_snapshot",
                                       TW_DOC("_handle_export_snapshot(handle, dest_path)")};
PyRef export_snapshot_impl(PyObject*, const Args& a) {
  return write_to_path(
      a, [](DatabaseHandle& h, const auto& dest) { return handle_export_snapshot(h, dest); });
}

constexpr FunctionSpec kOpenTransactions{"", "_handle_open_transactions",
                                         TW_DOC("_handle_open_transactions(handle)")};
PyRef open_transactions_impl(PyObject*, const Args& a) {
  HandleState* state = state_of(a[0]);
  if (state == nullptr) return {};
  return PyRef::steal(PyLong_FromUnsignedLongLong(state->open_transactions()));
}

constexpr FunctionSpec kContended{"", "_handle_contended", TW_DOC("_handle_contended(handle)")};
PyRef contended_impl(PyObject*, const Args& a) {
  HandleState* state = state_of(a[0]);
  if (state == nullptr) return {};
  // The handle argument is only checked, as the counter covers every handle of the module. Tests
  // should compare two readings: 5 before and 7 after means two contended acquisitions between
  // them, on whichever handles.
  return PyRef::steal(PyLong_FromUnsignedLongLong(contended_handle_acquisitions()));
}

constexpr FunctionSpec kHoldLock{"", "_handle_hold_lock",
                                 TW_DOC("_handle_hold_lock(handle, held_fd, release_fd)")};
PyRef hold_lock_impl(PyObject*, const Args& a) {
  HandleState* state = state_of(a[0]);
  auto held_fd = a.u64(1, 0);
  auto release_fd = a.u64(2, 0);
  if (state == nullptr || !held_fd || !release_fd) return {};
  HandleResult<void> held;
  int io_errno = 0;
  {
    // The read below blocks until another thread writes to release_fd. With the interpreter lock
    // held, the Python threads that are meant to run against the held lock, and to end the wait,
    // could not run. No Python function may be called in this block.
    InterpreterRelease released;
    held = [&]() -> HandleResult<void> {
      auto access = state->lock_for_write(LockWait{});
      if (!access) return std::unexpected(std::move(access.error()));
      char byte = 'x';
      // A failed write skips the read, so the hook does not wait for a partner that was never told
      // the lock is held.
      if (::write(static_cast<int>(*held_fd), &byte, 1) != 1 ||
          ::read(static_cast<int>(*release_fd), &byte, 1) != 1) {
        // Saved at once, because releasing the handle lock and taking the interpreter lock back
        // may both change errno.
        io_errno = errno;
      }
      return {};
    }();
  }
  // Exceptions can be raised only now that the interpreter lock is held again. A refused lock and
  // a failed read or write come by separate variables, as only the former is a HandleFailure.
  if (!held) return raise_handle_failure(std::move(held.error()));
  if (io_errno != 0) {
    errno = io_errno;
    return PyRef::steal(PyErr_SetFromErrno(PyExc_OSError));
  }
  return none();
}

constexpr FunctionSpec kTransaction{"", "_handle_transaction",
                                    TW_DOC("_handle_transaction(handle)")};
PyRef transaction_impl(PyObject*, const Args& a) {
  // Fetches the shared pointer itself rather than using `state_of`, because the transaction needs
  // a counted reference and not a borrowed state.
  auto* holder =
      static_cast<std::shared_ptr<HandleState>*>(PyCapsule_GetPointer(a[0], kHandleCapsule));
  if (holder == nullptr) return {};
  auto txn = std::make_unique<TestTransaction>();
  txn->state = *holder;
  PyRef capsule = PyRef::steal(PyCapsule_New(txn.get(), kTransactionCapsule, &drop_transaction));
  if (capsule) ignore_result(txn.release());  // the capsule owns it now
  return capsule;
}

constexpr FunctionSpec kEnter{"", "_handle_enter", TW_DOC("_handle_enter(txn)")};
PyRef enter_impl(PyObject*, const Args& a) {
  TestTransaction* txn = transaction_of(a[0]);
  if (txn == nullptr) return {};
  return none_or_raise(enter_transaction(*txn->state, txn->gate, false, python_thread_wait()));
}

constexpr FunctionSpec kExit{"", "_handle_exit", TW_DOC("_handle_exit(txn, rollback)")};
PyRef exit_impl(PyObject*, const Args& a) {
  TestTransaction* txn = transaction_of(a[0]);
  auto rollback = a.boolean(1, false);
  if (txn == nullptr || !rollback) return {};
  // A commit has work to write and so uses the wait made for this state's commits, while a
  // rollback uses the plain wait of a Python thread.
  const LockWait& wait = *rollback ? python_thread_wait() : python_thread_commit_wait(*txn->state);
  return none_or_raise(exit_transaction(*txn->state, txn->gate, *rollback, wait));
}

constexpr FunctionSpec kTransactionId{"", "_handle_transaction_id",
                                      TW_DOC("_handle_transaction_id(txn)")};
PyRef transaction_id_impl(PyObject*, const Args& a) {
  TestTransaction* txn = transaction_of(a[0]);
  if (txn == nullptr) return {};
  // The guard lives until the function returns, so the test for a token and the reading of its id
  // see the same slot.
  PoisonCell<std::optional<TransactionOwner>>::Guard slot(txn->gate.slot);
  if (!slot->has_value()) return none();
  return PyRef::steal(PyLong_FromUnsignedLongLong((*slot)->id()));
}

constexpr FunctionSpec kParseRecovery{"", "_parse_recovery_mode",
                                      TW_DOC("_parse_recovery_mode(read_only, recovery=None)")};
PyRef parse_recovery_impl(PyObject*, const Args& a) {
  auto read_only = a.boolean(0, false);
  auto recovery = a.optional_str(1);
  if (!read_only || !recovery) return {};
  // Goes through the same parser as `_handle_open_file`, so tests can check accepted and refused
  // combinations without a file.
  auto mode = parse_recovery_mode_or_raise(*read_only, *recovery);
  if (!mode) return {};
  return new_str(recovery_mode_text(*mode));
}

// Python reads the table up to the entry with a null name, so that entry must stay last. Function
// objects keep pointers into the table, which therefore has static lifetime. A new hook can be
// called only once it is listed here.
PyMethodDef handle_test_functions[] = {
    method_def<kOpenMemory, open_memory_impl>(),
    method_def<kOpenFile, open_file_impl>(),
    method_def<kRegister, register_impl>(),
    method_def<kRegisterUncheckedIndex, register_unchecked_index_impl>(),
    method_def<kResolve, resolve_impl>(),
    method_def<kInsert, insert_impl>(),
    method_def<kRecordPayloads, record_payloads_impl>(),
    method_def<kInsertRacing, insert_racing_impl>(),
    method_def<kGet, get_impl>(),
    method_def<kPath, path_impl>(),
    method_def<kCompact, compact_impl>(),
    method_def<kCompactTo, compact_to_impl>(),
    method_def<kExportSnapshot, export_snapshot_impl>(),
    method_def<kOpenTransactions, open_transactions_impl>(),
    method_def<kContended, contended_impl>(),
    method_def<kHoldLock, hold_lock_impl>(),
    method_def<kTransaction, transaction_impl>(),
    method_def<kEnter, enter_impl>(),
    method_def<kExit, exit_impl>(),
    method_def<kTransactionId, transaction_id_impl>(),
    method_def<kParseRecovery, parse_recovery_impl>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* handle_test_function_table() { return handle_test_functions; }

}  // namespace tarnwick::py
