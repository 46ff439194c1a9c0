/*
 * Turns a row into the index changes it causes, and tests such changes against the unique keys
 * already in the index state. The entry builders end in one loop, `put_entries`, which asks a
 * callback for the scalar of each index; the callbacks differ in how they reach it, by walking a
 * `Row`, by names in a `StoredRow`, or by paths resolved beforehand. Callers either receive a new
 * list or hand in one to be refilled. Nothing here changes the index state: `check_unique_entries`
 * only reads it, and applying the entries is a separate step.
 */
#include "index/row_entries.h"

#include <algorithm>

namespace tarnwick {

namespace {

// The scalar at `path` in `row`, or none when the path leads to nothing or to a non-scalar.
std::optional<ScalarView> scalar_at(const Row& row, const FieldPath& path) {
  if (path.empty()) return std::nullopt;
  const RowValue* v = row.find(path.first());
  // The first segment was used up by `row.find`, so the walk starts at 1. A value in the middle of
  // the path that is no object ends it: for path a.b where a holds 5, `as_object` gives null and
  // the result is none.
  for (size_t i = 1; v && i < path.size(); ++i) {
    const ValueMap* object = v->as_object();
    v = object ? object->find(path.segments[i]) : nullptr;
  }
  const ScalarValue* scalar = v ? v->as_scalar() : nullptr;
  if (scalar == nullptr) return std::nullopt;
  return ScalarView::of(*scalar);
}

std::optional<ScalarView> scalar_at(const StoredRow& row, const FieldPath& path) {
  const std::optional<ValueView> v = row.find_named(path.segments);
  return v ? v->as_scalar() : std::nullopt;
}

// Puts the entries of a row in `out` from its `n`-th element on, overwriting the elements there
// (their byte strings keep their buffers) and adding more as needed; returns the count of elements
// then in use. `value_at(i)` is the row's scalar at the path of `indexes[i]`.
template <class ValueAt>
size_t put_entries(std::vector<IndexEntry>& out, size_t n, uint32_t collection_id,
                   const Bytes& pk_key, const std::vector<IndexDef>& indexes, IndexOp op,
                   ValueAt&& value_at) {
  // `n` must not exceed `out.size()`, and `pk_key` must not be a byte string inside `out`, since
  // elements there are overwritten and may move when the vector grows.
  for (size_t i = 0; i < indexes.size(); ++i) {
    const IndexDef& def = indexes[i];
    const std::optional<ScalarView> value = value_at(i);
    // `n` stays put here, so the entries are packed without gaps: with three indexes and no scalar
    // for the second, `n` goes 0, 1, 1, 2.
    if (!value) continue;
    if (n == out.size()) out.emplace_back();
    // Taken only after the possible `emplace_back`, which can move the elements.
    IndexEntry& e = out[n++];
    e.collection_id = collection_id;
    e.kind = def.kind;
    e.op = op;
    e.index_name.assign(def.name);
    // A reused element still holds an earlier row's key, and the call below appends to what is
    // there.
    e.key.clear();
    append_scalar_key_bytes(*value, e.key);
    e.pk_key.assign(pk_key.begin(), pk_key.end());
  }
  return n;
}

template <class AnyRow>
size_t put_row_entries(std::vector<IndexEntry>& out, size_t n, uint32_t collection_id,
                       const Bytes& pk_key, const std::vector<IndexDef>& indexes, const AnyRow& row,
                       IndexOp op) {
  return put_entries(out, n, collection_id, pk_key, indexes, op,
                     [&](size_t i) { return scalar_at(row, indexes[i].path); });
}

template <class AnyRow>
void append_row_entries(std::vector<IndexEntry>& out, uint32_t collection_id, const Bytes& pk_key,
                        const std::vector<IndexDef>& indexes, const AnyRow& row, IndexOp op) {
  // Starting at the current size overwrites nothing; the returned count is then just the new size
  // of `out`.
  put_row_entries(out, out.size(), collection_id, pk_key, indexes, row, op);
}

template <class AnyRow>
std::vector<IndexEntry> entries_of(uint32_t collection_id, const Bytes& pk_key,
                                   const std::vector<IndexDef>& indexes, const AnyRow& row,
                                   IndexOp op) {
  std::vector<IndexEntry> out;
  out.reserve(indexes.size());
  append_row_entries(out, collection_id, pk_key, indexes, row, op);
  return out;
}

}  // namespace

std::vector<IndexEntry> index_entries_for_row(uint32_t collection_id,
                                              const ScalarValue& primary_key,
                                              const std::vector<IndexDef>& indexes, const Row& row,
                                              IndexOp op) {
  return entries_of(collection_id, scalar_key_bytes(primary_key), indexes, row, op);
}

void index_entries_into(std::vector<IndexEntry>& out, uint32_t collection_id, const Bytes& pk_key,
                        const std::vector<IndexDef>& indexes, const Row& row, IndexOp op) {
  // The count never exceeds the size by now, so this only cuts leftovers: a list of five refilled
  // with three entries loses its last two.
  out.resize(put_row_entries(out, 0, collection_id, pk_key, indexes, row, op));
}

void index_entries_into(std::vector<IndexEntry>& out, uint32_t collection_id, const Bytes& pk_key,
                        const std::vector<IndexDef>& indexes, const StoredRow& row, IndexOp op) {
  out.resize(put_row_entries(out, 0, collection_id, pk_key, indexes, row, op));
}

void index_entries_into(std::vector<IndexEntry>& out, uint32_t collection_id, const Bytes& pk_key,
                        const std::vector<IndexDef>& indexes, std::span<const ResolvedPath> paths,
                        const StoredRow& row, IndexOp op) {
  // `paths` needs at least as many elements as `indexes`, as `paths[i]` is not bounds-checked.
  out.resize(put_entries(out, 0, collection_id, pk_key, indexes, op,
                         [&](size_t i) -> std::optional<ScalarView> {
                           const std::optional<ValueView> v = row.find(paths[i]);
                           return v ? v->as_scalar() : std::nullopt;
                         }));
}

std::vector<IndexEntry> index_entries_for_row(uint32_t collection_id,
                                              const ScalarValue& primary_key,
                                              const std::vector<IndexDef>& indexes,
                                              const StoredRow& row, IndexOp op) {
  return entries_of(collection_id, scalar_key_bytes(primary_key), indexes, row, op);
}

std::vector<IndexEntry> row_index_entries(uint32_t collection_id, const ScalarValue& primary_key,
                                          const std::vector<IndexDef>& indexes,
                                          const StoredRow& row) {
  return index_entries_for_row(collection_id, primary_key, indexes, row, IndexOp::Delete);
}

std::vector<IndexEntry> row_write_index_entries(uint32_t collection_id,
                                                const ScalarValue& primary_key,
                                                const std::vector<IndexDef>& indexes,
                                                const Row* old_row, const Row& new_row) {
  std::vector<IndexEntry> out;
  Bytes pk_key = scalar_key_bytes(primary_key);
  if (old_row) append_row_entries(out, collection_id, pk_key, indexes, *old_row, IndexOp::Delete);
  // Were the Inserts applied first, a kept value would be found already present and then erased by
  // its Delete, leaving the row out of that index.
  append_row_entries(out, collection_id, pk_key, indexes, new_row, IndexOp::Insert);
  return out;
}

Result<void> check_unique_entries(const IndexState& state, std::span<const IndexEntry> entries) {
  for (const IndexEntry& e : entries) {
    if (e.kind != IndexKind::Unique || e.op != IndexOp::Insert) continue;
    // None when the index has no slot yet or the key is free. Entries are compared with the state,
    // not with each other.
    auto held = state.unique_get(e.collection_id, e.index_name, e.key);
    // With the key held by primary key 4, a write of row 4 passes and one of row 9 fails.
    if (held && !std::ranges::equal(*held, e.pk_key)) {
      return fail(SchemaError::simple(SchemaError::Kind::UniqueIndexViolation));
    }
  }
  return {};
}

}  // namespace tarnwick
