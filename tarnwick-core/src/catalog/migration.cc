#include "catalog/migration.h"

#include <algorithm>
#include <map>

namespace tarnwick {

namespace {

bool constraint_equal(const Constraint& a, const Constraint& b) {
  using K = Constraint::Kind;
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case K::MinI64:
    case K::MaxI64: return a.i64_value == b.i64_value;
    case K::MinU64:
    case K::MaxU64:
    case K::MinLength:
    case K::MaxLength: return a.u64_value == b.u64_value;
    case K::MinF64:
    case K::MaxF64: return a.f64_value == b.f64_value;  // numeric: NaN never equal, -0.0 == 0.0
    case K::Regex: return a.pattern == b.pattern;
    case K::Email:
    case K::Url:
    case K::NonEmpty: return true;
  }
  return false;
}

// A top-level enum may gain variants and reorder them, since records store the variant's name;
// every old name must stay.
bool enum_widens(const FieldType& old_type, const FieldType& new_type) {
  const auto& fresh = new_type.variants();
  return std::all_of(old_type.variants().begin(), old_type.variants().end(),
                     [&](const std::string& v) {
                       return std::find(fresh.begin(), fresh.end(), v) != fresh.end();
                     });
}

// Keyed lookups over a schema. When a key repeats, the last definition is the one looked up and the
// one walked, as if the list had been poured into a map; the walk itself follows list order so that
// the verdict does not change from run to run.
template <class Key, class Item, class KeyOf>
std::map<Key, size_t> last_positions(const std::vector<Item>& items, KeyOf key_of) {
  std::map<Key, size_t> out;
  for (size_t i = 0; i < items.size(); ++i) out.insert_or_assign(key_of(items[i]), i);
  return out;
}

const FieldPath& field_key(const FieldSpec& f) { return f.path; }
const std::string& index_key(const IndexDef& d) { return d.name; }

}  // namespace

std::string_view MigrationPlan::kind_name() const {
  switch (kind) {
    case Kind::Safe: return "safe";
    case Kind::NeedsMigration: return "needs_migration";
    case Kind::Breaking: return "breaking";
  }
  return "safe";
}

bool constraints_equal(const std::vector<Constraint>& a, const std::vector<Constraint>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!constraint_equal(a[i], b[i])) return false;
  }
  return true;
}

// Recursion follows the type's own nesting, which the catalog bounds at 33 levels.
bool field_types_equal(const FieldType& a, const FieldType& b) {
  if (a.tag() != b.tag()) return false;
  switch (a.tag()) {
    case FieldTypeTag::Optional:
    case FieldTypeTag::List: return field_types_equal(a.inner(), b.inner());
    case FieldTypeTag::Object: {
      const auto& am = a.members();
      const auto& bm = b.members();
      if (am.size() != bm.size()) return false;
      for (size_t i = 0; i < am.size(); ++i) {
        if (am[i].path != bm[i].path || !field_types_equal(am[i].type, bm[i].type)) return false;
      }
      return true;
    }
    case FieldTypeTag::Enum: return a.variants() == b.variants();
    default: return true;  // scalars: the tag is the whole type
  }
}

bool index_defs_match(const std::vector<IndexDef>& a, const std::vector<IndexDef>& b) {
  if (a.size() != b.size()) return false;
  return std::all_of(a.begin(), a.end(), [&](const IndexDef& x) {
    return std::any_of(b.begin(), b.end(), [&](const IndexDef& y) {
      return x.name == y.name && x.kind == y.kind && x.path == y.path;
    });
  });
}

std::vector<const FieldPath*> collect_fields_where(const std::vector<FieldSpec>& fields,
                                                   const std::set<FieldPath>& paths) {
  std::vector<const FieldPath*> out;
  for (const auto& f : fields) {
    if (paths.contains(f.path)) out.push_back(&f.path);
  }
  return out;
}

