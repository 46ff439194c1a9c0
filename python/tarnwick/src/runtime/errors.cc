/*
 * Turns an engine error into a Python exception object: the error's category picks a builtin type
 * or one of the module's own, a message becomes its one argument, and attributes are added
 * afterwards. The module's types sit in process-wide cells that are filled on first use under the
 * interpreter lock. A builder that fails returns null with a Python exception set, and the mapping
 * step takes that exception off the thread as its result; raising puts the result back on the
 * calling thread.
 */
#include "runtime/errors.h"

#include <array>
#include <exception>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/entry.h"

namespace tarnwick::py {
namespace {

// `except ValueError` therefore catches the format, schema, validation and query errors, while a
// transaction error needs `except RuntimeError`.
PyObject* base_of(ExceptionId id) {
  return id == ExceptionId::Transaction ? PyExc_RuntimeError : PyExc_ValueError;
}

// Indexed by the value of ExceptionId, so the order must follow that enum: Query is 3 and gives
// "tarnwick.TarnwickQueryError".
constexpr std::array<const char*, kExceptionCount> kQualifiedNames = {
    "tarnwick.TarnwickFormatError", "tarnwick.TarnwickSchemaError",
    "tarnwick.TarnwickValidationError", "tarnwick.TarnwickQueryError",
    "tarnwick.TarnwickTransactionError"};

constexpr std::array<std::string_view, kExceptionCount> kCodes = {"format", "schema", "validation",
                                                                  "query", "transaction"};

// The process-wide cells. Written once each, under the interpreter lock; never released.
std::array<PyObject*, kExceptionCount> exception_cells{};

// Sets an attribute, or leaves the exception without it: a half-decorated exception is still
// the right exception to raise.
void set_attribute_or_skip(PyObject* exc, const char* name, PyObject* value) {
  // A null `value` means that making it failed and left an exception set; that has to be cleared
  // too, since the caller goes on to return a good exception.
  if (value == nullptr || PyObject_SetAttrString(exc, name, value) < 0) PyErr_Clear();
}

PyRef details_dict(const EngineError& error) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  for (const auto& [key, value] : engine_error_details(error)) {
    PyRef k = new_str(key);
    PyRef v = new_str(value);
    // A pair that cannot be stored is dropped and the loop goes on, so the dict may hold fewer
    // entries than the engine gave.
    if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) PyErr_Clear();
  }
  return dict;
}

PyRef module_exception(ExceptionId id, const EngineError& error) {
  PyObject* type = exception_type(id);
  if (type == nullptr) return {};
  PyRef message = new_message_str(error.display());
  if (!message) return {};
  PyRef exc = PyRef::steal(PyObject_CallFunctionObjArgs(type, message.get(), nullptr));
  if (!exc) return {};
  PyRef code = new_str(kCodes[static_cast<size_t>(id)]);
  set_attribute_or_skip(exc.get(), "code", code.get());
  PyRef details = details_dict(error);
  set_attribute_or_skip(exc.get(), "details", details.get());
  return exc;
}

PyRef builtin_exception(PyObject* type, std::string_view text) {
  PyRef message = new_message_str(text);
  if (!message) return {};
  return PyRef::steal(PyObject_CallFunctionObjArgs(type, message.get(), nullptr));
}

// OSError with the I/O error's text as its one argument, and `errno` set when the operating
// system's code is known, so that callers can test it. Only `errno`: `strerror` or `filename`
// would change what str() shows ("[Errno 2] ...") from the text the engine gives.
PyRef os_error(const IoError& io) {
  PyRef exc = builtin_exception(PyExc_OSError, io.text);
  // 0 stands for no known code; `errno` then stays None, as OSError leaves it when given one
  // argument.
  if (exc && io.os_code != 0) {
    PyRef code = PyRef::steal(PyLong_FromLong(io.os_code));
    set_attribute_or_skip(exc.get(), "errno", code.get());
  }
  return exc;
}

PyRef build_exception(const EngineError& error) {
  switch (error.category()) {
    case EngineError::Category::Io: return os_error(*error.get_if<IoError>());
    case EngineError::Category::Format: return module_exception(ExceptionId::Format, error);
    case EngineError::Category::Schema: return module_exception(ExceptionId::Schema, error);
    case EngineError::Category::Validation: return module_exception(ExceptionId::Validation, error);
    case EngineError::Category::Transaction:
      return module_exception(ExceptionId::Transaction, error);
    case EngineError::Category::Query: return module_exception(ExceptionId::Query, error);
    case EngineError::Category::NotImplemented:
      return builtin_exception(PyExc_RuntimeError, "not implemented");
  }
  return builtin_exception(PyExc_RuntimeError, "not implemented");  // unreachable
}

}  // namespace

PyObject* exception_type(ExceptionId id) {
  PyObject*& cell = exception_cells[static_cast<size_t>(id)];
  // Making a type can let another thread run, so the cell is tested again before it is filled: the
  // first type stored wins and a later one is dropped. Two classes of one name would make `except`
  // miss errors raised with the other.
  if (cell == nullptr) {
    PyObject* type = new_exception_type(kQualifiedNames[static_cast<size_t>(id)], base_of(id));
    if (type == nullptr) {
      PyErr_Clear();
      PyErr_SetString(PyExc_SystemError, "Failed to initialize new exception type.");
      return nullptr;
    }
    if (cell == nullptr) {
      cell = type;
    } else {
      Py_DECREF(type);
    }
  }
  return cell;
}

PyRef map_engine_error(EngineError error) {
  GilGuard gil;
  PyRef exc;
  try {
    EngineError consumed = std::move(error);
    exc = build_exception(consumed);
  } catch (...) {
    // `exc` is still null here, so the Python exception set from the C++ one is fetched just
    // below.
    raise_internal_failure(std::current_exception());
  }
  // Must happen while `gil` is held: on a worker thread, releasing the lock can discard the thread
  // state together with the exception set on it.
  if (!exc) exc = fetch_exception();
  return exc;
}

PyRef raise_engine_error(EngineError error) {
  PyRef exc = map_engine_error(std::move(error));
  raise(exc);
  return {};
}

}  // namespace tarnwick::py
