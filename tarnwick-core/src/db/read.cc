#include "db/read.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "db/database.h"
#include "query/planner.h"
#include "query/state_source.h"

namespace tarnwick {
namespace {

// A read that cannot fail for any handle opened as database.h says; a failure is a broken
// invariant, not an error for the caller.
[[noreturn]] void live_snapshot_broken(const EngineError& e) {
  std::fprintf(stderr, "live snapshot: %s\n", e.display().c_str());
  std::abort();
}

}  // namespace

Result<std::optional<Row>> lookup_row_by_primary_key(const Catalog& catalog, const RowTable& rows,
                                                     uint32_t collection_id, const ScalarValue& key) {
  const CollectionDef* c = catalog.find(collection_id);
  if (c == nullptr) return fail(SchemaError::unknown_collection(collection_id));
  if (!c->primary_field) return fail(SchemaError::for_collection(SchemaError::Kind::NoPrimaryKey, collection_id));
  const FieldSpec* spec = nullptr;
  for (const FieldSpec& f : c->fields) {
    if (f.path.size() == 1 && f.path.first() == *c->primary_field) {
      spec = &f;
      break;
    }
  }
  if (spec == nullptr) return fail(SchemaError::named(SchemaError::Kind::PrimaryFieldNotFound, *c->primary_field));
  // Exact tags: an Int64 key never finds a Uint64 field's row, and no key fits a non-scalar type.
  if (!spec->type.is_scalar() || static_cast<uint8_t>(key.tag()) != spec->type.tag_byte())
    return fail(SchemaError::for_collection(SchemaError::Kind::PrimaryKeyTypeMismatch, collection_id));
  const Row* row = rows.find(collection_id, scalar_key_bytes(key));
  if (row == nullptr) return std::optional<Row>();
  return std::optional<Row>(*row);
}

template <Store S>
Result<uint32_t> CoreDatabase<S>::resolve_collection(std::string_view name) const {
  auto read = read_state();
  if (!read) return fail(std::move(read.error()));
  const std::string_view trimmed = trim_white_space(name);
  if (auto id = read->state->catalog.find_id(trimmed)) return *id;
  return fail(SchemaError::named(SchemaError::Kind::UnknownCollectionName, std::string(trimmed)));
}

template <Store S>
Result<std::shared_ptr<const CollectionDef>> CoreDatabase<S>::collection(uint32_t collection_id) const {
  auto read = read_state();
  if (!read) return fail(std::move(read.error()));
  if (auto def = read->state->catalog.find_shared(collection_id)) return def;
  return fail(SchemaError::unknown_collection(collection_id));
}

template <Store S>
Result<std::shared_ptr<const CollectionDef>> CoreDatabase<S>::collection_by_name(std::string_view name) const {
  auto read = read_state();
  if (!read) return fail(std::move(read.error()));
  const std::string_view trimmed = trim_white_space(name);
  const Catalog& catalog = read->state->catalog;
  if (auto id = catalog.find_id(trimmed)) return catalog.find_shared(*id);
  return fail(SchemaError::named(SchemaError::Kind::UnknownCollectionName, std::string(trimmed)));
}

template <Store S>
Result<Catalog> CoreDatabase<S>::try_catalog_snapshot() const {
  auto read = read_state();
  if (!read) return fail(std::move(read.error()));
  return read->state->catalog;
}

template <Store S>
Catalog CoreDatabase<S>::catalog_snapshot() const {
  auto catalog = try_catalog_snapshot();
  if (!catalog) live_snapshot_broken(catalog.error());
  return std::move(*catalog);
}

template <Store S>
Result<std::vector<std::string>> CoreDatabase<S>::try_collection_names() const {
  auto read = read_state();
  if (!read) return fail(std::move(read.error()));
  return sorted_collection_names(read->state->catalog);
}

template <Store S>
std::vector<std::string> CoreDatabase<S>::collection_names() const {
  auto names = try_collection_names();
  if (!names) live_snapshot_broken(names.error());
  return std::move(*names);
}

template <Store S>
Result<std::optional<Row>> CoreDatabase<S>::get(uint32_t collection_id, const ScalarValue& key) const {
  auto read = read_state();
  if (!read) return fail(std::move(read.error()));
  return lookup_row_by_primary_key(read->state->catalog, read->state->rows, collection_id, key);
}

template <Store S>
Result<std::vector<Row>> CoreDatabase<S>::execute_query(const QueryRequest& request) const {
  auto read = read_state();
  if (!read) return fail(std::move(read.error()));
  const DatabaseState& s = *read->state;
  return execute_query_rows(s.catalog, s.indexes, s.rows, request);
}

template <Store S>
Result<std::string> CoreDatabase<S>::explain_query(const QueryRequest& request) const {
  auto read = read_state();
  if (!read) return fail(std::move(read.error()));
  return explain_plan(read->state->catalog, request);
}

#define TARNWICK_INSTANTIATE_READS(S)                                                                       \
  template Result<uint32_t> CoreDatabase<S>::resolve_collection(std::string_view) const;                    \
  template Result<std::shared_ptr<const CollectionDef>> CoreDatabase<S>::collection(uint32_t) const;        \
  template Result<std::shared_ptr<const CollectionDef>> CoreDatabase<S>::collection_by_name(std::string_view) \
      const;                                                                                                \
  template Result<Catalog> CoreDatabase<S>::try_catalog_snapshot() const;                                   \
  template Catalog CoreDatabase<S>::catalog_snapshot() const;                                               \
  template Result<std::vector<std::string>> CoreDatabase<S>::try_collection_names() const;                  \
  template std::vector<std::string> CoreDatabase<S>::collection_names() const;                              \
  template Result<std::optional<Row>> CoreDatabase<S>::get(uint32_t, const ScalarValue&) const;             \
  template Result<std::vector<Row>> CoreDatabase<S>::execute_query(const QueryRequest&) const;              \
  template Result<std::string> CoreDatabase<S>::explain_query(const QueryRequest&) const;

TARNWICK_INSTANTIATE_READS(Pager)
TARNWICK_INSTANTIATE_READS(VecStore)

#undef TARNWICK_INSTANTIATE_READS

}  // namespace tarnwick
