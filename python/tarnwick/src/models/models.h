// The `models` submodule: model classes, declaration objects and model functions.
#pragma once

#include <optional>
#include <string>

#include "runtime/py_ref.h"

namespace tarnwick::py {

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

}  // namespace tarnwick::py
