// The fields of the benchmarks' rows of a realistic shape: id (the primary key), name, age, email,
// score, a nested address object (street, city, zip) and a list of tags. Each benchmark chooses its
// own indexes and its own spread of values.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "schema/schema.h"

namespace tarnwick::bench {

inline FieldSpec field(std::string name, FieldType type) {
  return FieldSpec{FieldPath{std::move(name)}, std::move(type), {}};
}

inline std::vector<FieldSpec> shaped_fields() {
  return {field("id", FieldType::int64()),
          field("name", FieldType::string()),
          field("age", FieldType::int64()),
          field("email", FieldType::string()),
          field("score", FieldType::float64()),
          field("address", FieldType::object({field("street", FieldType::string()),
                                              field("city", FieldType::string()),
                                              field("zip", FieldType::string())})),
          field("tags", FieldType::list(FieldType::string()))};
}

}  // namespace tarnwick::bench
