// Collection, Query and FieldRef.
#pragma once

#include <string>
#include <vector>

#include "py_ref.h"

namespace tarnwick::py {

// The value of a FieldRef: a field path, outermost segment first.
struct FieldRefObject {
  std::vector<std::string> path;
};

// A new FieldRef; null with an exception set on failure.
[[nodiscard]] PyRef new_field_ref(std::vector<std::string> path);

}  // namespace tarnwick::py
