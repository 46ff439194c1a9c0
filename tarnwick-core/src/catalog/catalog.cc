/*
 * Checks catalog entries and turns them into the collection definitions that a catalog holds. A
 * new registration first goes through prepare_registration_entry, which needs no catalog: it
 * applies the size, text and index rules and strips constraints inside object types.
 * apply_catalog_entry then tests the entry against the catalog's ids, names and versions, builds a
 * complete definition with its validator and write plan, and puts it into the maps. A stored
 * definition is replaced by a new one rather than edited, so a holder of a shared pointer keeps a
 * consistent older view.
 */
#include "catalog/catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "util/unicode.h"

namespace tarnwick {

namespace {

using SK = SchemaError::Kind;

// The largest id can be used once. After it is stored the catalog's counter stays at this value,
// and finding a collection under the counter's own id is what tells that the space is used up.
constexpr uint32_t kMaxCollectionId = std::numeric_limits<uint32_t>::max();
constexpr uint32_t kMaxSchemaVersion = std::numeric_limits<uint32_t>::max();
// The decoders' limit on constraints of one field and on index definitions of one entry.
constexpr size_t kMaxDecodeEntries = 1048576;

// Broken limits share one error kind, so callers can tell them apart by the message alone.
EngineError limit_error(std::string message) {
  return SchemaError::with_message(SK::IncompatibleSchemaChange, std::move(message));
}

EngineError id_space_exhausted() {
  return limit_error("collection id limit reached (u32::MAX); cannot register another collection");
}

// Counts bytes, not characters, so a letter that takes two bytes in UTF-8 counts twice.
bool valid_name_length(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameBytes;
}

// The Regex patterns of the fields' own constraints; members of Object types are not visited.
Result<void> check_field_patterns(const std::vector<FieldSpec>& fields) {
  for (const FieldSpec& f : fields) {
    for (const Constraint& c : f.constraints) {
      // Patterns inside object types need no check here, because apply_catalog_entry drops member
      // constraints before it builds the validator.
      if (c.kind != Constraint::Kind::Regex) continue;
      if (auto ok = check_regex_pattern(c.pattern); !ok) return ok;
    }
  }
  return {};
}

// The order of the tests decides which error is reported when an entry breaks several rules.
// Nothing is changed here, so a refused entry leaves the catalog as it was.
Result<void> check_create_collection(const Catalog& catalog,
                                     const CatalogEntry::CreateCollection& e) {
  if (!valid_name_length(e.name)) return fail(SchemaError::simple(SK::InvalidCollectionName));
  if (e.schema_version != 1)
    return fail(SchemaError::mismatch(SK::InvalidSchemaVersion, 1, e.schema_version));
  // Ids are handed out without gaps: when the counter stands at 5, an entry with id 4 or 6 is
  // refused.
  if (e.collection_id != catalog.next_collection_id()) {
    return fail(SchemaError::mismatch(SK::UnexpectedCollectionId, catalog.next_collection_id(),
                                      e.collection_id));
  }
  // Only reachable at the end of the id space, where the counter stops: storing the entry would
  // overwrite the collection that holds the id.
  if (catalog.find(e.collection_id) != nullptr) return fail(id_space_exhausted());
  if (catalog.find_id(e.name)) return fail(SchemaError::named(SK::DuplicateCollectionName, e.name));
  if (auto ok = validate_field_paths(e.fields); !ok) return ok;
  if (auto ok = check_field_patterns(e.fields); !ok) return ok;
  if (e.primary_field && !has_top_level_field(e.fields, *e.primary_field)) {
    return fail(SchemaError::named(SK::PrimaryFieldNotFound, *e.primary_field));
  }
  return {};
}

Result<void> check_create_schema_version(const Catalog& catalog,
                                         const CatalogEntry::CreateSchemaVersion& e) {
  const CollectionDef* def = catalog.find(e.collection_id);
  if (def == nullptr) return fail(SchemaError::unknown_collection(e.collection_id));
  // Versions of a collection follow one another without gaps, so a collection at version 3 takes 4
  // next and refuses 3 or 5.
  const uint32_t expected =
      def->current_version == kMaxSchemaVersion ? kMaxSchemaVersion : def->current_version + 1;
  if (e.schema_version != expected) {
    return fail(SchemaError::mismatch(SK::InvalidSchemaVersion, expected, e.schema_version));
  }
  if (auto ok = validate_field_paths(e.fields); !ok) return ok;
  if (auto ok = check_field_patterns(e.fields); !ok) return ok;
  // The entry has no primary field of its own. The collection's choice carries over, so a new
  // version may not leave that field out.
  if (def->primary_field && !has_top_level_field(e.fields, *def->primary_field)) {
    return fail(SchemaError::named(SK::PrimaryFieldMissingInSchema, *def->primary_field));
  }
  return {};
}

// Looks through optionals and lists into objects at any depth. A list of objects whose member x
// has a minimum gives true; a plain string field with a length limit gives false, as constraints
// of the field itself are not part of its type.
bool has_member_constraints(const FieldType& type) {
  switch (type.tag()) {
    case FieldTypeTag::Optional:
    case FieldTypeTag::List: return has_member_constraints(type.inner());
    case FieldTypeTag::Object:
      return std::any_of(type.members().begin(), type.members().end(), [](const FieldSpec& m) {
        return !m.constraints.empty() || has_member_constraints(m.type);
      });
    default: return false;
  }
}

// Builds a new type of the same shape, keeping member paths and types while emptying each member's
// constraint list. Types without members come back as a copy.
FieldType without_member_constraints(const FieldType& type) {
  switch (type.tag()) {
    case FieldTypeTag::Optional:
      return FieldType::optional(without_member_constraints(type.inner()));
    case FieldTypeTag::List: return FieldType::list(without_member_constraints(type.inner()));
    case FieldTypeTag::Object: {
      std::vector<FieldSpec> members;
      members.reserve(type.members().size());
      for (const FieldSpec& m : type.members()) {
        members.push_back(FieldSpec{
            .path = m.path, .type = without_member_constraints(m.type), .constraints = {}});
      }
      return FieldType::object(std::move(members));
    }
    default: return type;
  }
}

std::shared_ptr<const RowValidator> make_validator(
    const std::shared_ptr<const SchemaVersionDef>& version,
    const std::optional<std::string>& primary_field) {
  // Aliasing: the validator's field list is the version's, kept alive through it.
  return RowValidator::build(
      std::shared_ptr<const std::vector<FieldSpec>>(version, &version->fields), primary_field);
}

// ---- registration limits ----

bool valid_path(const FieldPath& path) {
  // Refuses a path with no segments and one with an empty segment, such as a, empty, b.
  return !path.empty() && std::none_of(path.segments.begin(), path.segments.end(),
                                       [](const std::string& s) { return s.empty(); });
}

bool path_is_utf8(const FieldPath& path) {
  return std::all_of(path.segments.begin(), path.segments.end(),
                     [](const std::string& s) { return is_valid_utf8(s); });
}

EngineError not_utf8() { return limit_error("schema text is not valid UTF-8"); }

// `depth` is the nesting depth of `type`, 0 for a field's own type.
Result<void> check_type_limits(const FieldType& type, uint32_t depth) {
  // Each optional, list or object adds one level, and the innermost type counts too: a list of
  // lists of uint64 reaches depth 2. Testing before going deeper also bounds this recursion
  // itself.
  if (depth > kMaxTypeNestingDepth) {
    return fail(limit_error(
        fmt::format("field type nesting exceeds maximum depth {}", kMaxTypeNestingDepth)));
  }
  switch (type.tag()) {
    case FieldTypeTag::Optional:
    case FieldTypeTag::List: return check_type_limits(type.inner(), depth + 1);
    case FieldTypeTag::Object:
      for (const FieldSpec& m : type.members()) {
        // Members are tested for path, text and nesting, but not for constraints, since those are
        // dropped before the entry is stored.
        if (!valid_path(m.path)) return fail(SchemaError::simple(SK::InvalidFieldPath));
        if (!path_is_utf8(m.path)) return fail(not_utf8());
        if (auto ok = check_type_limits(m.type, depth + 1); !ok) return ok;
      }
      return {};
    case FieldTypeTag::Enum:
      for (const std::string& v : type.variants()) {
        if (!is_valid_utf8(v)) return fail(not_utf8());
      }
      return {};
    default: return {};
  }
}

Result<void> check_fields_limits(const std::vector<FieldSpec>& fields) {
  if (fields.size() > kMaxSchemaFields) {
    return fail(limit_error(
        fmt::format("field count {} exceeds maximum {}", fields.size(), kMaxSchemaFields)));
  }
  for (const FieldSpec& f : fields) {
    // Only the encoding of the field's own path is tested here; its form goes through
    // validate_field_paths when the entry is checked against the catalog.
    if (!path_is_utf8(f.path)) return fail(not_utf8());
    if (auto ok = check_type_limits(f.type, 0); !ok) return ok;
    if (f.constraints.size() > kMaxDecodeEntries) {
      return fail(limit_error(fmt::format("constraint count {} exceeds maximum {}",
                                          f.constraints.size(), kMaxDecodeEntries)));
    }
    for (const Constraint& c : f.constraints) {
      // This tests the pattern's encoding. Whether it is an acceptable regex is decided later, by
      // check_field_patterns.
      if (c.kind == Constraint::Kind::Regex && !is_valid_utf8(c.pattern)) return fail(not_utf8());
    }
  }
  return {};
}

Result<void> check_index_limits(const std::vector<IndexDef>& indexes) {
  if (indexes.size() > kMaxDecodeEntries) {
    return fail(limit_error(fmt::format("index definition count {} exceeds maximum {}",
                                        indexes.size(), kMaxDecodeEntries)));
  }
  // The views point into the names of the indexes argument, which does not change during the loop,
  // so no name is copied.
  std::unordered_set<std::string_view> names;
  names.reserve(indexes.size());
  for (const IndexDef& index : indexes) {
    if (!valid_name_length(index.name)) {
      return fail(limit_error(fmt::format("index name length {} is outside 1 to {} bytes",
                                          index.name.size(), kMaxNameBytes)));
    }
    if (!is_valid_utf8(index.name) || !path_is_utf8(index.path)) return fail(not_utf8());
    if (!valid_path(index.path)) return fail(SchemaError::simple(SK::InvalidFieldPath));
    // insert reports false in second when an equal name is already there, which makes the second
    // of two equal names the one that is refused.
    if (!names.insert(index.name).second)
      return fail(limit_error("duplicate index name " + quote_name(index.name)));
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

const SchemaVersionDef* CollectionDef::version(uint32_t v) const {
  auto it = versions.find(v);
  return it == versions.end() ? nullptr : it->second.get();
}

// Compares versions by their contents, not by pointer, so two catalogs built separately from the
// same entries can be equal. The validator and write plan are left out because they are built from
// the parts compared here.
bool operator==(const CollectionDef& a, const CollectionDef& b) {
  if (a.name != b.name || a.fields != b.fields || a.indexes != b.indexes ||
      a.primary_field != b.primary_field || a.collection_id != b.collection_id ||
      a.current_version != b.current_version || a.versions.size() != b.versions.size()) {
    return false;
  }
  return std::equal(
      a.versions.begin(), a.versions.end(), b.versions.begin(),
      [](const auto& x, const auto& y) { return x.first == y.first && *x.second == *y.second; });
}

// The pointer is borrowed from the catalog. A later schema version replaces the definition and may
// free the old one, so a caller that keeps it across changes needs find_shared instead.
const CollectionDef* Catalog::find(uint32_t id) const {
  const auto* def = collections_.find(id);
  return def == nullptr ? nullptr : def->get();
}

std::shared_ptr<const CollectionDef> Catalog::find_shared(uint32_t id) const {
  const auto* def = collections_.find(id);
  return def == nullptr ? nullptr : *def;
}

std::optional<uint32_t> Catalog::find_id(std::string_view name) const {
  const uint32_t* id = ids_by_name_.find(name);
  if (id == nullptr) return std::nullopt;
  return *id;
}

bool operator==(const Catalog& a, const Catalog& b) {
  if (a.next_collection_id_ != b.next_collection_id_ ||
      a.ids_by_name_.size() != b.ids_by_name_.size() ||
      a.collections_.size() != b.collections_.size()) {
    return false;
  }
  // The sizes are known to be equal here, so finding each name of a in b with the same id is
  // enough; no second pass from b to a is needed.
  for (const auto& [name, id] : a.ids_by_name_) {
    if (b.find_id(name) != id) return false;
  }
  for (const auto& [id, def] : a.collections_) {
    const CollectionDef* other = b.find(id);
    if (other == nullptr || !(*def == *other)) return false;
  }
  return true;
}

Result<void> check_catalog_entry(const Catalog& catalog, const CatalogEntry& entry) {
  if (const auto* e = entry.as_create_collection()) return check_create_collection(catalog, *e);
  // An entry is one of two alternatives, so once the first is ruled out this pointer can be
  // dereferenced.
  return check_create_schema_version(catalog, *entry.as_create_schema_version());
}

// Takes the entry by value so that its strings and field lists can be moved into the definition.
// The check comes first, and a failure returns before anything is built or changed.
Result<void> apply_catalog_entry(Catalog& catalog, CatalogEntry entry) {
  if (auto ok = check_catalog_entry(catalog, entry); !ok) return ok;

  // Everything that may allocate happens before the catalog is touched; the final insertions into
  // the maps are the only changes.
  if (auto* e = std::get_if<CatalogEntry::CreateCollection>(&entry.value)) {
    // Must run before the version is built, so that the validator, the stored version and the
    // definition's field list agree on the stripped types.
    drop_object_member_constraints(e->fields);
    auto def = std::make_shared<CollectionDef>();
    // The version copies the fields, and the definition takes the originals two lines down.
    // Swapping these steps would leave the version with a moved-from list.
    auto version = std::make_shared<const SchemaVersionDef>(SchemaVersionDef{.fields = e->fields});
    def->name = std::move(e->name);
    def->fields = std::move(e->fields);
    def->indexes = std::move(e->indexes);
    def->primary_field = std::move(e->primary_field);
    def->collection_id = e->collection_id;
    def->current_version = 1;
    def->validator = make_validator(version, def->primary_field);
    def->write_plan =
        RowWritePlan::build(def->collection_id, def->current_version, def->validator, def->indexes);
    // The version is moved into the map last, because make_validator above still needs the
    // pointer.
    def->versions.emplace(1, std::move(version));

    // Id and name are taken out before the definition is moved into the map, as def is empty after
    // that and the name map needs both.
    const uint32_t id = def->collection_id;
    std::string name = def->name;
    catalog.collections_.insert_or_assign(id, std::move(def));
    catalog.ids_by_name_.insert_or_assign(std::move(name), id);
    catalog.next_collection_id_ = id == kMaxCollectionId ? kMaxCollectionId : id + 1;
    return {};
  }

  auto& e = std::get<CatalogEntry::CreateSchemaVersion>(entry.value);
  drop_object_member_constraints(e.fields);
  // This refers to the definition that the last insertion of this function replaces, so it must
  // not be used after that point.
  const CollectionDef& slot = *catalog.find(e.collection_id);  // present: the check found it
  auto def = std::make_shared<CollectionDef>();
  def->name = slot.name;
  def->primary_field = slot.primary_field;
  // Copies pointers rather than versions. Older versions stay reachable, which
  // record_layout_fields needs for records written under them.
  def->versions = slot.versions;  // shares the stored versions
  def->collection_id = slot.collection_id;
  auto version = std::make_shared<const SchemaVersionDef>(SchemaVersionDef{.fields = e.fields});
  def->fields = std::move(e.fields);
  def->indexes = std::move(e.indexes);
  def->current_version = e.schema_version;
  def->validator = make_validator(version, def->primary_field);
  def->write_plan =
      RowWritePlan::build(def->collection_id, def->current_version, def->validator, def->indexes);
  def->versions.insert_or_assign(e.schema_version, std::move(version));
  // The name map and the id counter stay as they are, since a new version keeps the collection's
  // name and id.
  catalog.collections_.insert_or_assign(e.collection_id, std::move(def));
  return {};
}

std::vector<std::string> sorted_collection_names(const Catalog& catalog) {
  std::vector<std::string> names;
  names.reserve(catalog.ids_by_name().size());
  // The name map is ordered by std::string's comparison, which is that of unsigned bytes.
  for (const auto& [name, id] : catalog.ids_by_name()) names.push_back(name);
  return names;
}

bool has_top_level_field(const std::vector<FieldSpec>& fields, std::string_view name) {
  return std::any_of(fields.begin(), fields.end(),
                     [name](const FieldSpec& f) { return f.path.is_top_level(name); });
}

// Reserves nothing: two calls with no entry applied between them return the same id.
Result<uint32_t> allocate_collection_id(const Catalog& catalog) {
  const uint32_t id = catalog.next_collection_id();
  if (catalog.find(id) != nullptr) return fail(id_space_exhausted());
  return id;
}

Result<void> check_registration_limits(const CatalogEntry& entry) {
  if (const auto* e = entry.as_create_collection()) {
    if (!valid_name_length(e->name)) return fail(SchemaError::simple(SK::InvalidCollectionName));
    // An unsuitable primary field name is reported with the same error kind as an unsuitable
    // collection name.
    if (e->primary_field && !valid_name_length(*e->primary_field)) {
      return fail(SchemaError::simple(SK::InvalidCollectionName));
    }
    if (!is_valid_utf8(e->name) || (e->primary_field && !is_valid_utf8(*e->primary_field)))
      return fail(not_utf8());
  }
  if (auto ok = check_fields_limits(entry.fields()); !ok) return ok;
  return check_index_limits(entry.indexes());
}

void drop_object_member_constraints(std::vector<FieldSpec>& fields) {
  for (FieldSpec& f : fields) {
    // Types without member constraints are left alone, which saves rebuilding them. The field's
    // own constraints are kept in both cases.
    if (has_member_constraints(f.type)) f.type = without_member_constraints(f.type);
  }
}

// Returns the text of the fault, or nothing when the path can be indexed, so each caller can wrap
// it in its own error.
std::optional<std::string> index_target_fault(std::span<const FieldSpec> fields,
                                              std::string_view index_name, const FieldPath& path) {
  const std::optional<PathType> target = type_at_path(fields, path);
  if (!target)
    return fmt::format("index {} path does not match any field in fields_json", index_name);
  // Optional layers are peeled off before the type is judged: an optional of an optional of a
  // string counts as a string and is accepted, while an optional of a list ends at the list and is
  // refused.
  const FieldType* key_type = target->type;
  while (key_type->tag() == FieldTypeTag::Optional) key_type = &key_type->inner();
  if (!key_type->is_scalar() && key_type->tag() != FieldTypeTag::Enum) {
    return fmt::format("index {} path must resolve to a scalar field (not list or object root)",
                       index_name);
  }
  return std::nullopt;
}

Result<void> check_index_targets(std::span<const FieldSpec> fields,
                                 std::span<const IndexDef> indexes) {
  for (const IndexDef& index : indexes) {
    if (auto fault = index_target_fault(fields, index.name, index.path))
      return fail(limit_error(std::move(*fault)));
  }
  return {};
}

// The limits come first, so the nesting depth is bounded before the later steps walk the types.
// Dropping member constraints here makes the caller's entry match what apply_catalog_entry stores;
// that function's own drop then changes nothing.
Result<void> prepare_registration_entry(CatalogEntry& entry) {
  if (auto ok = check_registration_limits(entry); !ok) return ok;
  if (auto ok = check_index_targets(entry.fields(), entry.indexes()); !ok) return ok;
  std::visit([](auto& e) { drop_object_member_constraints(e.fields); }, entry.value);
  return {};
}

Result<std::vector<FieldSpec>> record_layout_fields(const CollectionDef& collection,
                                                    std::span<const uint8_t> payload,
                                                    std::string_view primary_name,
                                                    const FieldSpec& primary) {
  // Stays null when the payload gives no version or the collection does not know it. The overload
  // called below receives that null beside the current version's fields.
  const std::vector<FieldSpec>* version_fields = nullptr;
  if (std::optional<uint32_t> v = record_schema_version(payload)) {
    if (const SchemaVersionDef* def = collection.version(*v)) version_fields = &def->fields;
  }
  return record_layout_fields(collection.current_version, collection.fields, version_fields,
                              payload, primary_name, primary);
}

}  // namespace tarnwick
