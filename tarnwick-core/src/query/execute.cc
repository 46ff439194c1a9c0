#include "query/execute.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "query/explain.h"
#include "query/filter.h"
#include "query/order.h"
#include "record/scalar.h"
#include "util/bytes.h"

namespace tarnwick {

namespace {

// The kept rows of `ordered`, in result order.
std::vector<RowPtr> take_rows(OrderedRows& ordered) {
  std::vector<RowPtr> out;
  for (const RowPtr* kept : ordered.take()) out.push_back(*kept);
  return out;
}

// Where a plan's rows go as its access path produces them: in arrival order, cut at the limit,
// or through `OrderedRows` under an order.
class ResultRows {
 public:
  ResultRows(const QueryRequest& request, const std::optional<std::string>& primary_field)
      : limit_(request.limit) {
    if (request.order_by) ordered_.emplace(*request.order_by, request.limit, primary_field);
  }

  // Offers `row` (the row table's own pointer) when `passes()` holds; under an order, `passes` is
  // asked only of a row that would be kept. False once no further row can change the result.
  template <class Passes>
  bool offer_if(const RowPtr& row, Passes&& passes) {
    if (ordered_) {
      ordered_->offer_if(row, passes);
      return true;
    }
    if (!passes()) return true;
    rows_.push_back(row);
    return !(limit_ && rows_.size() >= *limit_);
  }
  // How many more rows can change the result.
  [[nodiscard]] uint64_t wanted() const {
    if (ordered_ || !limit_) return std::numeric_limits<uint64_t>::max();
    return *limit_ - rows_.size();
  }
  [[nodiscard]] std::vector<RowPtr> take() {
    if (!ordered_) return std::move(rows_);
    return take_rows(*ordered_);
  }

 private:
  std::optional<uint64_t> limit_;
  std::optional<OrderedRows> ordered_;
  std::vector<RowPtr> rows_;
};

// Every row of the collection that passes `filter`, until `out` has enough.
void scan_collection(const RowTable& table, const CollectionScan& plan,
                     const QueryCollection& collection, ResultRows& out) {
  const Filter* filter = plan.filter ? &*plan.filter : nullptr;
  std::optional<FilterProgram> program;
  if (filter != nullptr) program.emplace(*filter);

  // Rows are stored under the key bytes of their primary field, and a row that passes an Eq on
  // that field holds the same value, hence the same key bytes: the one row under those bytes is
  // the only candidate, whatever else the filter says.
  if (filter != nullptr) {
    if (const Filter* eq = primary_key_equality(*filter, collection.primary_field)) {
      const RowPtr* row = table.find_stored(plan.collection_id, scalar_key_bytes(eq->value()));
      if (row != nullptr) out.offer_if(*row, [&] { return program->matches(**row); });
      return;
    }
  }
  table.for_each_shared_in_collection(
      plan.collection_id, [&](std::span<const uint8_t>, const RowPtr& row) {
        return out.offer_if(row, [&] { return !program || program->matches(*row); });
      });
}

// Primary keys of one collection gathered for one `RowTable::find_stored_batch`, whose lookups go
// in step so that their waits on the table's nodes overlap.
class RowKeyBatch {
 public:
  static constexpr size_t kSize = 16;

  explicit RowKeyBatch(uint32_t collection_id) : prefix_(RowTable::make_key(collection_id, {})) {}

  // Precondition: fewer than kSize keys held.
  void add(std::span<const uint8_t> pk) {
    spans_[held_++] = {keys_.size(), prefix_.size() + pk.size()};
    keys_ += prefix_;
    keys_.append(reinterpret_cast<const char*>(pk.data()), pk.size());
  }
  [[nodiscard]] size_t size() const { return held_; }

