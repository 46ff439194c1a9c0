/*
 * Looks up collections and rows in whatever catalog and row table the caller passes, so it depends
 * on no database object. The named variants resolve the name to a collection id first and then
 * continue by id. The key is checked against the schema before the rows are searched, which keeps
 * a schema error apart from a row that is absent.
 */
#include "db/read.h"

#include "db/read_impl.h"

namespace tarnwick {

Result<RowPtr> lookup_row_by_primary_key(const Catalog& catalog, const RowTable& rows,
                                         uint32_t collection_id, const ScalarValue& key) {
  const CollectionDef* c = catalog.find(collection_id);
  if (c == nullptr) return fail(SchemaError::unknown_collection(collection_id));
  if (!c->primary_field)
    return fail(SchemaError::for_collection(SchemaError::Kind::NoPrimaryKey, collection_id));
  // The collection gives its primary field by name only; the type to check the key against comes
  // from the top-level field that matches.
  const FieldSpec* spec = nullptr;
  for (const FieldSpec& f : c->fields) {
    if (f.path.is_top_level(*c->primary_field)) {
      spec = &f;
      break;
    }
  }
  if (spec == nullptr)
    return fail(SchemaError::named(SchemaError::Kind::PrimaryFieldNotFound, *c->primary_field));
  // Exact tags: an Int64 key never finds a Uint64 field's row, and no key fits a non-scalar type.
  if (!spec->type.is_scalar() || static_cast<uint8_t>(key.tag()) != spec->type.tag_byte())
    return fail(
        SchemaError::for_collection(SchemaError::Kind::PrimaryKeyTypeMismatch, collection_id));
  return rows.find_shared(collection_id, scalar_key_bytes(key));
}

Result<std::shared_ptr<const CollectionDef>> find_named_collection_def(const Catalog& catalog,
                                                                       std::string_view name) {
  auto id = read_detail::find_named_collection(catalog, name);
  if (!id) return fail(std::move(id.error()));
  // Shared ownership lets the caller keep the definition after the catalog itself is gone.
  return catalog.find_shared(*id);
}

Result<RowPtr> find_named_row(const Catalog& catalog, const RowTable& rows, std::string_view name,
                              const ScalarValue& key) {
  auto id = read_detail::find_named_collection(catalog, name);
  if (!id) return fail(std::move(id.error()));
  return lookup_row_by_primary_key(catalog, rows, *id, key);
}

}  // namespace tarnwick
