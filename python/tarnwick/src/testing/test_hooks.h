// The test-only extension module `_tarnwick_testing`, built beside `tarnwick` for the module's own
// tests and never shipped with it (python/tarnwick/CMakeLists.txt; scripts/python_env.sh puts it
// into the test environment). It holds the functions below over the same sources as `tarnwick`,
// and raises the exception types of the imported `tarnwick` (exception_types.cc of this folder).
#pragma once

#include "runtime/py_ref.h"

namespace tarnwick::py {

// The functions of each file, as a table ending in an empty entry; they live as long as the
// process.
[[nodiscard]] PyMethodDef* engine_error_test_functions();      // test_hooks.cc
[[nodiscard]] PyMethodDef* row_values_test_functions();        // row_values_test_hooks.cc
[[nodiscard]] PyMethodDef* handle_test_function_table();       // handle_test_hooks.cc
[[nodiscard]] PyMethodDef* async_test_function_table();        // async_test_hooks.cc
[[nodiscard]] PyMethodDef* maintenance_test_function_table();  // maintenance_test_hooks.cc

}  // namespace tarnwick::py
