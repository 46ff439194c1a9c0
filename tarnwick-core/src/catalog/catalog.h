// The catalog: the in-memory description of every collection of one database (id, name, primary
// field, current fields and index definitions, and the field list of every schema version), and
// the one way it changes: `apply_catalog_entry`. Replay and checkpoint load rebuild a catalog by
// applying stored entries to an empty one; the catalog operations apply the entries they create.
//
// Invariants, kept by `apply_catalog_entry`:
//   1. `collections` and `ids_by_name` describe the same collections; no two share a name or an id.
//   2. Every collection id is below `next_collection_id`, except that after id 4294967295 the
//      counter stays there (and a further collection is refused instead of overwriting one).
//   3. `versions` holds 1 ... `current_version`; the current entry's fields equal `fields`.
//   4. A present `primary_field` is the one-segment path of some field in `fields`.
//   5. No `Object` member of any stored type carries constraints. The catalog payload does not
//      store them, so holding them here would make a database behave differently after a reopen.
//
// Sharing: every `CollectionDef` is immutable once stored and held by
// `shared_ptr<const CollectionDef>`; a change of a collection stores a new one (copy-on-write).
// Both maps are persistent trees (util/persistent_btree.h): copying a `Catalog` is O(1) and shares
// everything, and a change copies only the nodes on its path, O(log collections). A state is
// copied at every transaction begin and published as a snapshot after every write, a collection's
// registration included, so a copy that grew with the catalog would make each registration cost
// in proportion to the collections registered before it. A shared definition may be handed to any
// thread and outlives the catalog it came from.
//
// Concurrency: a catalog has no lock of its own; its owner serialises every change, and published
// copies are never changed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/codec.h"
#include "catalog/write_plan.h"
#include "error/error.h"
#include "record/payload.h"
#include "schema/schema.h"
#include "util/persistent_btree.h"
#include "validation/validation.h"

namespace tarnwick {

// The field list of one schema version (index definitions of earlier versions are not kept).
struct SchemaVersionDef {
  std::vector<FieldSpec> fields;
  friend bool operator==(const SchemaVersionDef&, const SchemaVersionDef&) = default;
};

struct CollectionDef {
  std::string name;                          // as registered, 1 to 1023 bytes
  std::vector<FieldSpec> fields;             // current schema version, in schema order
  std::vector<IndexDef> indexes;             // current schema version, in the order given
  std::optional<std::string> primary_field;  // absent only for collections of version-1 payloads
  // Every version applied, the current one included, ascending. Shared between successive
  // definitions of the collection, since a version never changes once stored.
  std::map<uint32_t, std::shared_ptr<const SchemaVersionDef>> versions;
  uint32_t collection_id = 0;
  uint32_t current_version = 0;
  // The row validator of the current version, built once when the version is applied; it keeps
  // the current `SchemaVersionDef` alive and serves every row written or replayed under it.
  std::shared_ptr<const RowValidator> validator;
  // The write plan of the current version, built with the validator (catalog/write_plan.h).
  std::shared_ptr<const RowWritePlan> write_plan;

  // The field list of version `v`, or nullptr when the collection never had it.
  [[nodiscard]] const SchemaVersionDef* version(uint32_t v) const;

  // Content equality; the validator and the write plan are derived from the fields and not
  // compared.
  friend bool operator==(const CollectionDef& a, const CollectionDef& b);
};

class Catalog {
 public:
  // Ordered by id and by name bytes; callers must not rely on either order (see `collections`).
  using CollectionMap = PersistentBTree<uint32_t, std::shared_ptr<const CollectionDef>>;
  using NameMap = PersistentBTree<std::string, uint32_t>;

  // The empty catalog of a new database and of the start of replay: no collection, next id 1.
  Catalog() = default;

  // Unordered: whatever must come out in a fixed order is sorted by its user.
  [[nodiscard]] const CollectionMap& collections() const { return collections_; }
  [[nodiscard]] const NameMap& ids_by_name() const { return ids_by_name_; }
  [[nodiscard]] uint32_t next_collection_id() const { return next_collection_id_; }
  [[nodiscard]] size_t size() const { return collections_.size(); }

  // Lookups; pointers stay valid as long as the catalog is not changed, shared pointers for good.
  [[nodiscard]] const CollectionDef* find(uint32_t id) const;
  [[nodiscard]] std::shared_ptr<const CollectionDef> find_shared(uint32_t id) const;
  // By exact name bytes (callers taking user input trim first).
  [[nodiscard]] std::optional<uint32_t> find_id(std::string_view name) const;

  friend bool operator==(const Catalog& a, const Catalog& b);

 private:
  friend struct EngineTesting;  // the tests' door to private state (tests/test_entry_points.h)
  friend Result<void> apply_catalog_entry(Catalog& catalog, CatalogEntry entry);

