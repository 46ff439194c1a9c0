// The module's exception types and the one place where engine errors become Python exceptions.
//
// The five exception types are created once per process, on first use, and cached for the rest
// of it; they define nothing of their own: `code` and `details` are instance attributes that
// `map_engine_error` sets, so an instance made by Python code has neither.
#pragma once

#include <cstdint>

#include "error/error.h"
#include "runtime/py_ref.h"

namespace tarnwick::py {

enum class ExceptionId : uint8_t { Format, Schema, Validation, Query, Transaction };
inline constexpr size_t kExceptionCount = 5;

// The exception type (borrowed: it lives until the process ends), created on first use; null
// with SystemError "Failed to initialize new exception type." when that fails. Needs the
// interpreter lock.
[[nodiscard]] PyObject* exception_type(ExceptionId id);

// Makes the type that `exception_type` caches (a new reference; null with an exception set):
// `qualified_name` ("tarnwick.TarnwickFormatError") over `base`, no docstring, no dictionary. The
// module's own definition is exception_types.cc's; the test-only module links its own instead,
// which takes the types of the imported `tarnwick`, so that both raise the same classes.
[[nodiscard]] PyObject* new_exception_type(const char* qualified_name, PyObject* base);

// The exception to raise for an engine error, consumed here:
//   Io             -> OSError(text of the I/O error alone, no category prefix), with `errno`
//                     set to the operating system's code when the engine has one
//   NotImplemented -> RuntimeError("not implemented")
//   the others     -> TarnwickFormatError / ...SchemaError / ...ValidationError /
//                     ...QueryError / ...TransactionError (display text), with `code` (the
//                     category's word) and `details` (dict of str, keys ascending).
// Never fails: should even building the exception fail, the exception of that failure is what
// comes back. Callable with or without the interpreter lock (worker threads call it without):
// it takes the lock for its own duration. The result must be raised, stored or dropped with
// the lock held.
[[nodiscard]] PyRef map_engine_error(EngineError error);

// Sets the exception of an engine error on the calling thread, which holds the lock. Returns
// null, so that a function can `return raise_engine_error(std::move(e));`.
PyRef raise_engine_error(EngineError error);

}  // namespace tarnwick::py