  // The table's pointers of the held keys' rows (null for a key without a row), in the order the
  // keys were added, valid until the next call; the batch is empty again.
  [[nodiscard]] std::span<const RowPtr* const> find(const RowTable& table) {
    for (size_t i = 0; i < held_; ++i)
      views_[i] = std::string_view(keys_).substr(spans_[i].first, spans_[i].second);
    table.find_stored_batch(std::span(views_).first(held_), found_);
    const size_t n = held_;
    held_ = 0;
    keys_.clear();
    return std::span(found_).first(n);
  }

 private:
  std::string prefix_;
  std::string keys_;  // the held keys of the table, back to back
  std::array<std::pair<size_t, size_t>, kSize> spans_{};  // offset and length in `keys_`
  std::array<std::string_view, kSize> views_{};
  std::array<const RowPtr*, kSize> found_{};
  size_t held_ = 0;
};

// The rows of the primary keys an index walk gives, in that order, kept when they pass `residual`,
// until `out` has enough. A key without its row ends the walk and fails the query. The keys are
// looked up a batch at a time.
template <class Walk>
Result<void> take_indexed_rows(const RowTable& table, uint32_t collection_id,
                               const std::string& index_name, const std::optional<Filter>& residual,
                               Walk&& walk, ResultRows& out) {
  bool missing = false;
  bool enough = false;
  std::optional<FilterProgram> program;
  if (residual) program.emplace(*residual);
  RowKeyBatch batch(collection_id);
  // Looks the held keys up and offers their rows; false when the walk is to stop.
  auto drain = [&] {
    for (const RowPtr* row : batch.find(table)) {
      if (row == nullptr) {
        missing = true;
        break;
      }
      enough = !out.offer_if(*row, [&] { return !program || program->matches(**row); });
      if (enough) break;
    }
    return !missing && !enough;
  };
  walk([&](std::span<const uint8_t> pk) {
    batch.add(pk);
    return batch.size() < std::min<uint64_t>(RowKeyBatch::kSize, out.wanted()) || drain();
  });
  if (!missing && !enough) drain();
  if (missing) return fail(SchemaError::index_row_missing(collection_id, index_name));
  return {};
}

// The value of index-key or primary-key bytes read as `as`; none when the bytes cannot be one.
std::optional<ScalarView> key_value(ScalarTag as, std::span<const uint8_t> key) {
  switch (as) {
    case ScalarTag::Int64:
    case ScalarTag::Uint64:
    case ScalarTag::Float64:
    case ScalarTag::Timestamp: {
      ByteReader reader(key);
      const std::optional<uint64_t> word = reader.u64();
      if (!word || !reader.at_end()) return std::nullopt;
      return ScalarView::number(as, *word);
    }
    case ScalarTag::String:
    case ScalarTag::Bytes:
    case ScalarTag::Uuid: return ScalarView::bytes_of(as, key);
    case ScalarTag::Bool: break;
  }
  return std::nullopt;
}

// Whether `value` is the one an index entry of `key`, read as `as`, names.
bool holds_key(const std::optional<ScalarView>& value, ScalarTag as, std::span<const uint8_t> key) {
  const std::optional<ScalarView> named = key_value(as, key);
  return value && named && value->tag() == as && compare_sort_keys(*value, *named) == 0;
}

// The first index on `path`, in definition order.
const IndexDef* index_on(const QueryCollection& collection, const FieldPath& path) {
  for (const IndexDef& def : collection.indexes) {
    if (def.path == path) return &def;
  }
  return nullptr;
}

// What the schema says of the values at `path`: the scalar type every stored value there has, and
// whether every row holds one (no Optional on the way). None when the path names no scalar field.
struct PathValues {
  ScalarTag tag;
  bool always_present;
};
std::optional<PathValues> values_at_path(std::span<const FieldSpec> fields, const FieldPath& path) {
  const std::optional<PathType> at = type_at_path(fields, path);
  if (!at) return std::nullopt;
  const FieldType* type = at->type;
  bool present = !at->under_optional;
  while (type->tag() == FieldTypeTag::Optional) {
    present = false;
    type = &type->inner();
  }
  // An enum value is stored as its name.
  if (type->tag() == FieldTypeTag::Enum) return PathValues{ScalarTag::String, present};
  const std::optional<ScalarTag> tag = scalar_tag_of(type->tag());
  if (!tag) return std::nullopt;
  return PathValues{*tag, present};
}

// A bound below every key of the type, so that a walk from it covers the whole index.
std::optional<RangeBound> lowest_key(ScalarTag as) {
  switch (as) {
    case ScalarTag::Int64:
      return RangeBound{ScalarValue::int64(std::numeric_limits<int64_t>::min()), true};
    case ScalarTag::Timestamp:
      return RangeBound{ScalarValue::timestamp(std::numeric_limits<int64_t>::min()), true};
    case ScalarTag::Uint64: return RangeBound{ScalarValue::uint64(0), true};
    case ScalarTag::String: return RangeBound{ScalarValue::string(""), true};
    default: return std::nullopt;  // keys whose order an index walk does not follow
  }
}

// A walk of an index on the order path in the order's direction (see Streaming in execute.h).
struct IndexOrder {
  const IndexDef* index;
  KeyRange range;
  ScalarTag as;                          // the type the keys are read as
  const std::optional<Filter>* filter;   // what the walked rows must pass besides the range
  bool unindexed_rows_may_pass = false;  // rows without a value there can be in the result
  std::optional<uint64_t> budget;        // rows the walk may look up before giving way to a scan
};

// The primary keys of one index key, as a walk meets them, copied out of the walk, and handed
// out in tie order: by their values read as the primary field's type (descending under `desc`),
// or in the table's order of their keys when that type is none. Uint64 keys are held as words, and
// only as many are put in order as are taken.
class KeyGroup {
 public:
  KeyGroup(std::optional<ScalarTag> as, bool desc)
      : as_(as), desc_(desc), words_(as == ScalarTag::Uint64) {}

