#include "convert/timestamps.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "convert/conversion_common.h"

namespace tarnwick::py {
namespace {

// The datetime objects every conversion uses, made together once and never released.
struct DatetimeCells {
  PyObject* type = nullptr;       // datetime.datetime
  PyObject* timestamp = nullptr;  // datetime.datetime.timestamp, as the class holds it
  PyObject* utc = nullptr;        // datetime.timezone.utc
  PyObject* epoch = nullptr;      // datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
  PyObject* one_micro = nullptr;  // datetime.timedelta(microseconds=1)
};
DatetimeCells datetime_cells;
PyObject* name_timestamp_cell = nullptr;    // "timestamp"
PyObject* name_tzinfo_cell = nullptr;       // "tzinfo"
PyObject* name_microsecond_cell = nullptr;  // "microsecond"

// The cells, filled on first need; null with the import's or a call's error. An import runs
// Python code and may let another thread in, which may fill the cells first: they are only ever
// written while empty, all together.
const DatetimeCells* datetime_objects() {
  if (datetime_cells.type != nullptr) return &datetime_cells;
  PyRef module = PyRef::steal(PyImport_ImportModule("datetime"));
  if (!module) return nullptr;
  PyRef type = PyRef::steal(PyObject_GetAttrString(module.get(), "datetime"));
  PyRef timedelta =
      type ? PyRef::steal(PyObject_GetAttrString(module.get(), "timedelta")) : PyRef();
  PyRef timezone =
      timedelta ? PyRef::steal(PyObject_GetAttrString(module.get(), "timezone")) : PyRef();
  PyRef utc = timezone ? PyRef::steal(PyObject_GetAttrString(timezone.get(), "utc")) : PyRef();
  PyRef timestamp = utc ? PyRef::steal(PyObject_GetAttrString(type.get(), "timestamp")) : PyRef();
  if (!timestamp) return nullptr;
  PyRef epoch = PyRef::steal(
      PyObject_CallFunction(type.get(), "iiiiiiiO", 1970, 1, 1, 0, 0, 0, 0, utc.get()));
  PyRef one_micro =
      epoch ? PyRef::steal(PyObject_CallFunction(timedelta.get(), "iii", 0, 0, 1)) : PyRef();
  if (!one_micro) return nullptr;
  if (datetime_cells.type == nullptr) {
    datetime_cells.timestamp = timestamp.release();
    datetime_cells.utc = utc.release();
    datetime_cells.epoch = epoch.release();
    datetime_cells.one_micro = one_micro.release();
    datetime_cells.type = type.release();  // last: it marks the set as complete
  }
  return &datetime_cells;
}

// The instants a datetime can hold in UTC, 0001-01-01 00:00:00 to 9999-12-31 23:59:59.999999, in
// microseconds since the epoch. A datetime with an offset may lie outside them by up to a day:
// 9999-12-31 23:59 at -01:00 is in the year 10000 in UTC.
constexpr int64_t kFirstDatetimeMicros = -62'135'596'800'000'000;
constexpr int64_t kLastDatetimeMicros = 253'402'300'799'999'999;

bool datetime_holds(int64_t micros) {
  return micros >= kFirstDatetimeMicros && micros <= kLastDatetimeMicros;
}

// A count of microseconds since the epoch as the fields of its date and time in UTC, in the
// proleptic Gregorian calendar of datetime; the count must be one that `datetime_holds`.
struct CivilTime {
  int year, month, day, hour, minute, second, microsecond;
};

CivilTime civil_time(int64_t micros) {
  constexpr int64_t kMicrosPerDay = 86'400'000'000;
  int64_t days = micros / kMicrosPerDay;
  int64_t of_day = micros % kMicrosPerDay;
  if (of_day < 0) {
    of_day += kMicrosPerDay;
    --days;
  }
  // Days since 1970-01-01 to a civil date, counted in eras of 400 years (146,097 days) from
  // 0000-03-01, so that a leap day falls at the end of its year.
  const int64_t z = days + 719'468;
  const int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const int64_t day_of_era = z - era * 146'097;
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t shifted_month = (5 * day_of_year + 2) / 153;  // 0 is March
  const int64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  const int64_t seconds = of_day / 1'000'000;
  return CivilTime{.year = static_cast<int>(year),
                   .month = static_cast<int>(month),
                   .day = static_cast<int>(day),
                   .hour = static_cast<int>(seconds / 3'600),
                   .minute = static_cast<int>(seconds / 60 % 60),
                   .second = static_cast<int>(seconds % 60),
                   .microsecond = static_cast<int>(of_day % 1'000'000)};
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

// The value's timestamp() as a double.
std::optional<double> timestamp_seconds(PyObject* value) {
  PyObject* name = interned(name_timestamp_cell, "timestamp");
  if (name == nullptr) return std::nullopt;
  PyRef seconds = PyRef::steal(PyObject_CallMethodObjArgs(value, name, nullptr));
  if (!seconds) return std::nullopt;
  double s = PyFloat_AsDouble(seconds.get());
  if (s == -1.0 && PyErr_Occurred()) return std::nullopt;
  return s;
}

// Whether the value's class has a timestamp() of its own, which then says what instant it is.
std::optional<bool> own_timestamp(PyObject* value, const DatetimeCells& cells) {
  if (Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(cells.type)) return false;
  PyObject* name = interned(name_timestamp_cell, "timestamp");
  if (name == nullptr) return std::nullopt;
  PyRef method = PyRef::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(value)), name));
  if (!method) return std::nullopt;
  return method.get() != cells.timestamp;
}

std::optional<int64_t> int64_of(const PyRef& number) {
  if (!number) return std::nullopt;
  const long long n = PyLong_AsLongLong(number.get());
  if (n == -1 && PyErr_Occurred()) return std::nullopt;
  return n;
}

// An aware datetime: its distance from the epoch in whole microseconds, which datetime's own
// arithmetic gives exactly (the range of datetime is about 3 * 10^17 microseconds wide).
std::optional<int64_t> aware_micros(PyObject* value, const DatetimeCells& cells) {
  PyRef delta = PyRef::steal(PyNumber_Subtract(value, cells.epoch));
  if (!delta) return std::nullopt;
  return int64_of(PyRef::steal(PyNumber_FloorDivide(delta.get(), cells.one_micro)));
}

// A naive datetime, local time as timestamp() reads it. timestamp() gives whole seconds plus the
// microseconds as a fraction, rounded to a double: within datetime's range (under 2^38 seconds)
// that double is off by less than 10^-4 s, so taking the microseconds away and rounding gives the
// whole seconds exactly, and the microseconds are put back as the integer they are.
std::optional<int64_t> naive_micros(PyObject* value) {
  std::optional<double> seconds = timestamp_seconds(value);
  if (!seconds) return std::nullopt;
  PyObject* name = interned(name_microsecond_cell, "microsecond");
  if (name == nullptr) return std::nullopt;
  std::optional<int64_t> micro = int64_of(PyRef::steal(PyObject_GetAttr(value, name)));
  if (!micro) return std::nullopt;
  const double whole = std::round(*seconds - static_cast<double>(*micro) / 1e6);
  if (!(std::fabs(whole) < 1e15)) return saturating_micros(*seconds);  // not a datetime's seconds
  return static_cast<int64_t>(whole) * 1000000 + *micro;
}

// The OverflowError of a datetime whose instant no datetime holds in UTC, which could be stored but
// never read back as a datetime.
std::optional<ScalarValue> beyond_datetime(PyObject* value) {
  PyRef text = PyRef::steal(PyObject_Str(value));
  std::optional<std::string_view> shown = text ? utf8_view(text.get()) : std::nullopt;
  if (!shown) PyErr_Clear();  // said without the value, then
  raise_error(
      PyExc_OverflowError,
      shown ? fmt::format("datetime {} is outside the range of datetime.datetime in UTC", *shown)
            : std::string("datetime is outside the range of datetime.datetime in UTC"));
  return std::nullopt;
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
  const DatetimeCells* cells = datetime_objects();
  if (cells == nullptr) return std::nullopt;
  int is_datetime = PyObject_IsInstance(value, cells->type);
  if (is_datetime < 0) return std::nullopt;
  if (is_datetime == 0) {
    raise_value_error("timestamp field expects int64 (Unix microseconds) or datetime.datetime");
    return std::nullopt;
  }
  std::optional<bool> own = own_timestamp(value, *cells);
  if (!own) return std::nullopt;
  // A class of its own timestamp() is read by it, rounded to the nearest microsecond and
  // saturating: what it says is its instant, however far off.
  if (*own) {
    std::optional<double> seconds = timestamp_seconds(value);
    if (!seconds) return std::nullopt;
    return ScalarValue::timestamp(saturating_micros(*seconds));
  }
  PyObject* tzinfo_name = interned(name_tzinfo_cell, "tzinfo");
  if (tzinfo_name == nullptr) return std::nullopt;
  PyRef tzinfo = PyRef::steal(PyObject_GetAttr(value, tzinfo_name));
  if (!tzinfo) return std::nullopt;
  std::optional<int64_t> micros =
      tzinfo.get() == Py_None ? naive_micros(value) : aware_micros(value, *cells);
  if (!micros) return std::nullopt;
  if (!datetime_holds(*micros)) return beyond_datetime(value);
  return ScalarValue::timestamp(*micros);
}

PyRef micros_to_datetime(int64_t micros) {
  const DatetimeCells* cells = datetime_objects();
  if (cells == nullptr) return {};
  if (!datetime_holds(micros)) {
    return raise_error(
        PyExc_OverflowError,
        fmt::format("timestamp {} is outside the range of datetime.datetime", micros));
  }
  const CivilTime civil = civil_time(micros);
  // The same datetime as `epoch + timedelta(microseconds=micros)`, made from its fields in the form
  // datetime's own pickles take, `datetime(state, tzinfo)`: ten bytes, the year (two, high byte
  // first), month, day, hour, minute, second and the microseconds (three, high byte first). It
  // spares the parsing of eight arguments, which costs more than all the rest of the conversion.
  const auto byte = [](int v) { return static_cast<char>(static_cast<uint8_t>(v)); };
  const char state[10] = {byte(civil.year >> 8),
                          byte(civil.year),
                          byte(civil.month),
                          byte(civil.day),
                          byte(civil.hour),
                          byte(civil.minute),
                          byte(civil.second),
                          byte(civil.microsecond >> 16),
                          byte(civil.microsecond >> 8),
                          byte(civil.microsecond)};
  PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(state, sizeof state));
  PyRef args = bytes ? PyRef::steal(PyTuple_Pack(2, bytes.get(), cells->utc)) : PyRef();
  if (!args) return {};
  return PyRef::steal(PyObject_Call(cells->type, args.get(), nullptr));
}

}  // namespace tarnwick::py
