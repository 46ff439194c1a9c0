// The index entries of a stored row, and the unique check a row write makes before it changes
// anything.
//
// A row contributes, for each index definition of its collection's current schema in definition
// order, one entry when the value at the definition's path is a scalar: key = scalar_key_bytes of
// the value, pk_key = scalar_key_bytes of the primary key. A definition with an empty path, or
// whose path leads to nothing, Null, a List or an Object, contributes nothing: such values are
// never indexed, so a unique index admits any number of rows without a value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/error.h"
#include "index/payload.h"
#include "index/state.h"
#include "record/row_value.h"
#include "record/scalar.h"
#include "record/stored_row.h"
#include "schema/schema.h"

namespace tarnwick {

// The entries of `row` (a stored row: the primary field and every field at its path) with `op`.
[[nodiscard]] std::vector<IndexEntry> index_entries_for_row(uint32_t collection_id,
                                                            const ScalarValue& primary_key,
                                                            const std::vector<IndexDef>& indexes,
                                                            const Row& row, IndexOp op);

// The same, for a primary key already in its key bytes, made in `out` in place of what it held:
// its entries are overwritten one by one, so that the byte strings of a list used again keep their
// buffers and a writer that hands it back from row to row allocates nothing for its entries.
void index_entries_into(std::vector<IndexEntry>& out, uint32_t collection_id, const Bytes& pk_key,
                        const std::vector<IndexDef>& indexes, const Row& row, IndexOp op);
// The same two, read in place from a row in its stored form (record/stored_row.h).
void index_entries_into(std::vector<IndexEntry>& out, uint32_t collection_id, const Bytes& pk_key,
                        const std::vector<IndexDef>& indexes, const StoredRow& row, IndexOp op);
[[nodiscard]] std::vector<IndexEntry> index_entries_for_row(uint32_t collection_id,
                                                            const ScalarValue& primary_key,
                                                            const std::vector<IndexDef>& indexes,
                                                            const StoredRow& row, IndexOp op);
// The first of those two with each definition's path resolved beforehand (`paths[i]` is that of
// `indexes[i]`), for a writer that resolves them once for all its rows.
void index_entries_into(std::vector<IndexEntry>& out, uint32_t collection_id, const Bytes& pk_key,
                        const std::vector<IndexDef>& indexes, std::span<const ResolvedPath> paths,
                        const StoredRow& row, IndexOp op);

// The Delete entries of a stored row: what removing it takes away.
[[nodiscard]] std::vector<IndexEntry> row_index_entries(uint32_t collection_id,
                                                        const ScalarValue& primary_key,
                                                        const std::vector<IndexDef>& indexes,
                                                        const StoredRow& row);

// The entries of writing `new_row` under `primary_key`: the Delete entries of the row it replaces
// (`old_row`, or nullptr for a new key), then the Insert entries of the new row. Apply them in
// this order; a value the row keeps is deleted and inserted again.
[[nodiscard]] std::vector<IndexEntry> row_write_index_entries(uint32_t collection_id,
                                                              const ScalarValue& primary_key,
                                                              const std::vector<IndexDef>& indexes,
                                                              const Row* old_row,
                                                              const Row& new_row);

// The unique check of a row write, against the state before any of the write's entries is
// applied: every Unique Insert entry whose key is held by a primary key other than the entry's
// own fails with Schema UniqueIndexViolation. A row that keeps its own unique values passes.
[[nodiscard]] Result<void> check_unique_entries(const IndexState& state,
                                                std::span<const IndexEntry> entries);

}  // namespace tarnwick