  void clear() {
    bytes_.clear();
    spans_.clear();
    heap_.clear();
    order_words_.clear();
    count_ = 0;
    unreadable_ = false;
  }
  void add(std::span<const uint8_t> pk) {
    ++count_;
    if (words_) {
      if (pk.size() != sizeof(uint64_t)) {
        unreadable_ = true;
        return;
      }
      order_words_.push_back(little_endian_u64(pk.data()));
      return;
    }
    spans_.emplace_back(bytes_.size(), pk.size());
    bytes_.insert(bytes_.end(), pk.begin(), pk.end());
  }
  [[nodiscard]] size_t size() const { return count_; }

  // Makes `next` hand the keys out in tie order; false when a key cannot be read as the type.
  [[nodiscard]] bool start() {
    at_ = 0;
    sorted_ = 0;
    if (words_) return !unreadable_;
    if (!as_) {
      // Without a type to read them as, ties take the table's order of their keys, in which a
      // scan of the collection meets the same rows.
      std::stable_sort(spans_.begin(), spans_.end(), [&](const auto& a, const auto& b) {
        return RowKeyLess::pk_less(span_of(a), span_of(b));
      });
      return true;
    }
    heap_.clear();
    for (size_t i = 0; i < spans_.size(); ++i) {
      const std::optional<ScalarView> value = key_value(*as_, (*this)[i]);
      if (!value) return false;
      heap_.push_back({*value, i});
    }
    std::make_heap(heap_.begin(), heap_.end(), After{desc_});
    return true;
  }
  // The next key in tie order, or none after the last; valid until the next call.
  [[nodiscard]] std::optional<std::span<const uint8_t>> next() {
    if (words_) return next_word();
    if (!as_) {
      if (at_ == spans_.size()) return std::nullopt;
      return (*this)[at_++];
    }
    if (heap_.empty()) return std::nullopt;
    std::pop_heap(heap_.begin(), heap_.end(), After{desc_});
    const size_t i = heap_.back().index;
    heap_.pop_back();
    return (*this)[i];
  }

