// Migration planning: whether a new schema version is safe for the rows a collection already
// stores, and whether a model's schema agrees with a collection that already exists.
//
// Records are encoded positionally by the schema's field list (record payloads), so the rows on
// disk fix what a later schema may do: fields may be added (optional ones freely, required ones
// after a backfill), a top-level enum may grow, indexes may be added or dropped; removing,
// retyping, re-constraining or reordering a field, or redefining an index under its old name,
// would make stored rows mean something else and is refused.
//
// Everything here is a pure function of its arguments: nothing is changed, nothing is kept, and
// any thread may call it. Results own all their strings.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "error/error.h"
#include "schema/schema.h"

namespace tarnwick {

// The verdict on one schema change. A plan for a new required field always carries
// `backfill_path`, and `backfill_field` too when that path is a single top-level name; a plan for a
// new unique index carries neither. `reason` is empty for Safe.
struct MigrationPlan {
  enum class Kind : uint8_t { Safe, NeedsMigration, Breaking };

  Kind kind = Kind::Safe;
  std::string reason;
  std::optional<std::string> backfill_field;
  std::optional<FieldPath> backfill_path;

  static MigrationPlan safe() { return MigrationPlan{}; }
  static MigrationPlan breaking(std::string reason) {
    return MigrationPlan{.kind = Kind::Breaking, .reason = std::move(reason)};
  }
  static MigrationPlan needs_migration(std::string reason,
                                       std::optional<std::string> backfill_field = std::nullopt,
                                       std::optional<FieldPath> backfill_path = std::nullopt) {
    return MigrationPlan{.kind = Kind::NeedsMigration,
                         .reason = std::move(reason),
                         .backfill_field = std::move(backfill_field),
                         .backfill_path = std::move(backfill_path)};
  }

  // Whether the plan is the one of a new unique index, whose step is a rebuild of the collection's
  // indexes: NeedsMigration without a field to backfill.
  [[nodiscard]] bool rebuilds_indexes() const {
    return kind == Kind::NeedsMigration && !backfill_field && !backfill_path;
  }

  // The class as Python shows it: "safe", "needs_migration" or "breaking".
  [[nodiscard]] std::string_view kind_name() const;

  friend bool operator==(const MigrationPlan&, const MigrationPlan&) = default;
};

// Compares a collection's current fields and index definitions with proposed ones. The first
// verdict found wins, checked in this order: old fields (removed, constraints, type), the order of
// the fields both schemas share, new required fields, redefined indexes, new unique indexes. Index
// definitions are matched by name; their order is never looked at. Never fails.
[[nodiscard]] MigrationPlan plan_schema_change(const std::vector<FieldSpec>& old_fields,
                                               const std::vector<IndexDef>& old_indexes,
                                               const std::vector<FieldSpec>& new_fields,
                                               const std::vector<IndexDef>& new_indexes);

// Position by position; floating bounds compare as numbers (a NaN bound equals nothing, 0.0 equals
// -0.0), patterns byte for byte. Lists of different lengths are unequal.
[[nodiscard]] bool constraints_equal(const std::vector<Constraint>& a,
                                     const std::vector<Constraint>& b);

// Structural equality of types. Object members compare by path and type only: the catalog payload
// does not store members' constraints, so a stored schema never has any to compare. Migration
// planning and the model check compare a proposed type with a stored one by it, so that
// constraints on members do not make an unchanged schema look changed.
[[nodiscard]] bool field_types_equal(const FieldType& a, const FieldType& b);

// Same number of definitions, and each definition of `a` has one in `b` of the same name, kind and
// path; order does not matter.
[[nodiscard]] bool index_defs_match(const std::vector<IndexDef>& a, const std::vector<IndexDef>& b);

// The paths of `fields`, in list order, that `paths` contains. The pointers point into `fields`.
[[nodiscard]] std::vector<const FieldPath*> collect_fields_where(
    const std::vector<FieldSpec>& fields, const std::set<FieldPath>& paths);

// Whether a model class agrees with the current schema of a collection the catalog holds. The first
// disagreement is returned: no primary field (Schema NoPrimaryKey), another primary field name
// (PrimaryFieldNotFound), a model field the collection lacks (RowUnknownField, its last segment), a
// field of another type (Format RecordPayloadTypeMismatch; constraints are not compared), then the
// index definitions (IncompatibleSchemaChange). A model naming every field of the collection must
// declare exactly its indexes; a model naming only some fields may leave indexes out, but every
// index it declares must match the collection's of that name.
[[nodiscard]] Result<void> check_model_schema(const CollectionDef& collection,
                                              std::string_view primary_field,
                                              const std::vector<FieldSpec>& model_fields,
                                              const std::vector<IndexDef>& model_indexes);

}  // namespace tarnwick
