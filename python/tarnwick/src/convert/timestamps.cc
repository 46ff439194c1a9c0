#include "convert/timestamps.h"

#include <cmath>
#include <limits>
#include <utility>

#include "convert/conversion_common.h"

namespace tarnwick::py {
namespace {

// Written once each, under the interpreter lock, and never released.
PyObject* datetime_type_cell = nullptr;  // datetime.datetime
PyObject* fromtimestamp_cell = nullptr;  // datetime.datetime.fromtimestamp
PyObject* utc_cell = nullptr;            // datetime.timezone.utc
PyObject* name_timestamp_cell = nullptr; // "timestamp"
PyObject* name_tz_cell = nullptr;        // "tz"

// Fills the three datetime cells together; false with the import's or attribute's error.
bool load_datetime() {
  if (datetime_type_cell != nullptr) return true;
  PyRef module = PyRef::steal(PyImport_ImportModule("datetime"));
  if (!module) return false;
  PyRef type = PyRef::steal(PyObject_GetAttrString(module.get(), "datetime"));
  if (!type) return false;
  PyRef timezone = PyRef::steal(PyObject_GetAttrString(module.get(), "timezone"));
  if (!timezone) return false;
  PyRef utc = PyRef::steal(PyObject_GetAttrString(timezone.get(), "utc"));
  if (!utc) return false;
  PyRef fromtimestamp = PyRef::steal(PyObject_GetAttrString(type.get(), "fromtimestamp"));
  if (!fromtimestamp) return false;
  if (datetime_type_cell == nullptr) {
    utc_cell = utc.release();
    fromtimestamp_cell = fromtimestamp.release();
    datetime_type_cell = type.release();  // last: it marks the set as complete
  }
  return true;
}

// Rounds half away from zero and saturates: NaN is 0, beyond the signed 64-bit range its bound.
int64_t saturating_micros(double seconds) {
  double micros = std::round(seconds * 1000000.0);
  if (std::isnan(micros)) return 0;
  // 2^63 is exact as a double; every double below it converts without overflow.
  if (micros >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (micros < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(micros);
}

}  // namespace

std::optional<ScalarValue> timestamp_from_py(PyObject* value) {
  // An int is the count of microseconds itself. Only ints and __index__ objects can pass that
  // conversion, so the others skip the attempt (and the exception it would raise and drop).
  if (PyLong_Check(value) || PyIndex_Check(value)) {
    long long n = PyLong_AsLongLong(value);
    if (n != -1 || !PyErr_Occurred()) return ScalarValue::timestamp(n);
    PyErr_Clear();
  }
  if (!load_datetime()) return std::nullopt;
  int is_datetime = PyObject_IsInstance(value, datetime_type_cell);
  if (is_datetime < 0) return std::nullopt;
  if (is_datetime == 0) {
    raise_value_error("timestamp field expects int64 (Unix microseconds) or datetime.datetime");
    return std::nullopt;
  }
  // A naive datetime is local time to timestamp(), an aware one is read by its offset.
  PyObject* name = interned(name_timestamp_cell, "timestamp");
  if (name == nullptr) return std::nullopt;
  PyRef seconds = PyRef::steal(PyObject_CallMethodObjArgs(value, name, nullptr));
  if (!seconds) return std::nullopt;
  double s = PyFloat_AsDouble(seconds.get());
  if (s == -1.0 && PyErr_Occurred()) return std::nullopt;
  return ScalarValue::timestamp(saturating_micros(s));
}

PyRef micros_to_datetime(int64_t micros) {
  if (!load_datetime()) return {};
  PyObject* tz = interned(name_tz_cell, "tz");
  if (tz == nullptr) return {};
  PyRef seconds = PyRef::steal(PyFloat_FromDouble(static_cast<double>(micros) / 1e6));
  if (!seconds) return {};
  PyRef args = PyRef::steal(PyTuple_Pack(1, seconds.get()));
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!args || !kwargs || PyDict_SetItem(kwargs.get(), tz, utc_cell) < 0) return {};
  return PyRef::steal(PyObject_Call(fromtimestamp_cell, args.get(), kwargs.get()));
}

}  // namespace tarnwick::py
