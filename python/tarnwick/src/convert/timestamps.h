// Timestamps between Python and the engine: a `datetime.datetime` or an int of microseconds into
// the engine's Timestamp (microseconds since the Unix epoch), and a count of microseconds back
// into a timezone-aware datetime in UTC for the model layer.
//
// The `datetime` objects used here are imported once per process, on first need, and kept in
// process-wide cells, like those of conversion_common.h. Every function needs the interpreter
// lock; an empty optional or a null `PyRef` means a Python exception is set.
#pragma once

#include <cstdint>
#include <optional>

#include "record/scalar.h"
#include "runtime/py_ref.h"

namespace tarnwick::py {

// The Timestamp of a field value: an int (or __index__) is the count of microseconds itself; a
// datetime.datetime is read by its timestamp(), so a naive one is local time and an aware one is
// read by its offset. Anything else fails with "timestamp field expects int64 (Unix microseconds)
// or datetime.datetime".
[[nodiscard]] std::optional<ScalarValue> timestamp_from_py(PyObject* value);

// A timezone-aware datetime.datetime in UTC for a count of microseconds since the Unix epoch.
[[nodiscard]] PyRef micros_to_datetime(int64_t micros);

}  // namespace tarnwick::py
