// The `models` submodule: model classes, declaration objects and model functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "models/model_shape.h"
#include "runtime/py_ref.h"

namespace tarnwick::py {

// The ValueError of a collection that was just resolved but has no catalog entry.
inline constexpr std::string_view kCollectionMissingText =
    "internal: collection missing from catalog";

// An index declaration of a model class, made by models.index / models.unique.
struct IndexSpecObject {
  std::string field;
  std::optional<std::string> name;
  bool unique = false;
};

// A constraint declaration, made by models.constrained: the keyword and its argument.
struct ConstraintSpecObject {
  std::string kind;
  PyRef value;  // null when absent

  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(value.get());
    return 0;
  }
  void clear() { value.reset(); }
};

// A collection bound to a model class: `ModelCollection` (over a `Database`) and
// `AsyncModelCollection` (over an `AsyncDatabase`). Immutable once made.
struct ModelCollectionValue {
  std::string name;
  PyRef db;
  PyRef model_cls;
  ModelPlan plan;  // what the class's values convert to and from

  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(db.get());
    Py_VISIT(model_cls.get());
    return plan.traverse(visit, arg);
  }
  void clear() {
    db.reset();
    model_cls.reset();
    plan.clear();
  }
};

// A query returning model instances: `ModelQuery` over a `Query`, `AsyncModelQuery` over an
// `AsyncQuery`. Immutable once made.
struct ModelQueryValue {
  PyRef query;
  PyRef model_cls;
  PyRef selection;  // null: no selection stored (a stored None is Py_None)
  ModelPlan plan;

  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(query.get());
    Py_VISIT(model_cls.get());
    Py_VISIT(selection.get());
    return plan.traverse(visit, arg);
  }
  void clear() {
    query.reset();
    model_cls.reset();
    selection.reset();
    plan.clear();
  }
};

}  // namespace tarnwick::py
