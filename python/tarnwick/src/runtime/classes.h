// The seventeen classes of the module's Python faces and the machinery their objects share.
//
// Class objects are heap types built from specs. Each is created once per process, on first
// use, and kept in a process-wide cell that is never released: a second execution of the module
// (a re-import after removal from sys.modules) receives the very same class objects. The cells
// are filled under the interpreter lock, so no two threads create the same class. Because the
// classes are process-wide, the module refuses sub-interpreters (see module.cc).
//
// Every class has `object` as its only base, cannot be subclassed, cannot be constructed from
// Python ("cannot create 'builtins.Database' instances"), has no instance __dict__ and no weak
// references, and is named "builtins.<Name>", so that its __module__ reads "builtins".
//
// An object of class C is an `Instance<T>`: the object header, the borrow flag and the C++ value
// T of the class (`T` is declared by the file that owns the class). Objects are made only by the
// module's own functions, through `new_instance`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "runtime/entry.h"
#include "runtime/py_ref.h"

namespace tarnwick::py {

enum class ClassId : uint8_t {
  Database,
  Transaction,
  AsyncDatabase,
  AsyncTransaction,
  Collection,
  Query,
  AsyncCollection,
  AsyncQuery,
  ModelCollection,
  ModelQuery,
  AsyncModelCollection,
  AsyncModelQuery,
  IndexSpec,
  ConstraintSpec,
  FieldRef,
  Connection,
  Cursor,
};
inline constexpr size_t kClassCount = 17;

// Everything a class object is built from. The tables must live as long as the process.
struct ClassDef {
  const char* name;  // "builtins.Database"
  const char* doc;   // null for none
  int basicsize;
  bool gc;  // instances hold Python references and take part in cycle collection
  destructor dealloc;
  traverseproc traverse;                       // gc only
  inquiry clear;                               // gc only
  PyMethodDef* methods;                        // null-terminated, or null
  PyGetSetDef* getset;                         // null-terminated, or null
  std::span<const PyType_Slot> extra_slots{};  // further slots (numbers, iteration, ...)
};

// The class object of `id` (borrowed: it lives until the process ends), created on first use;
// null with RuntimeError "failed to initialise class {}" (the cause chained) when that fails.
[[nodiscard]] PyTypeObject* class_object(ClassId id);

// The definition of each class, by the file that owns it.
const ClassDef& class_def(ClassId id);

// ---------------------------------------------------------------------------------------------
// Borrow flags: an object's fields are borrowed shared for a read and exclusively for a change,
// so that a method which calls back into Python cannot observe or cause a half-made change of
// the same object. Guarded by the interpreter lock: only threads holding it touch a flag.

class BorrowFlag {
 public:
  [[nodiscard]] bool try_shared() {
    if (state_ < 0) return false;
    ++state_;
    return true;
  }
  [[nodiscard]] bool try_exclusive() {
    if (state_ != 0) return false;
    state_ = -1;
    return true;
  }
  void release_shared() { --state_; }
  void release_exclusive() { state_ = 0; }

 private:
  int state_ = 0;  // > 0: shared borrows; -1: one exclusive borrow
};

template <class T>
struct Instance {
  PyObject ob_base;
  BorrowFlag borrow;
  bool alive;  // the value is constructed (the memory comes zeroed from tp_alloc)
  alignas(T) unsigned char storage[sizeof(T)];

  T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
};

template <class T>
Instance<T>* instance_cast(PyObject* self) {
  return reinterpret_cast<Instance<T>*>(self);
}

// A shared borrow of an object's value; empty with RuntimeError "Already mutably borrowed" when
// the object is borrowed exclusively.
template <class T>
class SharedBorrow {
 public:
  [[nodiscard]] static std::optional<SharedBorrow> take(PyObject* self) {
    Instance<T>* inst = instance_cast<T>(self);
    if (!inst->borrow.try_shared()) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return std::nullopt;
    }
    return SharedBorrow(inst);
  }
  SharedBorrow(SharedBorrow&& other) noexcept : inst_(std::exchange(other.inst_, nullptr)) {}
  SharedBorrow& operator=(SharedBorrow&&) = delete;
  ~SharedBorrow() {
    if (inst_) inst_->borrow.release_shared();
  }
  const T& operator*() const { return inst_->value(); }
  const T* operator->() const { return &inst_->value(); }

 private:
  explicit SharedBorrow(Instance<T>* inst) : inst_(inst) {}
  Instance<T>* inst_;
};