 private:
  struct Member {
    ScalarView value;  // views into `bytes_`, which no longer grows
    size_t index;
  };
  [[nodiscard]] std::span<const uint8_t> operator[](size_t i) const { return span_of(spans_[i]); }
  [[nodiscard]] std::span<const uint8_t> span_of(const std::pair<size_t, size_t>& at) const {
    return std::span<const uint8_t>(bytes_).subspan(at.first, at.second);
  }
  // The heap order: its first element is the one no other comes before.
  struct After {
    bool desc;
    bool operator()(const Member& a, const Member& b) const {
      const int c = compare_sort_keys(a.value, b.value);
      return desc ? c < 0 : c > 0;
    }
  };
  // The words are put in order a few at a time, from where the last few ended, twice as many each
  // time: a limit takes the first few, and a walk that takes every tie (a filter most rows fail)
  // costs O(n log n) in all, never one pass over the rest for every few.
  [[nodiscard]] std::optional<std::span<const uint8_t>> next_word() {
    if (at_ == order_words_.size()) return std::nullopt;
    if (at_ == sorted_) {
      const size_t step = std::max<size_t>(16, at_);
      const auto from = order_words_.begin() + static_cast<ptrdiff_t>(at_);
      const auto upto = from + static_cast<ptrdiff_t>(std::min(step, order_words_.size() - at_));
      if (desc_) {
        std::partial_sort(from, upto, order_words_.end(), std::greater<>());
      } else {
        std::partial_sort(from, upto, order_words_.end());
      }
      sorted_ = static_cast<size_t>(upto - order_words_.begin());
    }
    const uint64_t stored = order_words_[at_++];
    for (size_t i = 0; i < word_.size(); ++i) word_[i] = static_cast<uint8_t>(stored >> (8 * i));
    return std::span<const uint8_t>(word_);
  }