MigrationPlan plan_schema_change(const std::vector<FieldSpec>& old_fields,
                                 const std::vector<IndexDef>& old_indexes,
                                 const std::vector<FieldSpec>& new_fields,
                                 const std::vector<IndexDef>& new_indexes) {
  const auto old_by_path = last_positions<FieldPath>(old_fields, field_key);
  const auto new_by_path = last_positions<FieldPath>(new_fields, field_key);

  // 1. Every old field must survive unchanged (an enum may grow).
  for (size_t i = 0; i < old_fields.size(); ++i) {
    const FieldSpec& old_field = old_fields[i];
    if (old_by_path.at(old_field.path) != i) continue;
    auto found = new_by_path.find(old_field.path);
    if (found == new_by_path.end()) {
      return MigrationPlan::breaking("field removed: " + quote_name_list(old_field.path.segments));
    }
    const FieldSpec& new_field = new_fields[found->second];
    if (!constraints_equal(old_field.constraints, new_field.constraints)) {
      return MigrationPlan::breaking("constraints changed for field " +
                                     quote_name_list(old_field.path.segments));
    }
    const bool both_enums =
        old_field.type.tag() == FieldTypeTag::Enum && new_field.type.tag() == FieldTypeTag::Enum;
    const bool type_kept = both_enums ? enum_widens(old_field.type, new_field.type)
                                      : field_types_equal(old_field.type, new_field.type);
    if (!type_kept) {
      return MigrationPlan::breaking("type changed for field " +
                                     quote_name_list(old_field.path.segments));
    }
  }

  // 2. Record payloads are positional: the shared fields must keep their relative order. New fields
  // may sit anywhere between them.
  std::set<FieldPath> old_paths;
  std::set<FieldPath> new_paths;
  for (const auto& [path, _] : old_by_path) old_paths.insert(path);
  for (const auto& [path, _] : new_by_path) new_paths.insert(path);
  const auto kept_in_old_order = collect_fields_where(old_fields, new_paths);
  const auto kept_in_new_order = collect_fields_where(new_fields, old_paths);
  if (!std::equal(kept_in_old_order.begin(), kept_in_old_order.end(), kept_in_new_order.begin(),
                  kept_in_new_order.end(),
                  [](const FieldPath* a, const FieldPath* b) { return *a == *b; })) {
    return MigrationPlan::breaking("field reorder breaks positional record encoding");
  }

  // 3. Stored rows have no value for a new field; only an optional one may go without.
  for (size_t i = 0; i < new_fields.size(); ++i) {
    const FieldSpec& f = new_fields[i];
    if (new_by_path.at(f.path) != i || old_by_path.contains(f.path)) continue;
    if (f.type.tag() == FieldTypeTag::Optional) continue;
    std::optional<std::string> top_level;
    if (f.path.size() == 1) top_level = f.path.first();
    return MigrationPlan::needs_migration(
        "new required field " + quote_name_list(f.path.segments) + " needs backfill",
        std::move(top_level), f.path);
  }

  const auto old_by_name = last_positions<std::string>(old_indexes, index_key);
  const auto new_by_name = last_positions<std::string>(new_indexes, index_key);

  // 4. An index kept under its name must index the same thing the same way; dropping one is safe.
  for (size_t i = 0; i < old_indexes.size(); ++i) {
    const IndexDef& old_def = old_indexes[i];
    if (old_by_name.at(old_def.name) != i) continue;
    auto found = new_by_name.find(old_def.name);
    if (found == new_by_name.end()) continue;
    const IndexDef& new_def = new_indexes[found->second];
    if (old_def.path != new_def.path || old_def.kind != new_def.kind) {
      return MigrationPlan::breaking("index changed: " + quote_name(old_def.name));
    }
  }

  // 5. Existing rows may already collide under a new unique index.
  for (size_t i = 0; i < new_indexes.size(); ++i) {
    const IndexDef& d = new_indexes[i];
    if (new_by_name.at(d.name) != i || old_by_name.contains(d.name)) continue;
    if (d.kind == IndexKind::Unique) {
      return MigrationPlan::needs_migration("new unique index " + quote_name(d.name) +
                                            " needs rebuild/validation");
    }
  }

  return MigrationPlan::safe();
}

Result<void> check_model_schema(const CollectionDef& collection, std::string_view primary_field,
                                const std::vector<FieldSpec>& model_fields,
                                const std::vector<IndexDef>& model_indexes) {
  using K = SchemaError::Kind;
  if (!collection.primary_field) {
    return fail(SchemaError::for_collection(K::NoPrimaryKey, collection.collection_id));
  }
  if (*collection.primary_field != primary_field) {
    return fail(SchemaError::named(K::PrimaryFieldNotFound, std::string(primary_field)));
  }

  for (const FieldSpec& model_field : model_fields) {
    auto found = std::find_if(collection.fields.begin(), collection.fields.end(),
                              [&](const FieldSpec& f) { return f.path == model_field.path; });
    if (found == collection.fields.end()) {
      std::string last =
          model_field.path.empty() ? std::string() : model_field.path.segments.back();
      return fail(SchemaError::named(K::RowUnknownField, std::move(last)));
    }
    if (!field_types_equal(found->type, model_field.type)) {
      return fail(FormatError::simple(FormatError::Kind::RecordPayloadTypeMismatch));
    }
  }

  const auto incompatible = [](std::string message) {
    return fail(SchemaError::with_message(K::IncompatibleSchemaChange, std::move(message)));
  };
  const auto model_paths = sorted_field_paths(model_fields);
  const auto collection_paths = sorted_field_paths(collection.fields);
  const bool same_paths = std::equal(
      model_paths.begin(), model_paths.end(), collection_paths.begin(), collection_paths.end(),
      [](const FieldPath* a, const FieldPath* b) { return *a == *b; });
  if (same_paths) {
    if (!index_defs_match(collection.indexes, model_indexes)) {
      return incompatible("model index definitions do not match collection catalog");
    }
    return {};
  }

  // A model of only some of the fields cannot be expected to know every index, but the ones it
  // declares must be the collection's.
  for (const IndexDef& model_index : model_indexes) {
    auto found = std::find_if(collection.indexes.begin(), collection.indexes.end(),
                              [&](const IndexDef& d) { return d.name == model_index.name; });
    if (found == collection.indexes.end()) {
      return incompatible("unknown index " + quote_name(model_index.name));
    }
    if (found->kind != model_index.kind || found->path != model_index.path) {
      return incompatible("index " + quote_name(model_index.name) + " does not match catalog");
    }
  }
  return {};
}

}  // namespace tarnwick
