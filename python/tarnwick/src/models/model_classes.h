// What the synchronous and asynchronous model classes share: reading their values, the builder
// bodies of `ModelQuery` / `AsyncModelQuery`, which call the Python methods of the query they hold
// (`limit`, `order_by`, `and_where`) and wrap the result in a new model query of the same class,
// and the arguments and inner calls of `all`.
#pragma once

#include <optional>
#include <string>

#include "models/models.h"
#include "runtime/args.h"
#include "runtime/classes.h"

namespace tarnwick::py {

// The value of a model collection or model query object; null with RuntimeError when the cycle
// collector has cleared it. Copies: the caller goes on to run Python code.
[[nodiscard]] std::optional<ModelCollectionValue> model_collection_value(PyObject* self);
[[nodiscard]] std::optional<ModelQueryValue> model_query_value(PyObject* self);

// A new model query of class `cls` (ModelQuery or AsyncModelQuery).
[[nodiscard]] PyRef new_model_query(ClassId cls, ModelQueryValue value);

// The builders, for a model query of class `cls`. An asynchronous model query accepts only an
// `AsyncQuery` back from its query (TypeError otherwise); the synchronous one takes what comes.
//   limit(n), select(fields), order_by(path, *, desc=False), and_where(path, value)
// `where(path, value)` of a model collection: a model query of class `cls` without selection.
[[nodiscard]] PyRef model_collection_where(PyObject* self, const Args& a, ClassId cls);
[[nodiscard]] PyRef model_query_limit(PyObject* self, const Args& a, ClassId cls);
[[nodiscard]] PyRef model_query_select(PyObject* self, const Args& a, ClassId cls);
[[nodiscard]] PyRef model_query_order_by(PyObject* self, const Args& a, ClassId cls);
[[nodiscard]] PyRef model_query_and_where(PyObject* self, const Args& a, ClassId cls);

// The `fields` argument of `all` and whether it makes a partial result: the argument when given
// and not None, else the stored selection (None included) of a model query, else nothing.
struct AllFields {
  PyRef fields;  // null: whole rows, `all()` called without arguments
  [[nodiscard]] bool partial() const { return static_cast<bool>(fields); }
};
[[nodiscard]] AllFields all_fields(const Args& a, const PyRef& selection);

// What `all` reads: the whole collection `collection` of the database object `object`, or the
// query `object` of a model query (`collection` empty).
struct AllSource {
  PyRef object;
  std::optional<std::string> collection;
};
// The rows of the source as its inner object gives them, `target.all()` or
// `target.all(fields=...)`, where the target is the database's collection looked up now
// (`db.collection(name)`, which fails for a missing one) or the query: the list, or for the
// asynchronous face its future; null with the exception set.
[[nodiscard]] PyRef inner_all(const AllSource& source, const AllFields& fields);

// The attributes of both model collection classes: `name`, a new str on every read.
extern PyGetSetDef model_collection_getset[];

}  // namespace tarnwick::py