  std::optional<ScalarTag> as_;
  bool desc_;
  bool words_;  // the keys are held in `order_words_`
  Bytes bytes_;
  std::vector<std::pair<size_t, size_t>> spans_;  // offset and length in `bytes_`
  std::vector<Member> heap_;
  std::vector<uint64_t> order_words_;
  std::array<uint8_t, sizeof(uint64_t)> word_{};
  size_t count_ = 0;
  bool unreadable_ = false;  // a key of another length than a word's
  size_t at_ = 0;
  size_t sorted_ = 0;  // `order_words_` is in order up to here
};

// Whether two keys hold the same bytes.
bool same_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.size() == sizeof(uint64_t))
    return little_endian_u64(a.data()) == little_endian_u64(b.data());
  return a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// The rows of the request through an `IndexOrder` walk, the ties of each index key taken in
// tie order (see Streaming in execute.h). None when the walk cannot serve it: an index entry names
// another value than its row holds, or the budget ran out; then the caller runs the plan as usual.
std::optional<Result<std::vector<RowPtr>>> rows_in_index_order(const QuerySource& source,
                                                               const QueryCollection& collection,
                                                               uint32_t collection_id,
                                                               const IndexOrder& walk,
                                                               const QueryRequest& request) {
  const OrderBy& order = *request.order_by;
  const RowTable& table = source.rows();
  const bool desc = order.direction == OrderDirection::Desc;
  const uint64_t limit = *request.limit;
  OrderedRows ordered(order, request.limit, collection.primary_field);
  uint64_t offered = 0;
  std::optional<FilterProgram> filter;
  if (*walk.filter) filter.emplace(**walk.filter);
  const ResolvedPath order_path(order.path);

  // The rows the index does not hold: without a scalar at the order path. They tie with each
  // other and come after every other row (before, descending).
  auto offer_unindexed = [&] {
    table.for_each_shared_in_collection(
        collection_id, [&](std::span<const uint8_t>, const RowPtr& row) {
          const std::optional<ValueView> value = row->find(order_path);
          if ((!value || !value->is_scalar()) && (!filter || filter->matches(*row))) {
            ordered.offer(row);
            ++offered;
          }
          return true;
        });
  };
  if (desc && walk.unindexed_rows_may_pass) {
    offer_unindexed();
    if (offered >= limit) return take_rows(ordered);
  }

  // The primary field's type, when its keys can be read back as values: ties are then put in order
  // by the primary keys alone.
  std::optional<ScalarTag> pk_type;
  if (collection.primary_field) {
    const std::optional<PathValues> values =
        values_at_path(collection.fields, FieldPath{*collection.primary_field});
    if (values && values->tag != ScalarTag::Bool) pk_type = values->tag;
  }
  const bool tie_order_known = !collection.primary_field || pk_type;
  // A walk hands the primary keys of one index key out in the table's order of their rows
  // (`PrimaryKeyOrder`), or in their byte order (reversed in a descending walk). The first is the
  // tie order itself when the primary field holds Int64 or Timestamp values, 8-byte keys which that
  // order takes by their signed value, or uuids, 16-byte keys which it takes by their bytes; the
  // second when it holds text or byte strings, whose order is that of their bytes (a prefix
  // first). Then every entry is taken as it comes. The other primary keys (Uint64 words, whose
  // values cross the sign bit; booleans; those of a collection without a primary field, whose ties
  // take the table's order ascending in either direction) are put in tie order a key at a time.
  const bool ties_by_bytes =
      pk_type && (*pk_type == ScalarTag::String || *pk_type == ScalarTag::Bytes);
  const bool ties_in_walk_order = ties_by_bytes || (pk_type && (*pk_type == ScalarTag::Int64 ||
                                                                *pk_type == ScalarTag::Timestamp ||
                                                                *pk_type == ScalarTag::Uuid));

  KeyGroup group(pk_type, desc);
  Bytes group_key;
  RowKeyBatch batch(collection_id);
  bool missing = false;
  bool given_up = false;
  uint64_t looked_up = 0;
  // Offers the row of an entry of `key` (null: the entry's row is missing); false when the walk
  // must stop.
  auto take = [&](std::span<const uint8_t> key, const RowPtr* row) {
    if (walk.budget && ++looked_up > *walk.budget) {
      given_up = true;
      return false;
    }
    if (row == nullptr) {
      missing = true;
      return false;
    }
    const std::optional<ValueView> value = (*row)->find(order_path);
    if (!holds_key(value ? value->as_scalar() : std::nullopt, walk.as, key)) {
      given_up = true;
      return false;
    }
    if (!filter || filter->matches(**row)) {
      ordered.offer(*row);
      ++offered;
    }
    return true;
  };
  // Looks up the rows of the key walked last and offers them; false when the walk must stop.
  auto flush = [&] {
    if (group.size() == 0) return true;
    if (!group.start()) {
      given_up = true;
      return false;
    }
    // The rows the limit still needs, looked up a batch at a time (every row of the key when the
    // tie order is not known).
    for (bool more = true, stop = false; more && !stop && !(tie_order_known && offered >= limit);) {
      const uint64_t wanted = tie_order_known ? limit - offered : RowKeyBatch::kSize;
      while (batch.size() < std::min<uint64_t>(RowKeyBatch::kSize, wanted)) {
        const std::optional<std::span<const uint8_t>> pk = group.next();
        if (!pk) {
          more = false;
          break;
        }
        batch.add(*pk);
      }
      for (const RowPtr* row : batch.find(table)) {
        if (!take(group_key, row)) {
          stop = true;
          break;
        }
      }
    }
    group.clear();
    return !missing && !given_up && offered < limit;
  };
  bool ended = true;  // the walk reached the end of the range
  const bool walked = source.visit_index_range_in_key_order(
      walk.index->kind, collection_id, walk.index->name, walk.range, desc,
      ties_by_bytes ? IndexState::TieOrder::Bytes : IndexState::TieOrder::Table,
      [&](std::span<const uint8_t> key, std::span<const uint8_t> pk) {
        if (ties_in_walk_order) {
          if (take(key, table.find_stored(collection_id, pk)) && offered < limit) return true;
          ended = false;
          return false;
        }
        if (group.size() == 0 || !same_bytes(key, group_key)) {
          if (!flush()) {
            ended = false;
            return false;
          }
          group_key.assign(key.begin(), key.end());
        }
        group.add(pk);
        return true;
      });
  if (!walked) return std::nullopt;
  if (ended) flush();
  if (given_up) return std::nullopt;
  if (missing) return fail(SchemaError::index_row_missing(collection_id, walk.index->name));
  if (ended && !desc && walk.unindexed_rows_may_pass && offered < limit) offer_unindexed();
  return take_rows(ordered);
}

// A range plan whose index is on the order path, with a limit: walked in key order. Rows without
// a value at the path never pass the range.
std::optional<IndexOrder> range_in_index_order(const QueryCollection& collection,
                                               const IndexRangeLookup& plan,
                                               const QueryRequest& request) {
  if (!request.order_by || !request.limit) return std::nullopt;
  const IndexDef* index = nullptr;
  for (const IndexDef& def : collection.indexes) {
    if (def.name == plan.index_name && index == nullptr) index = &def;
  }
  if (index == nullptr || index->path != request.order_by->path || index->kind != plan.kind)
    return std::nullopt;
  const std::optional<RangeBound>& hint = plan.range.lo ? plan.range.lo : plan.range.hi;
  if (!hint) return std::nullopt;
  const ScalarTag as = hint->value.tag();
  if (as != ScalarTag::Int64 && as != ScalarTag::String) return std::nullopt;
  return IndexOrder{.index = index, .range = plan.range, .as = as, .filter = &plan.residual};
}

// A scan ordered by an indexed path, with a limit: the whole index walked in key order, when the
// schema gives every value there one type whose keys the walk orders. The index holds no entry
// for a row without a value there, so those rows are found by a scan of their own, and only when
// they can be in the result. A filter that few rows pass would make the walk look up row after
// row at random: past a budget (an eighth of the table's rows, at least 4096) the walk gives way
// to the plain scan.
std::optional<IndexOrder> scan_in_index_order(const QueryCollection& collection,
                                              const CollectionScan& plan,
                                              const QueryRequest& request, size_t table_rows) {
  if (!request.order_by || !request.limit) return std::nullopt;
  if (plan.filter && primary_key_equality(*plan.filter, collection.primary_field) != nullptr)
    return std::nullopt;
  const IndexDef* index = index_on(collection, request.order_by->path);
  if (index == nullptr) return std::nullopt;
  const std::optional<PathValues> values = values_at_path(collection.fields, index->path);
  if (!values) return std::nullopt;
  std::optional<RangeBound> lowest = lowest_key(values->tag);
  if (!lowest) return std::nullopt;
  return IndexOrder{.index = index,
                    .range = KeyRange{.lo = std::move(lowest), .hi = std::nullopt},
                    .as = values->tag,
                    .filter = &plan.filter,
                    .unindexed_rows_may_pass = !values->always_present,
                    .budget = std::max<uint64_t>(4096, table_rows / 8)};
}

}  // namespace

