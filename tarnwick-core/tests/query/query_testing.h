// A small in-memory database state for query tests: collections with index definitions, a row
// table, and indexes kept from the rows as rows are put in.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "index/state.h"
#include "query/execute.h"
#include "query/filter.h"
#include "record/row_materialize.h"

namespace tarnwick::query_testing {

// Filters on a dotted path.
inline Filter eq(std::string path, ScalarValue v) {
  return Filter::eq(FieldPath::from_dotted(path), std::move(v));
}
inline Filter lt(std::string path, ScalarValue v) {
  return Filter::lt(FieldPath::from_dotted(path), std::move(v));
}
inline Filter lte(std::string path, ScalarValue v) {
  return Filter::lte(FieldPath::from_dotted(path), std::move(v));
}
inline Filter gt(std::string path, ScalarValue v) {
  return Filter::gt(FieldPath::from_dotted(path), std::move(v));
}
inline Filter gte(std::string path, ScalarValue v) {
  return Filter::gte(FieldPath::from_dotted(path), std::move(v));
}

inline RowValue I(int64_t v) { return ScalarValue::int64(v); }
inline RowValue U(uint64_t v) { return ScalarValue::uint64(v); }
inline RowValue F(double v) { return ScalarValue::float64(v); }
inline RowValue S(std::string v) { return ScalarValue::string(std::move(v)); }
inline RowValue Obj(RowValue::Object o) { return RowValue::object(std::move(o)); }

class TestSource final : public QuerySource {
 public:
  // `fields`: the schema the rows keep to, as far as the test declares it.
  void add_collection(uint32_t id, std::optional<std::string> primary_field,
                      std::vector<IndexDef> indexes, std::vector<FieldSpec> fields = {}) {
    collections_[id] = {std::move(indexes), std::move(primary_field), std::move(fields)};
  }

  // Stores the row under its primary field's key bytes (a collection without one: its "id" field's)
  // and files it in every index whose path leads to a scalar.
  void put(uint32_t id, const Row& row) {
    const auto& [indexes, pf, fields] = collections_.at(id);
    const Bytes pk = scalar_key_bytes(*scalar_at_path(row, FieldPath{pf.value_or("id")}));
    rows_.insert(id, pk, row);
    for (const IndexDef& index : indexes) {
      auto value = scalar_at_path(row, index.path);
      if (!value) continue;
      put_entry(id, index, scalar_key_bytes(*value), pk);
    }
  }
  // Files one index entry, whatever the rows hold.
  void put_entry(uint32_t id, const IndexDef& index, const Bytes& key, const Bytes& pk) {
    entries_[{id, index.name}].emplace(key, pk);
    (void)ordered_.apply(IndexEntry{.collection_id = id,
                                    .kind = index.kind,
                                    .op = IndexOp::Insert,
                                    .index_name = index.name,
                                    .key = key,
                                    .pk_key = pk});
  }
  // Removes the row but leaves its index entries: an index that references a missing row.
  void drop_row_only(uint32_t id, const ScalarValue& pk) { rows_.erase(id, scalar_key_bytes(pk)); }

  std::optional<QueryCollection> collection(uint32_t id) const override {
    auto it = collections_.find(id);
    if (it == collections_.end()) return std::nullopt;
    return QueryCollection{.indexes = it->second.indexes,
                           .primary_field = it->second.primary_field,
                           .fields = it->second.fields};
  }
  std::vector<Bytes> index_lookup(IndexKind, uint32_t id, std::string_view name,
                                  std::span<const uint8_t> key) const override {
    std::vector<Bytes> out;
    auto it = entries_.find({id, std::string(name)});
    if (it == entries_.end()) return out;
    auto [lo, hi] = it->second.equal_range(Bytes(key.begin(), key.end()));
    for (auto e = lo; e != hi; ++e) out.push_back(e->second);
    return out;
  }
  // Keys read back as the lower bound's (else the upper bound's) type: Int64 from 8 bytes, else
  // text.
  std::vector<Bytes> index_range(IndexKind, uint32_t id, std::string_view name,
                                 const KeyRange& range) const override {
    std::vector<Bytes> out;
    auto it = entries_.find({id, std::string(name)});
    if (it == entries_.end()) return out;
    const ScalarValue& hint = range.lo ? range.lo->value : range.hi->value;
    for (const auto& [key, pk] : it->second) {
      ScalarValue v;
      if (hint.tag() == ScalarTag::Int64) {
        if (key.size() != 8) continue;
        uint64_t bits = 0;
        for (int i = 7; i >= 0; --i) bits = (bits << 8) | key[i];
        v = ScalarValue::int64(static_cast<int64_t>(bits));
      } else {
        v = ScalarValue::string(std::string(key.begin(), key.end()));
      }
      auto inside = [&](const std::optional<RangeBound>& b, std::partial_ordering want) {
        if (!b) return true;
        auto c = compare_scalars(v, b->value);
        return c == want || (b->inclusive && c == std::partial_ordering::equivalent);
      };
      if (inside(range.lo, std::partial_ordering::greater) &&
          inside(range.hi, std::partial_ordering::less)) {
        out.push_back(pk);
      }
    }
    return out;
  }
  const RowTable& rows() const override { return rows_; }
  // The ordered walks come from an index state that holds the same entries.
  bool visit_index_range_in_key_order(IndexKind kind, uint32_t id, std::string_view name,
                                      const KeyRange& range, bool descending, TieOrder ties,
                                      const KeyedVisitor& visit) const override {
    ++ordered_walks_;
    auto value = [](const std::optional<RangeBound>& b) {
      return b ? std::optional(b->value) : std::nullopt;
    };
    return ordered_.visit_range_in_key_order(
        id, name, kind == IndexKind::Unique, value(range.lo), range.lo && range.lo->inclusive,
        value(range.hi), range.hi && range.hi->inclusive, descending, visit, ties);
  }
  // How many queries asked for a walk in key order.
  [[nodiscard]] int ordered_walks() const { return ordered_walks_; }

 private:
  struct Collection {
    std::vector<IndexDef> indexes;
    std::optional<std::string> primary_field;
    std::vector<FieldSpec> fields;
  };
  std::map<uint32_t, Collection> collections_;
  std::map<std::pair<uint32_t, std::string>, std::multimap<Bytes, Bytes>> entries_;
  RowTable rows_;
  IndexState ordered_;
  mutable int ordered_walks_ = 0;
};

}  // namespace tarnwick::query_testing
