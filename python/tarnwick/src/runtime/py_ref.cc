#include "runtime/py_ref.h"

#include <exception>
#include <new>

#include <fmt/format.h>

#include "runtime/entry.h"

namespace tarnwick::py {

std::string type_name(PyObject* obj) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
  if (name) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size)) {
      return std::string(text, static_cast<size_t>(size));
    }
  }
  PyErr_Clear();
  return "?";
}

PyRef type_mismatch(PyObject* got, std::string_view expected) {
  std::string message = got == Py_None
                            ? fmt::format("'None' is not an instance of '{}'", expected)
                            : fmt::format("'{}' object is not an instance of '{}'", type_name(got), expected);
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return {};
}

std::optional<std::string> str_utf8(PyObject* obj) {
  if (!PyUnicode_Check(obj)) {
    type_mismatch(obj, "str");
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
  if (text == nullptr) return std::nullopt;
  return std::string(text, static_cast<size_t>(size));
}

void raise_internal_failure(const std::exception_ptr& failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown internal failure");
  }
}

}  // namespace tarnwick::py
