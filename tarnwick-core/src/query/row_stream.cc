#include "query/row_stream.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "catalog/catalog.h"
#include "query/execute.h"
#include "query/external_sort.h"
#include "query/filter.h"
#include "query/order.h"
#include "query/state_source.h"
#include "record/scalar.h"

namespace tarnwick {

namespace {

// The rows of the primary keys an index gave, in that order, kept when they pass the residual
// filter.
class KeyListSource final : public RowSource {
 public:
  KeyListSource(std::vector<Bytes> pks, std::optional<Filter> residual, std::string index_name,
                const RowTable& rows, uint32_t collection_id)
      : pks_(std::move(pks)),
        residual_(std::move(residual)),
        index_name_(std::move(index_name)),
        rows_(rows),
        collection_id_(collection_id) {
    if (residual_) program_.emplace(*residual_);
  }

  Result<std::optional<SourceRow>> next() override {
    while (next_ < pks_.size()) {
      const Bytes& pk = pks_[next_++];
      RowPtr row = rows_.find_shared(collection_id_, pk);
      if (!row) return fail(SchemaError::index_row_missing(collection_id_, index_name_));
      if (program_ && !program_->matches(*row)) continue;
      return SourceRow{.pk = pk, .row = std::move(row)};
    }
    return std::optional<SourceRow>();
  }

 private:
  std::vector<Bytes> pks_;
  size_t next_ = 0;
  std::optional<Filter> residual_;
  std::optional<FilterProgram> program_;  // of `residual_`
  std::string index_name_;
  const RowTable& rows_;
  uint32_t collection_id_;
};

// The collection's rows in table order, filtered. Holds its place in the (unchanging) tree. With
// `only_pk`, only the row of those primary-key bytes is looked at.
class ScanSource final : public RowSource {
 public:
  ScanSource(std::optional<Filter> filter, const RowTable& rows, uint32_t collection_id,
             std::optional<Bytes> only_pk = std::nullopt)
      : filter_(std::move(filter)),
        prefix_(RowTable::make_key(collection_id, {})),
        only_(only_pk ? std::optional(RowTable::make_key(collection_id, *only_pk)) : std::nullopt),
        at_(rows.tree().lower_bound(std::string_view(only_ ? *only_ : prefix_))),
        end_(rows.tree().end()),
        ahead_(only_ ? end_ : at_) {
    if (filter_) program_.emplace(*filter_);
    for (int i = 0; i < RowTable::kPrefetchDistance && ahead_ != end_; ++i) ++ahead_;
  }

  Result<std::optional<SourceRow>> next() override {
    for (; at_ != end_; ++at_) {
      // As the table's own walks do: the row a few entries ahead starts loading now.
      if (ahead_ != end_) {
        __builtin_prefetch(ahead_.value().get());
        ++ahead_;
      }
      const std::string& key = at_.key();
      if (key.compare(0, prefix_.size(), prefix_) != 0 || (only_ && key != *only_)) {
        at_ = end_;
        break;
      }
      const RowPtr& row = at_.value();
      if (program_ && !program_->matches(*row)) continue;
      const auto* pk = reinterpret_cast<const uint8_t*>(key.data()) + prefix_.size();
      SourceRow out{.pk = std::span<const uint8_t>(pk, key.size() - prefix_.size()), .row = row};
      ++at_;  // the key's bytes live in the tree, not in the iterator
      return out;
    }
    return std::optional<SourceRow>();
  }

 private:
  std::optional<Filter> filter_;
  std::optional<FilterProgram> program_;  // of `filter_`
  std::string prefix_;
  std::optional<std::string> only_;
  RowTable::Tree::const_iterator at_;
  RowTable::Tree::const_iterator end_;
  RowTable::Tree::const_iterator ahead_;  // a few entries past `at_`, or at the end
};

// The collection's rows in ascending byte order of their primary keys, filtered: the keys listed
// and sorted when the source is made (an O(n log n) start), then walked. For a published snapshot,
// whose scans give that order whatever the table's own.
class KeyOrderScanSource final : public RowSource {
 public:
  KeyOrderScanSource(std::optional<Filter> filter, const RowTable& rows, uint32_t collection_id)
      : filter_(std::move(filter)) {
    if (filter_) program_.emplace(*filter_);
    rows.for_each_shared_in_collection(
        collection_id, [&](std::span<const uint8_t> pk, const RowPtr& row) {
          entries_.push_back({pk, &row});  // both live in the (unchanging) tree
          return true;
        });
    std::ranges::sort(entries_, [](const Entry& a, const Entry& b) {
      return std::ranges::lexicographical_compare(a.pk, b.pk);
    });
  }