  CollectionMap collections_;
  NameMap ids_by_name_;
  uint32_t next_collection_id_ = 1;
};

// Applies one entry. The checks run in this order, the first failure decides, and a failure
// leaves the catalog exactly as it was:
//   CreateCollection: name of 1 to 1023 bytes (InvalidCollectionName; not trimmed here); schema
//     version 1 (InvalidSchemaVersion); id equal to `next_collection_id` (UnexpectedCollectionId);
//     id not already taken (only possible at 4294967295; see `allocate_collection_id`); name not
//     taken (DuplicateCollectionName); `validate_field_paths`; the Regex patterns of the top-level
//     fields' constraints pass `check_regex_pattern`; a present primary field is a top-level field
//     (PrimaryFieldNotFound).
//   CreateSchemaVersion: the collection exists (UnknownCollection); version is current + 1,
//     saturating at 4294967295 (InvalidSchemaVersion); `validate_field_paths`; Regex patterns; the
//     collection's primary field, if any, is still a top-level field (PrimaryFieldMissingInSchema).
// Index definitions are taken as given: what they name is a rule of registration (below), which
// replay must not apply to catalogs stored before it. Constraints of Object members are dropped
// (invariant 5).
[[nodiscard]] Result<void> apply_catalog_entry(Catalog& catalog, CatalogEntry entry);

// The checks of `apply_catalog_entry` alone, changing nothing: what a write outside a transaction
// runs against the live catalog before its bytes reach the store.
[[nodiscard]] Result<void> check_catalog_entry(const Catalog& catalog, const CatalogEntry& entry);

// Copies of all collection names in ascending byte order.
[[nodiscard]] std::vector<std::string> sorted_collection_names(const Catalog& catalog);

// True when some field's path is exactly the one segment `name`.
[[nodiscard]] bool has_top_level_field(const std::vector<FieldSpec>& fields, std::string_view name);

// ---------------------------------------------------------------------------------------------
// For the registration path (registering a collection or a schema version). Replay and checkpoint
// load do not use these: they must go on reading files written before these rules existed.

// The id a new collection gets: `next_collection_id`, unless the id space is used up (a collection
// already holds 4294967295), which is refused with Schema IncompatibleSchemaChange "collection id
// limit reached (u32::MAX); cannot register another collection".
[[nodiscard]] Result<uint32_t> allocate_collection_id(const Catalog& catalog);

// Refuses, before anything is stored, an entry whose payload the decoder would refuse on the next
// open: a collection name or primary field name outside 1 to 1023 bytes (InvalidCollectionName);
// an Object member or index path without a segment or with an empty one (InvalidFieldPath); and,
// as IncompatibleSchemaChange with a message, more than 4096 fields, more than 1048576 constraints
// on a field or index definitions, a type nested deeper than 32 levels below the field's own type,
// an index name outside 1 to 1023 bytes, two indexes of one name, or text that is not UTF-8.
// Recursion stops at the nesting limit, so any in-memory type is safe to check.
[[nodiscard]] Result<void> check_registration_limits(const CatalogEntry& entry);

// Removes the constraints of every Object member, at any depth, keeping those of the fields
// themselves (multi-segment paths included). Precondition: the types have passed the nesting
// check of `check_registration_limits` (the walk recurses along the type).
void drop_object_member_constraints(std::vector<FieldSpec>& fields);

// Why an index of `index_name` at `path` cannot be registered over `fields`, or none when it can:
// the path must name a field as `type_at_path` finds it, and that field's type, Optional layers
// removed, must be a scalar or an Enum, the only values a row holds there that become keys. An
// index on a path no row can have would be stored and would enforce nothing. The texts, "index {}
// path does not match any field in fields_json" and "index {} path must resolve to a scalar field
// (not list or object root)" with the name as given, are those with which schema JSON's parser
// refuses such an index, since it applies this same rule to the indexes of its text.
[[nodiscard]] std::optional<std::string> index_target_fault(std::span<const FieldSpec> fields,
                                                            std::string_view index_name,
                                                            const FieldPath& path);

// Every index of `indexes` in order through `index_target_fault`; the first fault is Schema
// IncompatibleSchemaChange with its text as the message.
[[nodiscard]] Result<void> check_index_targets(std::span<const FieldSpec> fields,
                                               std::span<const IndexDef> indexes);

// The registration path's preparation of an entry it built: `check_registration_limits`, then
// `check_index_targets` against the entry's own fields, then `drop_object_member_constraints` on
// them. Then it is checked and applied as any entry.
[[nodiscard]] Result<void> prepare_registration_entry(CatalogEntry& entry);

// The same, for a collection of the catalog: its current version and fields, and the fields it
// keeps for the record's version. The calling order of replay and checkpoint load: find the
// collection by the record's id, take these layout fields, then `decode_record_payload`.
[[nodiscard]] Result<std::vector<FieldSpec>> record_layout_fields(const CollectionDef& collection,
                                                                  std::span<const uint8_t> payload,
                                                                  std::string_view primary_name,
                                                                  const FieldSpec& primary);

}  // namespace tarnwick
