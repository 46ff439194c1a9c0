// The methods of `ModelCollection` and `ModelQuery` and of `AsyncModelCollection` and
// `AsyncModelQuery`, each written once over a face `F`, so that a face differs only in how it
// delivers a result. What is written here runs on the calling thread, in the order written, and
// raises its errors from the call: the key of an instance, the collection's definition and the
// key converted by it; the instance made into a row; the current row of an update and its patch.
// The builders return a new model query of the face at once.
//
// A face gives:
//   kCollectionClass, kQueryClass  the class names that argument errors show;
//   kCollectionType, kQueryType    the qualified names of its two classes;
//   kCollectionDoc, kQueryDoc      their docstrings;
//   kQueryId                       its model query class;
//   state_of(db)                   the state of its database object (pointer-like, null with the
//                                  exception set for another object);
//   get(state, key, plan)          `ops::Get` of the key, its row delivered as an instance of the
//                                  plan's class (`model_of_row`) or None;
//   remove(state, key)             `ops::Delete` of the key;
//   insert_target(c)               what the face needs of the collection `c` before the row of an
//                                  insert is made (empty with the exception set);
//   insert(c, target, row)         the write of `row`, a dict that `model_to_row` made;
//   update(c, at, current, patch)  the write of `patch` merged onto the row `current` read at the
//                                  call (`merged_row`), by the definition `at.def`;
//   all(source, fields, plan)      the rows of `source` as instances (`rows_to_models`).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "models/model_classes.h"
#include "models/model_rows.h"
#include "ops/database_ops.h"
#include "runtime/args.h"

