// The read members of the database object (db/read.h), over any store: included by database.cc,
// which instantiates them for the two stores, and by a test that instantiates the object over a
// store of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/database.h"
#include "db/read.h"
#include "query/planner.h"
#include "query/state_source.h"

namespace tarnwick {

namespace read_detail {

// The id of the collection named `name`, trimmed of white space.
inline Result<uint32_t> find_named_collection(const Catalog& catalog, std::string_view name) {
  const std::string_view trimmed = trim_white_space(name);
  if (auto id = catalog.find_id(trimmed)) return *id;
  return fail(SchemaError::named(SchemaError::Kind::UnknownCollectionName, std::string(trimmed)));
}

}  // namespace read_detail

template <Store S>
Result<uint32_t> CoreDatabase<S>::resolve_collection(std::string_view name) const {
  auto read = read_state_without_indexes();
  if (!read) return fail(std::move(read.error()));
  return read_detail::find_named_collection(read->state->catalog, name);
}

template <Store S>
Result<std::shared_ptr<const CollectionDef>> CoreDatabase<S>::collection(
    uint32_t collection_id) const {
  auto read = read_state_without_indexes();
  if (!read) return fail(std::move(read.error()));
  if (auto def = read->state->catalog.find_shared(collection_id)) return def;
  return fail(SchemaError::unknown_collection(collection_id));
}

template <Store S>
Result<std::shared_ptr<const CollectionDef>> CoreDatabase<S>::collection_by_name(
    std::string_view name) const {
  auto read = read_state_without_indexes();
  if (!read) return fail(std::move(read.error()));
  return find_named_collection_def(read->state->catalog, name);
}

template <Store S>
Result<Catalog> CoreDatabase<S>::try_catalog_snapshot() const {
  auto read = read_state_without_indexes();
  if (!read) return fail(std::move(read.error()));
  return read->state->catalog;
}

template <Store S>
Result<std::vector<std::string>> CoreDatabase<S>::try_collection_names() const {
  auto read = read_state_without_indexes();
  if (!read) return fail(std::move(read.error()));
  return sorted_collection_names(read->state->catalog);
}

template <Store S>
Result<RowPtr> CoreDatabase<S>::get(uint32_t collection_id, const ScalarValue& key) const {
  auto read = read_state_without_indexes();
  if (!read) return fail(std::move(read.error()));
  return lookup_row_by_primary_key(read->state->catalog, read->state->rows, collection_id, key);
}

template <Store S>
Result<typename CoreDatabase<S>::NamedQueryRows> CoreDatabase<S>::execute_named_query(
    std::string_view name, QueryRequest request) const {
  auto read = read_state();
  if (!read) return fail(std::move(read.error()));
  const DatabaseState& s = *read->state;
  auto id = read_detail::find_named_collection(s.catalog, name);
  if (!id) return fail(std::move(id.error()));
  request.collection_id = *id;
  return NamedQueryRows{.def = s.catalog.find_shared(*id),
                        .rows = execute_query_stored_rows(s.catalog, s.indexes, s.rows, request)};
}

template <Store S>
Result<std::string> CoreDatabase<S>::explain_named_query(std::string_view name,
                                                         QueryRequest request) const {
  auto read = read_state();
  if (!read) return fail(std::move(read.error()));
  const Catalog& catalog = read->state->catalog;
  auto id = read_detail::find_named_collection(catalog, name);
  if (!id) return fail(std::move(id.error()));
  request.collection_id = *id;
  return explain_plan(catalog, request);
}

}  // namespace tarnwick