// An exclusive borrow; empty with RuntimeError "Already borrowed" when any borrow is active.
template <class T>
class ExclusiveBorrow {
 public:
  [[nodiscard]] static std::optional<ExclusiveBorrow> take(PyObject* self) {
    Instance<T>* inst = instance_cast<T>(self);
    if (!inst->borrow.try_exclusive()) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return std::nullopt;
    }
    return ExclusiveBorrow(inst);
  }
  ExclusiveBorrow(ExclusiveBorrow&& other) noexcept : inst_(std::exchange(other.inst_, nullptr)) {}
  ExclusiveBorrow& operator=(ExclusiveBorrow&&) = delete;
  ~ExclusiveBorrow() {
    if (inst_) inst_->borrow.release_exclusive();
  }
  T& operator*() const { return inst_->value(); }
  T* operator->() const { return &inst_->value(); }

 private:
  explicit ExclusiveBorrow(Instance<T>* inst) : inst_(inst) {}
  Instance<T>* inst_;
};

// ---------------------------------------------------------------------------------------------
// Slots generated for a value type T. A T that holds Python references declares
//   int traverse(visitproc visit, void* arg) const;   // visit every held reference
//   void clear();                                       // drop them (breaks cycles)
// and its class then takes part in cycle collection.

template <class T>
concept HoldsPythonReferences = requires(T& t, const T& ct, visitproc visit, void* arg) {
  { ct.traverse(visit, arg) } -> std::same_as<int>;
  t.clear();
};

template <class T>
void instance_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if constexpr (HoldsPythonReferences<T>) PyObject_GC_UnTrack(self);
  Instance<T>* inst = instance_cast<T>(self);
  if (inst->alive) {
    inst->alive = false;
    inst->value().~T();
  }
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

template <class T>
int instance_traverse(PyObject* self, visitproc visit, void* arg) {
  // Heap types are referenced by their instances; the collector must see that edge.
  Py_VISIT(Py_TYPE(self));
  if constexpr (HoldsPythonReferences<T>) {
    Instance<T>* inst = instance_cast<T>(self);
    if (inst->alive) return inst->value().traverse(visit, arg);
  }
  return 0;
}

template <class T>
int instance_clear(PyObject* self) {
  if constexpr (HoldsPythonReferences<T>) {
    Instance<T>* inst = instance_cast<T>(self);
    if (inst->alive) inst->value().clear();
  }
  return 0;
}

template <class T>
constexpr ClassDef make_class_def(const char* name, const char* doc, PyMethodDef* methods = nullptr,
                                  PyGetSetDef* getset = nullptr,
                                  std::span<const PyType_Slot> extra = {}) {
  return ClassDef{.name = name,
                  .doc = doc,
                  .basicsize = static_cast<int>(sizeof(Instance<T>)),
                  .gc = HoldsPythonReferences<T>,
                  .dealloc = &instance_dealloc<T>,
                  .traverse = &instance_traverse<T>,
                  .clear = &instance_clear<T>,
                  .methods = methods,
                  .getset = getset,
                  .extra_slots = extra};
}

// A new object of class `id` holding `value`; null with an exception set on failure. T must be
// the value type of the class.
template <class T>
PyRef new_instance(ClassId id, T value) {
  PyTypeObject* type = class_object(id);
  if (type == nullptr) return {};
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyRef obj = PyRef::steal(alloc(type, 0));
  if (!obj) return {};
  Instance<T>* inst = instance_cast<T>(obj.get());
  static_assert(std::is_nothrow_move_constructible_v<T>);
  new (inst->storage) T(std::move(value));
  inst->alive = true;
  return obj;
}

// Whether `obj` is an object of class `id` (the classes have no subclasses).
[[nodiscard]] inline bool is_instance(PyObject* obj, ClassId id) {
  PyTypeObject* type = class_object(id);
  if (type == nullptr) {
    PyErr_Clear();
    return false;
  }
  return Py_TYPE(obj) == type;
}

// Getter thunk for a PyGetSetDef entry: `Impl(self)` returns the attribute's new value.
using GetterImpl = PyRef (*)(PyObject* self);
template <GetterImpl Impl>
PyObject* getter_thunk(PyObject* self, void*) noexcept {
  return guarded([&] { return Impl(self); });
}

}  // namespace tarnwick::py

namespace tarnwick::py {

// The definitions, each in the file that owns the class.
const ClassDef& database_class();                // database.cc
const ClassDef& transaction_class();             // database.cc
const ClassDef& async_database_class();          // async_database.cc
const ClassDef& async_transaction_class();       // async_database.cc
const ClassDef& collection_class();              // query.cc
const ClassDef& query_class();                   // query.cc
const ClassDef& field_ref_class();               // ops/query.cc
const ClassDef& async_collection_class();        // async_query.cc
const ClassDef& async_query_class();             // async_query.cc
const ClassDef& model_collection_class();        // model_collection.cc
const ClassDef& model_query_class();             // model_collection.cc
const ClassDef& async_model_collection_class();  // models.cc
const ClassDef& async_model_query_class();       // models.cc
const ClassDef& index_spec_class();              // models.cc
const ClassDef& constraint_spec_class();         // models.cc
const ClassDef& connection_class();              // dbapi.cc
const ClassDef& cursor_class();                  // dbapi.cc

}  // namespace tarnwick::py
