// Validation of values and rows against a collection's schema: types at every depth, required and
// unknown fields, and every constraint. It runs before a row is written and again when a record is
// replayed. The first failure ends it and is returned: a Validation error with the path of the
// offending value and a fixed message, or, for a row of a nested schema, Schema RowUnknownField /
// RowMissingField.
//
// The validation path starts as the field's path and grows while validation descends: a list
// element appends its index in decimal (0 first), an object entry its name. An error carries the
// path at that moment; the path is spelled out only for an error. The checks never change a path
// they are given; `collect_leaf_paths` grows the one it is given while it descends and leaves it
// as it found it.
//
// Nothing here changes shared state except the regex cache (validation/regex_cache.h). A
// `RowValidator` is immutable once built and may be used by several threads at once.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error/error.h"
#include "record/row_value.h"
#include "record/scalar.h"
#include "schema/schema.h"
#include "validation/regex_cache.h"

namespace tarnwick {

using ValidationPath = std::vector<std::string>;

// The Validation error with a copy of `path` and the message.
[[nodiscard]] EngineError validation_error(const ValidationPath& path, std::string_view message);

// `value` under `type` with the constraints of this level (see the rules in validation.cc):
// Optional accepts Null without applying constraints; List elements and Optional inner values are
// validated with no constraints; Object members with their own.
[[nodiscard]] Result<void> validate_value(const ValidationPath& path, const FieldType& type,
                                          std::span<const Constraint> constraints,
                                          const RowValue& value);

// A Float64 primary key must be finite (Validation, empty path); every other value passes.
[[nodiscard]] Result<void> check_primary_key_float(const ScalarValue& key);

// The row checks of the two schema forms, given all fields of the current schema and the primary
// field's name; the row may hold the primary field's entry, which both accept and leave alone.
// These build a `RowValidator` per call; code that validates many rows against one schema keeps a
// `RowValidator` instead.
[[nodiscard]] Result<void> validate_row_flat(const std::vector<FieldSpec>& fields,
                                             std::string_view primary_field, const Row& row);
[[nodiscard]] Result<void> validate_row_paths(const std::vector<FieldSpec>& fields,
                                              std::string_view primary_field, const Row& row);

// Appends to `out` the path of every leaf under `value`, starting from `path`: objects are
// descended in name order (an empty object contributes nothing); every other value, Null and
// List included, is a leaf. Iterative, so a deeply nested value cannot exhaust the stack.
void collect_leaf_paths(std::vector<FieldPath>& out, ValidationPath& path, const RowValue& value);

// The schema of one collection version, prepared once for validating many rows: the field lookup
// by name (flat form) and by path (nested form) and the compiled patterns of every top-level
// field's Regex constraints. Built from a shared field list, which it keeps alive; immutable after
// `build`, so one validator serves every thread.
class RowValidator {
 public:
  // `primary_field` absent: no entry is treated as the primary key (a collection from an old
  // catalog without one; its rows are refused earlier, but replay may still validate).
  [[nodiscard]] static std::shared_ptr<const RowValidator> build(
      std::shared_ptr<const std::vector<FieldSpec>> fields,
      std::optional<std::string> primary_field);

  [[nodiscard]] const std::vector<FieldSpec>& fields() const { return *fields_; }
  [[nodiscard]] const std::optional<std::string>& primary_field() const { return primary_field_; }
  [[nodiscard]] bool nested() const { return nested_; }
  // The first field whose path is exactly [primary field name], or nullptr.
  [[nodiscard]] const FieldSpec* primary_spec() const;

  // `validate_row_paths` in the nested form, `validate_row_flat` otherwise.
  [[nodiscard]] Result<void> validate_row(const Row& row) const;
  [[nodiscard]] Result<void> validate_row_flat(const Row& row) const;
  [[nodiscard]] Result<void> validate_row_paths(const Row& row) const;

  // The two halves of `validate_row`, for writers that walk the fields themselves: the check of
  // the row's own entries (flat form: every name is a field's, else Validation "unknown field";
  // nested form: every leaf path is a field's, else Schema RowUnknownField), then, per field other
  // than the primary field in schema order, the check of its value (`value` null when the row
  // has none). `validate_row` is the first, then the second for each such field, stopping at the
  // first failure.
  [[nodiscard]] Result<void> check_row_entries(const Row& row) const;
  [[nodiscard]] Result<void> validate_field_value(size_t field_index, const RowValue* value) const;
  // True for the fields `validate_field_value` is not asked about: those whose path is exactly
  // [primary field name].
  [[nodiscard]] bool is_primary(size_t field_index) const;

  // `validate_value` of a primary-key value with the path [primary field name] under the primary
  // field's type and constraints. Precondition: `primary_spec()` is not null.
  [[nodiscard]] Result<void> validate_primary_value(const RowValue& key) const;

  // A Regex constraint of a top-level field, prepared at build time: the outcome of the sanity
  // test, then the compiled pattern or RE2's error text.
  struct PreparedPattern {
    std::optional<EngineError> sanity_error;
    std::shared_ptr<const re2::RE2> compiled;
    std::string compile_error;
  };

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // One node per path prefix of the nested form's value fields; `field` is the index of the field
  // whose path ends here, or -1.
  struct PathNode {
    std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> children;
    int64_t field = -1;
  };

  RowValidator() = default;
  // `nested_form` picks the error of a missing required field: Schema RowMissingField, or the
  // flat form's Validation "missing field".
  [[nodiscard]] Result<void> validate_field(size_t field_index, const RowValue* value,
                                            bool nested_form) const;
  [[nodiscard]] Result<void> check_flat_entries(const Row& row) const;
  [[nodiscard]] Result<void> check_path_entries(const Row& row) const;
  // The per-field half of `validate_row` in the given form.
  [[nodiscard]] Result<void> validate_fields(const Row& row, bool nested_form) const;

  std::shared_ptr<const std::vector<FieldSpec>> fields_;
  std::optional<std::string> primary_field_;
  bool nested_ = false;
  int64_t primary_index_ = -1;
  // Flat form: every one-segment field (the primary field included), by name.
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> by_name_;
  // Nested form: the paths of every field but the primary field; node 0 is the root.
  std::vector<PathNode> nodes_;
  // Per field, per constraint: the prepared pattern of a Regex constraint (empty otherwise).
  std::vector<std::vector<std::optional<PreparedPattern>>> patterns_;
};

}  // namespace tarnwick
