// The `dbapi` submodule: a small read-only DB-API 2.0 adapter.
#include "runtime/args.h"
#include "runtime/classes.h"
#include "runtime/errors.h"
#include "module.h"

namespace tarnwick::py {
namespace {

// The connection's database and the cursor's rows arrive with the adapter.
struct ConnectionObject {};
struct CursorObject {};

const ClassDef kConnection = make_class_def<ConnectionObject>("builtins.Connection", nullptr);
const ClassDef kCursor = make_class_def<CursorObject>("builtins.Cursor", nullptr);

PyRef connect_impl(PyObject*, const Args& args) {
  if (!args.str(0)) return {};
  return raise_engine_error(NotImplementedError{});
}

constexpr FunctionSpec kConnect{"", "connect", TW_DOC("connect(path)")};

PyMethodDef dbapi_functions[] = {
    method_def<kConnect, connect_impl>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const ClassDef& connection_class() { return kConnection; }
const ClassDef& cursor_class() { return kCursor; }

PyRef make_dbapi_module() {
  PyRef module = PyRef::steal(PyModule_New("dbapi"));
  if (!module) return {};
  if (!module_add_function(module.get(), &dbapi_functions[0])) return {};
  if (!module_add_class(module.get(), ClassId::Connection) || !module_add_class(module.get(), ClassId::Cursor)) {
    return {};
  }
  return module;
}

}  // namespace tarnwick::py
