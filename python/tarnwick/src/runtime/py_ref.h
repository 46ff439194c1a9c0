// The module's only way of holding Python references and the interpreter lock.
//
// `PyRef` owns one strong reference (or none); copying takes another reference, moving hands the
// one over, destruction drops it. Every new reference the C API returns goes straight into a
// `PyRef`; code outside this header never calls Py_INCREF / Py_DECREF itself.
//
// The error convention is CPython's: a null `PyRef` (or `false`, or an empty optional) returned
// by a function of this module means a Python exception is set on the calling thread.
//
// Every operation on a `PyRef` (copy, assignment, destruction) needs the interpreter lock; a
// `PyRef` may be moved between threads without it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::py {

class PyRef {
 public:
  PyRef() = default;
  // Takes ownership of a new reference (which may be null).
  [[nodiscard]] static PyRef steal(PyObject* o) { return PyRef(o); }
  // Takes an additional reference to a borrowed object (which may be null).
  [[nodiscard]] static PyRef borrow(PyObject* o) {
    Py_XINCREF(o);
    return PyRef(o);
  }

  PyRef(const PyRef& other) : obj_(other.obj_) { Py_XINCREF(obj_); }
  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(const PyRef& other) {
    PyRef(other).swap(*this);
    return *this;
  }
  PyRef& operator=(PyRef&& other) noexcept {
    PyRef(std::move(other)).swap(*this);
    return *this;
  }
  ~PyRef() { Py_XDECREF(obj_); }

  void swap(PyRef& other) noexcept { std::swap(obj_, other.obj_); }

  [[nodiscard]] PyObject* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  // Hands the reference to the caller (a C API function that steals, or the interpreter).
  [[nodiscard]] PyObject* release() { return std::exchange(obj_, nullptr); }
  void reset() { PyRef().swap(*this); }

 private:
  explicit PyRef(PyObject* o) : obj_(o) {}
  PyObject* obj_ = nullptr;
};

// Holds the interpreter lock for its lifetime; usable whether or not the calling thread already
// holds it (worker threads take it, Python threads nest harmlessly).
class GilGuard {
 public:
  GilGuard() : state_(PyGILState_Ensure()) {}
  ~GilGuard() { PyGILState_Release(state_); }
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  PyGILState_STATE state_;
};

// Small constructors of new references; each returns null with an exception set on failure.
[[nodiscard]] inline PyRef new_str(std::string_view s) {
  return PyRef::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
// The str of a message for an exception. Messages are made valid UTF-8 where they are made (a
// quoted piece of input holds whole characters); should a byte that is not slip through all the
// same, it shows as U+FFFD rather than turning the error into a UnicodeDecodeError about itself.
[[nodiscard]] inline PyRef new_message_str(std::string_view s) {
  return PyRef::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}
[[nodiscard]] inline PyRef new_bool(bool b) { return PyRef::steal(PyBool_FromLong(b ? 1 : 0)); }
[[nodiscard]] inline PyRef none() { return PyRef::borrow(Py_None); }

// The set exception, taken off the thread and normalised into one exception object (null when
// none is set). Used where an error has to travel as a value.
[[nodiscard]] inline PyRef fetch_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return {};
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef t = PyRef::steal(type);
  PyRef v = PyRef::steal(value);
  PyRef tb = PyRef::steal(traceback);
  if (v && tb) PyException_SetTraceback(v.get(), tb.get());
  return v;
}

// Raises an exception object on the calling thread.
inline void raise(const PyRef& exception) {
  PyRef type = PyRef::steal(PyObject_Type(exception.get()));
  PyErr_SetObject(type.get(), exception.get());
}

// Sets an exception of `type` whose one argument is the whole of `message` (a NUL in it included:
// the text often carries a caller's name or path). Returns null.
PyRef raise_error(PyObject* type, std::string_view message);
inline PyRef raise_value_error(std::string_view message) {
  return raise_error(PyExc_ValueError, message);
}

// The UTF-8 text of a str, viewed inside the object and valid while it lives; the caller checked
// that it is a str. Empty with UnicodeEncodeError for a str holding lone surrogates.
[[nodiscard]] std::optional<std::string_view> utf8_view(PyObject* str);
// A copy of the UTF-8 text of `obj`; empty with TypeError when it is not a str.
[[nodiscard]] std::optional<std::string> utf8(PyObject* obj);

// The items of a sequence that is not a str itself, when every item is a str. NotStrings for
// anything else; when the culprit is an item, it is handed to `bad_item` (for the message).
enum class SequenceShape : uint8_t { Strings, NotStrings, Failed };
[[nodiscard]] SequenceShape read_str_sequence(PyObject* seq, std::vector<std::string>& out,
                                              PyRef* bad_item = nullptr);

// A new list of str, one for each text.
[[nodiscard]] PyRef str_list(const std::vector<std::string>& texts);

// The type's __name__ as UTF-8 ("int"); "?" when even that fails (the failure is cleared).
[[nodiscard]] std::string type_name(PyObject* obj);

// Sets TypeError "'{}' object is not an instance of '{}'" ("'None' is not an instance of '{}'"
// for None), the module's wording for a value of the wrong Python type. Returns null.
PyRef type_mismatch(PyObject* got, std::string_view expected);

}  // namespace tarnwick::py