  Result<std::optional<SourceRow>> next() override {
    while (next_ < entries_.size()) {
      const Entry& e = entries_[next_++];
      if (program_ && !program_->matches(**e.row)) continue;
      return SourceRow{.pk = e.pk, .row = *e.row};
    }
    return std::optional<SourceRow>();
  }

 private:
  struct Entry {
    std::span<const uint8_t> pk;
    const RowPtr* row;
  };
  std::optional<Filter> filter_;
  std::optional<FilterProgram> program_;  // of `filter_`
  std::vector<Entry> entries_;
  size_t next_ = 0;
};

class LimitSource final : public RowSource {
 public:
  LimitSource(std::unique_ptr<RowSource> inner, uint64_t limit)
      : inner_(std::move(inner)), left_(limit) {}

  Result<std::optional<SourceRow>> next() override {
    if (left_ == 0) return std::optional<SourceRow>();
    auto row = inner_->next();
    if (row && *row) --left_;
    return row;
  }

 private:
  std::unique_ptr<RowSource> inner_;
  uint64_t left_;
};

// The access path of the plan, without ordering or limit.
std::unique_ptr<RowSource> plan_source(const DatabaseState& state, const CollectionDef& def,
                                       const QueryPlan& plan, ScanOrder order) {
  const StateQuerySource lookups(state.catalog, state.indexes, state.rows);
  if (const auto* p = std::get_if<IndexLookup>(&plan)) {
    return std::make_unique<KeyListSource>(
        lookups.index_lookup(p->kind, p->collection_id, p->index_name, p->key), p->residual,
        p->index_name, state.rows, p->collection_id);
  }
  if (const auto* p = std::get_if<IndexRangeLookup>(&plan)) {
    return std::make_unique<KeyListSource>(
        lookups.index_range(p->kind, p->collection_id, p->index_name, p->range), p->residual,
        p->index_name, state.rows, p->collection_id);
  }
  const auto& scan = std::get<CollectionScan>(plan);
  std::optional<Bytes> only_pk;
  if (scan.filter) {
    if (const Filter* eq = primary_key_equality(*scan.filter, def.primary_field))
      only_pk = scalar_key_bytes(eq->value());
  }
  if (order == ScanOrder::KeyBytes && !only_pk)
    return std::make_unique<KeyOrderScanSource>(scan.filter, state.rows, scan.collection_id);
  return std::make_unique<ScanSource>(scan.filter, state.rows, scan.collection_id,
                                      std::move(only_pk));
}

// Every row of `source` through the external sort.
Result<std::unique_ptr<RowSource>> sorted_source(RowSource& source, const RowTable& rows,
                                                 const OrderBy& order, uint32_t collection_id) {
  ExternalSorter sorter(order.direction == OrderDirection::Desc, collection_id);
  const ResolvedPath path(order.path);
  for (;;) {
    auto next = source.next();
    if (!next) return fail(std::move(next.error()));
    if (!*next) break;
    std::optional<Bytes> key = sort_key_at(*(*next)->row, path);
    SortEntry entry{.key = key ? std::move(*key) : Bytes{},
                    .pk = Bytes((*next)->pk.begin(), (*next)->pk.end()),
                    .missing = !key.has_value()};
    if (auto r = sorter.add(std::move(entry)); !r) return fail(std::move(r.error()));
  }
  return sorter.finish(rows);
}

}  // namespace

Result<RowPtr> RowStream::next() {
  auto row = source_->next();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return RowPtr();
  return std::move((*row)->row);
}

Result<RowStream> stream_query(std::shared_ptr<const DatabaseState> state,
                               const QueryRequest& request, ScanOrder scan_order) {
  if (auto ok = check_query_limit(request); !ok) return fail(std::move(ok.error()));
  const CollectionDef* def = state->catalog.find(request.collection_id);
  if (def == nullptr) return fail(SchemaError::unknown_collection(request.collection_id));
  const QueryPlan plan = plan_query(request.collection_id, def->indexes, request);
  std::unique_ptr<RowSource> source = plan_source(*state, *def, plan, scan_order);
  if (request.order_by) {
    auto sorted = sorted_source(*source, state->rows, *request.order_by, request.collection_id);
    if (!sorted) return fail(std::move(sorted.error()));
    source = std::move(*sorted);
  }
  if (request.limit) source = std::make_unique<LimitSource>(std::move(source), *request.limit);
  return RowStream(std::move(state), std::move(source));
}

}  // namespace tarnwick
