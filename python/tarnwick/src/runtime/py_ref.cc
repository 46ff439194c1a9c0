/*
 * Helpers that carry text and errors between C++ and Python. Strings are read through a view into
 * the str object and copied wherever they must outlive it. The functions that raise go through one
 * message path, which sets the exception and returns null for the caller to pass on.
 */
#include "runtime/py_ref.h"

#include <exception>
#include <new>

#include <fmt/format.h>

#include "runtime/entry.h"

namespace tarnwick::py {

PyRef raise_error(PyObject* type, std::string_view message) {
  PyRef text = new_message_str(message);
  // When the text itself cannot be made, the exception of that failure stays set, so the null
  // returned still means an exception is set.
  if (text) PyErr_SetObject(type, text.get());
  return {};
}

std::optional<std::string_view> utf8_view(PyObject* str) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(str, &size);
  if (text == nullptr) return std::nullopt;
  return std::string_view(text, static_cast<size_t>(size));
}

std::optional<std::string> utf8(PyObject* obj) {
  if (!PyUnicode_Check(obj)) {
    type_mismatch(obj, "str");
    return std::nullopt;
  }
  std::optional<std::string_view> text = utf8_view(obj);
  if (!text) return std::nullopt;
  return std::string(*text);
}

SequenceShape read_str_sequence(PyObject* seq, std::vector<std::string>& out, PyRef* bad_item) {
  // A str is a sequence too: without this test "ab" would be read as the items "a" and "b".
  // NotStrings comes back with no exception set, unlike Failed, so the caller has to raise its
  // own.
  if (PyUnicode_Check(seq) || !PySequence_Check(seq)) return SequenceShape::NotStrings;
  const Py_ssize_t n = PySequence_Size(seq);
  if (n < 0) return SequenceShape::Failed;
  out.clear();
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    // The size was read once; a sequence that shrinks meanwhile typically gives IndexError here,
    // hence Failed.
    PyRef item = PyRef::steal(PySequence_GetItem(seq, k));
    if (!item) return SequenceShape::Failed;
    if (!PyUnicode_Check(item.get())) {
      // `out` keeps the items read so far: for ["a", 1] it holds "a", and `bad_item` receives the
      // 1.
      if (bad_item != nullptr) *bad_item = std::move(item);
      return SequenceShape::NotStrings;
    }
    std::optional<std::string_view> text = utf8_view(item.get());
    if (!text) return SequenceShape::Failed;
    out.emplace_back(*text);
  }
  return SequenceShape::Strings;
}

PyRef str_list(const std::vector<std::string>& texts) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return {};
  for (size_t i = 0; i < texts.size(); ++i) {
    PyRef item = new_str(texts[i]);
    if (!item) return {};
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i),
                   item.release());  // steals, cannot fail here
  }
  return list;
}

std::string type_name(PyObject* obj) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
  if (name) {
    if (std::optional<std::string_view> text = utf8_view(name.get())) return std::string(*text);
  }
  // Either step above may have left an exception set, which would otherwise get in the way of the
  // one this name is wanted for.
  PyErr_Clear();
  return "?";
}

PyRef type_mismatch(PyObject* got, std::string_view expected) {
  // With `expected` "str", the integer 3 gives "'int' object is not an instance of 'str'".
  std::string message = got == Py_None ? fmt::format("'None' is not an instance of '{}'", expected)
                                       : fmt::format("'{}' object is not an instance of '{}'",
                                                     type_name(got), expected);
  return raise_error(PyExc_TypeError, message);
}

void raise_internal_failure(const std::exception_ptr& failure) noexcept {
  try {
    // Rethrown so that the handlers can sort it by type; bad_alloc comes first because it derives
    // from std::exception.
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