namespace tarnwick::py::model_ops {

template <class F>
using StateOf = decltype(F::state_of(nullptr));

// The state (of a face's kind) and definition of a model collection's collection at the call.
template <class State>
struct CallTime {
  State state;
  std::shared_ptr<const CollectionDef> def;
};

// Empty with the exception set.
template <class F>
std::optional<CallTime<StateOf<F>>> call_time(const ModelCollectionValue& c) {
  StateOf<F> state = F::state_of(c.db.get());
  if (!state) return std::nullopt;
  std::shared_ptr<const CollectionDef> def = definition_or_raise(*state, c.name);
  if (!def) return std::nullopt;
  return CallTime<StateOf<F>>{.state = std::move(state), .def = std::move(def)};
}

// The key of `get` and `delete` (the attribute `__tarnwick_primary_key__` names of an instance of
// the model class, else the argument itself) converted by the collection's definition at the call.
template <class F>
struct KeyAtCall {
  StateOf<F> state;
  ops::KeyInput input;
};

template <class F>
std::optional<KeyAtCall<F>> key_at_call(const ModelCollectionValue& c, PyObject* pk_or_obj) {
  PyObject* cls = c.model_cls.get();
  PyRef key = key_of(pk_or_obj, cls, [&] { return primary_key_attribute(cls); });
  if (!key) return std::nullopt;
  auto at = call_time<F>(c);
  if (!at) return std::nullopt;
  std::optional<ScalarValue> scalar = primary_key_or_raise(*at->def, key.get());
  if (!scalar) return std::nullopt;
  return KeyAtCall<F>{.state = std::move(at->state),
                      .input = ops::KeyInput{.name = c.name, .key = std::move(*scalar)}};
}

// ---------------------------------------------------------------------------------------------
// Model collection methods

struct Where {
  static constexpr bool kOnCollection = true;
  static constexpr ops::Method kMethod{"where", TW_DOC("where($self, path, value)")};
  template <class F>
  static PyRef call(PyObject* self, const Args& a) {
    return model_collection_where(self, a, F::kQueryId);
  }
};

struct All {
  static constexpr bool kOnCollection = true;
  static constexpr ops::Method kMethod{"all", TW_DOC("all($self, *, fields=None)")};
  template <class F>
  static PyRef call(PyObject* self, const Args& a) {
    auto c = model_collection_value(self);
    if (!c) return {};
    return F::all(AllSource{.object = c->db, .collection = c->name}, all_fields(a, PyRef()),
                  c->plan);
  }
};

// The model collection and the key of `get` or `delete` at the call, then `deliver(c, key)`.
template <class F, class Deliver>
PyRef on_key(PyObject* self, PyObject* pk_or_obj, Deliver&& deliver) {
  auto c = model_collection_value(self);
  if (!c) return {};
  auto k = key_at_call<F>(*c, pk_or_obj);
  if (!k) return {};
  return deliver(*c, std::move(*k));
}

struct Get {
  static constexpr bool kOnCollection = true;
  static constexpr ops::Method kMethod{"get", TW_DOC("get($self, pk_or_obj)")};
  template <class F>
  static PyRef call(PyObject* self, const Args& a) {
    return on_key<F>(self, a[0], [](const ModelCollectionValue& c, KeyAtCall<F> k) {
      return F::get(std::move(k.state), std::move(k.input), c.plan);
    });
  }
};

struct Delete {
  static constexpr bool kOnCollection = true;
  static constexpr ops::Method kMethod{"delete", TW_DOC("delete($self, pk_or_obj)")};
  template <class F>
  static PyRef call(PyObject* self, const Args& a) {
    return on_key<F>(self, a[0], [](const ModelCollectionValue&, KeyAtCall<F> k) {
      return F::remove(std::move(k.state), std::move(k.input));
    });
  }
};

struct Insert {
  static constexpr bool kOnCollection = true;
  static constexpr ops::Method kMethod{"insert", TW_DOC("insert($self, obj)")};
  template <class F>
  static PyRef call(PyObject* self, const Args& a) {
    auto c = model_collection_value(self);
    if (!c) return {};
    auto target = F::insert_target(*c);
    if (!target) return {};
    PyRef row = model_to_row(a[0], *c->plan.shape);
    if (!row) return {};
    return F::insert(*c, std::move(*target), row.get());
  }
};

// The row is read at the call by its key as given (no instance's attribute), through the face's
// state: without waiting for a job outside a transaction (`call_time_get`).
struct Update {
  static constexpr bool kOnCollection = true;
  static constexpr ops::Method kMethod{"update", TW_DOC("update($self, pk, patch)")};
  template <class F>
  static PyRef call(PyObject* self, const Args& a) {
    auto c = model_collection_value(self);
    if (!c) return {};
    auto at = call_time<F>(*c);
    if (!at) return {};
    std::optional<ScalarValue> key = primary_key_or_raise(*at->def, a[0]);
    if (!key) return {};
    HandleResult<RowPtr> current = call_time_get(*at->state, c->name, *key);
    if (!current) return raise_handle_failure(std::move(current.error()));
    if (!*current) {
      PyErr_SetString(PyExc_ValueError, "cannot update missing row");
      return {};
    }
    PyRef patch = patch_dict(a[1], *c->plan.shape);
    if (!patch) return {};
    return F::update(*c, std::move(*at), std::move(*current), std::move(patch));
  }
};

// ---------------------------------------------------------------------------------------------
// Model query methods

// The builders: a new model query of the face over what the inner query's builder returned.
#define TW_MODEL_BUILDER(Struct, py_name, body, signature)            \
  struct Struct {                                                     \
    static constexpr bool kOnCollection = false;                      \
    static constexpr ops::Method kMethod{py_name, TW_DOC(signature)}; \
    template <class F>                                                \
    static PyRef call(PyObject* self, const Args& a) {                \
      return body(self, a, F::kQueryId);                              \
    }                                                                 \
  };
TW_MODEL_BUILDER(Limit, "limit", model_query_limit, "limit($self, n)")
TW_MODEL_BUILDER(Select, "select", model_query_select, "select($self, fields)")
TW_MODEL_BUILDER(OrderBy, "order_by", model_query_order_by, "order_by($self, path, *, desc=False)")
TW_MODEL_BUILDER(AndWhere, "and_where", model_query_and_where, "and_where($self, path, value)")
#undef TW_MODEL_BUILDER

struct QueryAll {
  static constexpr bool kOnCollection = false;
  static constexpr ops::Method kMethod{"all", TW_DOC("all($self, *, fields=None)")};
  template <class F>
  static PyRef call(PyObject* self, const Args& a) {
    auto q = model_query_value(self);
    if (!q) return {};
    return F::all(AllSource{.object = q->query}, all_fields(a, q->selection), q->plan);
  }
};

// The inner query's own explain, delivered as that query's face delivers it.
struct Explain {
  static constexpr bool kOnCollection = false;
  static constexpr ops::Method kMethod{"explain", TW_DOC("explain($self)")};
  template <class F>
  static PyRef call(PyObject* self, const Args&) {
    auto q = model_query_value(self);
    if (!q) return {};
    return call_method(q->query.get(), "explain", {});
  }
};

// ---------------------------------------------------------------------------------------------
// Method tables

// A method table of face `F` with the methods `Ms`, in that order.
template <class F, class M>
inline constexpr FunctionSpec kModelSpec{M::kOnCollection ? F::kCollectionClass : F::kQueryClass,
                                         M::kMethod.name, M::kMethod.doc};
template <class F, class... Ms>
inline PyMethodDef model_methods[] = {
    method_def<kModelSpec<F, Ms>, &Ms::template call<F>>()...,
    {nullptr, nullptr, 0, nullptr},
};

// The classes of a face's model collection and model query, named and described by the face's
// `kCollectionType`, `kCollectionDoc`, `kQueryType` and `kQueryDoc`.
template <class F>
inline constexpr ClassDef collection_class = make_class_def<ModelCollectionValue>(
    F::kCollectionType, F::kCollectionDoc,
    model_methods<F, All, Get, Where, Delete, Insert, Update>, model_collection_getset);
template <class F>
inline constexpr ClassDef query_class = make_class_def<ModelQueryValue>(
    F::kQueryType, F::kQueryDoc,
    model_methods<F, QueryAll, Limit, Select, Explain, OrderBy, AndWhere>);

}  // namespace tarnwick::py::model_ops
