// The query engine's entry points over the engine's own state: the one place that knows how the
// catalog and the index state are read. Everything else in query/ sees them only as a
// `QuerySource` (query/execute.h).
//
// The caller holds read access to the catalog, index state and row table of one consistent state
// for the whole call (the staged state of an open transaction, the live state, or a published
// snapshot) and keeps them unchanged; nothing here takes a lock or changes them.
#pragma once

#include <string>
#include <vector>

#include "error/error.h"
#include "query/execute.h"
#include "query/planner.h"
#include "record/row_value.h"
#include "state/row_table.h"

namespace tarnwick {

class Catalog;
class IndexState;

// A `QuerySource` over one state. All three must outlive the source and stay unchanged.
class StateQuerySource final : public QuerySource {
 public:
  StateQuerySource(const Catalog& catalog, const IndexState& indexes, const RowTable& rows)
      : catalog_(catalog), indexes_(indexes), rows_(rows) {}

  [[nodiscard]] std::optional<QueryCollection> collection(uint32_t collection_id) const override;
  [[nodiscard]] std::vector<Bytes> index_lookup(IndexKind kind, uint32_t collection_id,
                                                std::string_view index_name,
                                                std::span<const uint8_t> key) const override;
  [[nodiscard]] std::vector<Bytes> index_range(IndexKind kind, uint32_t collection_id,
                                               std::string_view index_name,
                                               const KeyRange& range) const override;
  [[nodiscard]] const RowTable& rows() const override { return rows_; }
  void visit_index_lookup(IndexKind kind, uint32_t collection_id, std::string_view index_name,
                          std::span<const uint8_t> key,
                          const PrimaryKeyVisitor& visit) const override;
  void visit_index_range(IndexKind kind, uint32_t collection_id, std::string_view index_name,
                         const KeyRange& range, const PrimaryKeyVisitor& visit) const override;
  [[nodiscard]] bool visit_index_range_in_key_order(IndexKind kind, uint32_t collection_id,
                                                    std::string_view index_name,
                                                    const KeyRange& range, bool descending,
                                                    TieOrder ties,
                                                    const KeyedVisitor& visit) const override;

 private:
  const Catalog& catalog_;
  const IndexState& indexes_;
  const RowTable& rows_;
};

// The rows of `request` over one state (see query/execute.h for order and errors).
[[nodiscard]] Result<std::vector<RowPtr>> execute_query_stored_rows(const Catalog& catalog,
                                                                    const IndexState& indexes,
                                                                    const RowTable& rows,
                                                                    const QueryRequest& request);

// The explain text of `request`; only the catalog is read.
[[nodiscard]] Result<std::string> explain_plan(const Catalog& catalog, const QueryRequest& request);

}  // namespace tarnwick
