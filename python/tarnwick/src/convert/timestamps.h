// Timestamps between Python and the engine: a `datetime.datetime` or an int of microseconds into
// the engine's Timestamp (microseconds since the Unix epoch), and a count of microseconds back
// into a timezone-aware datetime in UTC for the model layer. Both ways are exact to the
// microsecond over the whole range of datetime: they count in integers, through datetime's own
// arithmetic, never through a double of seconds.
//
// The `datetime` objects used here (the class, the epoch in UTC, a timedelta of one microsecond)
// are made once per process, on first need, and kept in process-wide cells, like those of
// conversion_common.h. Every function needs the interpreter
// lock; an empty optional or a null `PyRef` means a Python exception is set.
#pragma once

#include <cstdint>
#include <optional>

#include "record/scalar.h"
#include "runtime/py_ref.h"

namespace tarnwick::py {

// The Timestamp of a field value: an int (or __index__) is the count of microseconds itself. A
// datetime.datetime that is aware is `(value - epoch) // timedelta(microseconds=1)`; a naive one
// is local time, as its timestamp() reads it, its microseconds kept exactly. A subclass with a
// timestamp() of its own is read by that, in seconds rounded to the nearest microsecond (halves
// away from zero, NaN 0, saturating at the signed 64-bit range). Anything else fails with
// "timestamp field expects int64 (Unix microseconds) or datetime.datetime".
//
// A datetime, aware or naive, whose instant lies outside what a datetime holds in UTC (9999-12-31
// 23:59 at -01:00, 0001-01-01 00:00 at +01:00) fails with OverflowError "datetime {} is outside
// the range of datetime.datetime in UTC": stored, it could never be read back as a datetime. What
// a class's own timestamp() says is taken as it is, saturated, and so is an int; reading such a
// count as a datetime is what fails then.
[[nodiscard]] std::optional<ScalarValue> timestamp_from_py(PyObject* value);

// A timezone-aware datetime.datetime in UTC (its tzinfo `datetime.timezone.utc`) for a count of
// microseconds since the Unix epoch: the datetime `epoch + timedelta(microseconds=micros)` is,
// made from its date and time fields, which integer arithmetic finds exactly. A count outside
// datetime's range fails with OverflowError "timestamp {} is outside the range of
// datetime.datetime"; the caller says where the count was stored.
[[nodiscard]] PyRef micros_to_datetime(int64_t micros);

}  // namespace tarnwick::py
