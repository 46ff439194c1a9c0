// Functions of the test-only module for the value conversions: they let the Python tests put
// values through each conversion and see the engine value it made.
//
// A field type is described in Python terms: a scalar by its name ("bool", "int64", "uint64",
// "float64", "string", "bytes", "uuid", "timestamp"), a composite by a tuple: ("optional", T),
// ("list", T), ("object", [(path, T), ...]) or ("enum", [name, ...]); a schema by a list of
// (dotted path, T) pairs.
//
//   _convert_roundtrip(field_type, value, /, *, scalar=False)
//       converts `value` under the type (with `scalar_from_py` when `scalar` is true, else
//       `value_from_py`) and back; returns (the engine value's debug text, the value back).
//   _row_roundtrip(fields, row, /, primary_field=None)
//       converts the dict `row` under the schema and back; returns (debug text, the dict back).
//   _micros_to_datetime(micros, /)
//       the datetime of a count of microseconds since the Unix epoch.

#include <string_view>
#include <utility>
#include <vector>

#include "runtime/args.h"
#include "testing/test_hooks.h"
#include "convert/timestamps.h"
#include "convert/values_from_py.h"
#include "convert/values_to_py.h"
#include "convert/schema_json.h"

namespace tarnwick::py {
namespace {

// The items of a list or tuple, as new references.
std::optional<std::vector<PyRef>> items_of(PyObject* seq) {
  Py_ssize_t n = PySequence_Size(seq);
  if (n < 0) return std::nullopt;
  std::vector<PyRef> items;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(seq, i));
    if (!item) return std::nullopt;
    items.push_back(std::move(item));
  }
  return items;
}

std::optional<FieldType> field_type_of(PyObject* desc);

std::optional<std::vector<FieldSpec>> fields_of(PyObject* desc) {
  std::optional<std::vector<PyRef>> pairs = items_of(desc);
  if (!pairs) return std::nullopt;
  std::vector<FieldSpec> fields;
  for (const PyRef& pair : *pairs) {
    std::optional<std::vector<PyRef>> parts = items_of(pair.get());
    if (!parts) return std::nullopt;
    if (parts->size() != 2) {
      raise_value_error("a field is a (path, type) pair");
      return std::nullopt;
    }
    std::optional<std::string> path = utf8((*parts)[0].get());
    if (!path) return std::nullopt;
    std::optional<FieldType> type = field_type_of((*parts)[1].get());
    if (!type) return std::nullopt;
    fields.push_back(FieldSpec{
        .path = FieldPath::from_dotted(*path), .type = std::move(*type), .constraints = {}});
  }
  return fields;
}

std::optional<FieldType> field_type_of(PyObject* desc) {
  if (PyUnicode_Check(desc)) {
    std::optional<std::string> name = utf8(desc);
    if (!name) return std::nullopt;
    if (std::optional<FieldType> type = primitive_type(*name)) return type;
    raise_value_error("unknown scalar type " + *name);
    return std::nullopt;
  }
  std::optional<std::vector<PyRef>> parts = items_of(desc);
  if (!parts) return std::nullopt;
  if (parts->size() != 2) {
    raise_value_error("a composite type is a (kind, argument) pair");
    return std::nullopt;
  }
  std::optional<std::string> kind = utf8((*parts)[0].get());
  if (!kind) return std::nullopt;
  PyObject* arg = (*parts)[1].get();
  if (*kind == "optional" || *kind == "list") {
    std::optional<FieldType> inner = field_type_of(arg);
    if (!inner) return std::nullopt;
    return *kind == "optional" ? FieldType::optional(std::move(*inner))
                               : FieldType::list(std::move(*inner));
  }
  if (*kind == "object") {
    std::optional<std::vector<FieldSpec>> members = fields_of(arg);
    if (!members) return std::nullopt;
    return FieldType::object(std::move(*members));
  }
  if (*kind == "enum") {
    std::optional<std::vector<PyRef>> names = items_of(arg);
    if (!names) return std::nullopt;
    std::vector<std::string> variants;
    for (const PyRef& n : *names) {
      std::optional<std::string> v = utf8(n.get());
      if (!v) return std::nullopt;
      variants.push_back(std::move(*v));
    }
    return FieldType::enumeration(std::move(variants));
  }
  raise_value_error("unknown composite type " + *kind);
  return std::nullopt;
}

PyRef debug_and_back(const RowValue& value) {
  PyRef debug = new_str(value.debug_text());
  PyRef back = value_to_py(value);
  if (!debug || !back) return {};
  return PyRef::steal(PyTuple_Pack(2, debug.get(), back.get()));
}

constexpr FunctionSpec kConvertRoundtrip{
    "", "_convert_roundtrip",
    TW_DOC_TEXT("_convert_roundtrip(field_type, value, /, *, scalar=False)",
                "Test only: converts a value under a field type and back.")};

constexpr FunctionSpec kRowRoundtrip{
    "", "_row_roundtrip",
    TW_DOC_TEXT("_row_roundtrip(fields, row, /, primary_field=None)",
                "Test only: converts a dict under a schema and back.")};

constexpr FunctionSpec kMicrosToDatetime{
    "", "_micros_to_datetime",
    TW_DOC_TEXT("_micros_to_datetime(micros, /)",
                "Test only: the UTC datetime of Unix microseconds.")};

PyRef convert_roundtrip_impl(PyObject*, const Args& args) {
  std::optional<FieldType> type = field_type_of(args[0]);
  if (!type) return {};
  std::optional<bool> scalar = args.boolean(2, false);
  if (!scalar) return {};
  if (*scalar) {
    std::optional<ScalarValue> converted = scalar_from_py(args[1], *type, ValuePath());
    if (!converted) return {};
    return debug_and_back(RowValue(std::move(*converted)));
  }
  std::optional<RowValue> converted = value_from_py(args[1], *type, ValuePath());
  if (!converted) return {};
  return debug_and_back(*converted);
}

PyRef row_roundtrip_impl(PyObject*, const Args& args) {
  std::optional<std::vector<FieldSpec>> fields = fields_of(args[0]);
  if (!fields) return {};
  std::optional<std::optional<std::string>> primary = args.optional_str(2);
  if (!primary) return {};
  std::optional<Row> row = row_from_py_dict(
      args[1], *fields, *primary ? std::optional<std::string_view>(**primary) : std::nullopt);
  if (!row) return {};
  PyRef debug = new_str(RowValue::object(*row).debug_text());
  PyRef back = row_to_py_dict(*row);
  if (!debug || !back) return {};
  return PyRef::steal(PyTuple_Pack(2, debug.get(), back.get()));
}

PyRef micros_to_datetime_impl(PyObject*, const Args& args) {
  long long micros = PyLong_AsLongLong(args[0]);
  if (micros == -1 && PyErr_Occurred()) return {};
  return micros_to_datetime(micros);
}

PyMethodDef row_value_test_functions[] = {
    method_def<kConvertRoundtrip, convert_roundtrip_impl>(),
    method_def<kRowRoundtrip, row_roundtrip_impl>(),
    method_def<kMicrosToDatetime, micros_to_datetime_impl>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* row_values_test_functions() { return row_value_test_functions; }

}  // namespace tarnwick::py
