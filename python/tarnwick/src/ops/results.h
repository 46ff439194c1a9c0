// The Python objects of the values the engine operations give back, one conversion for each kind
// of value, which both faces use: `Database` right after the call, `AsyncDatabase` in the
// delivery step of the job's future (async/bridge.h). Each needs the interpreter lock and returns
// a new reference, or null with the exception set.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/database.h"
#include "runtime/py_ref.h"

namespace tarnwick::py {

[[nodiscard]] PyRef result_object(const std::string& text);                   // str
[[nodiscard]] PyRef result_object(const std::vector<std::string>& texts);     // list of str
[[nodiscard]] PyRef result_object(const Bytes& bytes);                        // bytes
[[nodiscard]] PyRef result_object(uint32_t n);                                // int
[[nodiscard]] PyRef result_object(const std::pair<uint32_t, uint32_t>& ids);  // (int, int)
// {"change": ..., ["reason": ...,] "steps": [...]}, in this order.
[[nodiscard]] PyRef result_object(const SchemaChangePlan& plan);
// The row as a dict, or None for no row.
[[nodiscard]] PyRef result_object(const RowPtr& row);

}  // namespace tarnwick::py