bool QuerySource::visit_index_range_in_key_order(IndexKind, uint32_t, std::string_view,
                                                 const KeyRange&, bool, TieOrder,
                                                 const KeyedVisitor&) const {
  return false;
}

const Filter* primary_key_equality(const Filter& filter,
                                   const std::optional<std::string>& primary_field) {
  if (!primary_field) return nullptr;
  auto on_primary = [&](const Filter& f) {
    return f.kind() == Filter::Kind::Eq && f.path().is_top_level(*primary_field);
  };
  if (on_primary(filter)) return &filter;
  if (filter.kind() == Filter::Kind::And) {
    for (const Filter& e : filter.elements()) {
      if (on_primary(e)) return &e;
    }
  }
  return nullptr;
}

Result<void> check_query_limit(const QueryRequest& request) {
  if (request.limit && *request.limit > MAX_QUERY_LIMIT) {
    return fail(EngineError::query(
        fmt::format("query limit {} exceeds maximum {}", *request.limit, MAX_QUERY_LIMIT)));
  }
  return {};
}

void QuerySource::visit_index_lookup(IndexKind kind, uint32_t collection_id,
                                     std::string_view index_name, std::span<const uint8_t> key,
                                     const PrimaryKeyVisitor& visit) const {
  for (const Bytes& pk : index_lookup(kind, collection_id, index_name, key)) {
    if (!visit(pk)) return;
  }
}

