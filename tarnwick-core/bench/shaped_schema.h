// The fields of the benchmarks' rows of a realistic shape: id (the primary key), name, age, email,
// score, a nested address object (street, city, zip) and a list of tags. Each benchmark chooses its
// own indexes and its own spread of values.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "record/row_value.h"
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

// Row `i` of that shape: name "Person {i}", an age below 200, a unique email, a score, an address
// in one of eight cities and up to three tags, the random parts drawn from `rng`.
inline Row shaped_row(int64_t i, std::mt19937& rng) {
  static const char* const kCities[] = {"Amsterdam", "Berlin", "Cairo",  "Dublin",
                                        "Geneva",    "Kyoto",  "Lisbon", "Oslo"};
  static const char* const kTags[] = {"admin", "beta", "blue", "green", "new", "pro", "red", "vip"};
  const std::string name = "Person " + std::to_string(i);
  Row row;
  row.insert("id", ScalarValue::int64(i));
  row.insert("name", ScalarValue::string(name));
  row.insert("age", ScalarValue::int64(static_cast<int64_t>(rng() % 200)));
  row.insert("email", ScalarValue::string("user" + std::to_string(i) + "@example.com"));
  row.insert("score", ScalarValue::float64(static_cast<double>(rng() % 100000) / 1000.0));
  RowValue::Object address;
  address.insert("street", RowValue(ScalarValue::string(std::to_string(rng() % 999) + " " + name +
                                                        " Street")));
  address.insert("city", RowValue(ScalarValue::string(kCities[rng() % 8])));
  address.insert("zip", RowValue(ScalarValue::string(std::to_string(10000 + rng() % 90000))));
  row.insert("address", RowValue::object(std::move(address)));
  RowValue::List tags;
  for (uint32_t t = 0, n = rng() % 4; t < n; ++t)
    tags.push_back(RowValue(ScalarValue::string(kTags[rng() % 8])));
  row.insert("tags", RowValue::list(std::move(tags)));
  return row;
}

}  // namespace tarnwick::bench