void QuerySource::visit_index_range(IndexKind kind, uint32_t collection_id,
                                    std::string_view index_name, const KeyRange& range,
                                    const PrimaryKeyVisitor& visit) const {
  for (const Bytes& pk : index_range(kind, collection_id, index_name, range)) {
    if (!visit(pk)) return;
  }
}

Result<std::vector<RowPtr>> execute_query_stored_rows(const QuerySource& source,
                                                      const QueryRequest& request) {
  if (auto ok = check_query_limit(request); !ok) return fail(std::move(ok.error()));
  const std::optional<QueryCollection> collection = source.collection(request.collection_id);
  if (!collection) return fail(SchemaError::unknown_collection(request.collection_id));
  if (request.limit && *request.limit == 0) return std::vector<RowPtr>();

  const QueryPlan plan = plan_query(request.collection_id, collection->indexes, request);
  const RowTable& table = source.rows();
  ResultRows found(request, collection->primary_field);
  Result<void> walked;
  if (const auto* p = std::get_if<IndexLookup>(&plan)) {
    walked = take_indexed_rows(
        table, p->collection_id, p->index_name, p->residual,
        [&](const QuerySource::PrimaryKeyVisitor& visit) {
          source.visit_index_lookup(p->kind, p->collection_id, p->index_name, p->key, visit);
        },
        found);
  } else if (const auto* p = std::get_if<IndexRangeLookup>(&plan)) {
    if (const std::optional<IndexOrder> walk = range_in_index_order(*collection, *p, request)) {
      if (auto in_order =
              rows_in_index_order(source, *collection, p->collection_id, *walk, request)) {
        return std::move(*in_order);
      }
    }
    walked = take_indexed_rows(
        table, p->collection_id, p->index_name, p->residual,
        [&](const QuerySource::PrimaryKeyVisitor& visit) {
          source.visit_index_range(p->kind, p->collection_id, p->index_name, p->range, visit);
        },
        found);
  } else {
    const auto& scan = std::get<CollectionScan>(plan);
    if (const std::optional<IndexOrder> walk =
            scan_in_index_order(*collection, scan, request, table.size())) {
      if (auto in_order =
              rows_in_index_order(source, *collection, scan.collection_id, *walk, request)) {
        return std::move(*in_order);
      }
    }
    scan_collection(table, scan, *collection, found);
  }
  if (!walked) return fail(std::move(walked.error()));
  return found.take();
}

Result<std::string> explain_plan(const QuerySource& source, const QueryRequest& request) {
  if (auto ok = check_query_limit(request); !ok) return fail(std::move(ok.error()));
  const std::optional<QueryCollection> collection = source.collection(request.collection_id);
  if (!collection) return fail(SchemaError::unknown_collection(request.collection_id));
  return render_plan(plan_query(request.collection_id, collection->indexes, request));
}

}  // namespace tarnwick
