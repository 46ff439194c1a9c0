/*
 * Picks one access path for a condition and packs it with what is left to check. `plan_query` asks
 * `choose_index_access`, which branches on the condition's kind: equalities go to `eq_lookup`,
 * range comparisons to `plan_index_range`, and an And to `choose_for_and`, which gathers
 * equalities and may settle on a range. The verdict carries the predicates it consumed, and
 * `residual_filter` takes those out of the condition. Verdicts borrow pointers into the index
 * span, while the finished plan copies the index's name and kind.
 */
#include "query/planner.h"

#include <utility>

namespace tarnwick {

namespace {

std::optional<EqLookup> eq_lookup(std::span<const IndexDef> indexes, const Filter& eq) {
  for (const IndexDef& index : indexes) {
    if (index.path == eq.path())
      return EqLookup{.consumed = eq, .key = eq.value(), .index = &index};
  }
  return std::nullopt;
}

// The candidates an And has gathered from its elements so far.
struct AndCandidates {
  std::optional<EqLookup> unique;      // the last Unique equality wins
  std::optional<EqLookup> non_unique;  // the first NonUnique equality wins

  // `eq.index` must be set, as `eq_lookup` does. For `a = 1 and b = 2`, two Unique indexes leave
  // `b = 2` as the candidate, while two NonUnique ones leave `a = 1`.
  void offer(EqLookup eq) {
    if (eq.index->kind == IndexKind::Unique) {
      unique = std::move(eq);
    } else if (!non_unique) {
      non_unique = std::move(eq);
    }
  }
};

// What an And chooses once all its elements were offered: the unique equality, else its own
// range, else the non-unique equality.
IndexAccess settle_and(std::span<const IndexDef> indexes, const Filter& node, AndCandidates& c) {
  if (c.unique) return std::move(*c.unique);
  IndexAccess range = plan_index_range(indexes, node);
  if (!std::holds_alternative<std::monostate>(range)) return range;
  if (c.non_unique) return std::move(*c.non_unique);
  return std::monostate{};
}

// An And, with nested Ands walked by an explicit stack. A nested And counts for its parent only
// when its own choice is an equality: a range found inside it is dropped, as a range of a single
// element is, since the parent's own range covers its direct comparisons.
IndexAccess choose_for_and(std::span<const IndexDef> indexes, const Filter& root) {
  struct Frame {
    const Filter* node;
    size_t next;
    AndCandidates candidates;
  };
  std::vector<Frame> stack;
  stack.push_back({&root, 0, {}});
  while (true) {
    // A reference into `stack`, so a push or pop ends its use; it is taken afresh on each round.
    Frame& top = stack.back();
    const std::vector<Filter>& elements = top.node->elements();
    if (top.next == elements.size()) {
      // Settled before the pop, which destroys the frame and its candidates. An And without
      // elements ends here at once with no access.
      IndexAccess chosen = settle_and(indexes, *top.node, top.candidates);
      stack.pop_back();
      if (stack.empty()) return chosen;
      // With NonUnique indexes on `a` and `b` alone, `a = 1 and (b = 2 and c > 3)` gets `b = 2`
      // from the inner And, but `a = 1` was offered first and stays.
      if (auto* eq = std::get_if<EqLookup>(&chosen)) stack.back().candidates.offer(std::move(*eq));
      continue;
    }
    // Advanced before any push, so the parent resumes after the nested And instead of entering it
    // again.
    const Filter& element = elements[top.next++];
    if (element.kind() == Filter::Kind::Eq) {
      if (auto eq = eq_lookup(indexes, element)) top.candidates.offer(std::move(*eq));
    } else if (element.kind() == Filter::Kind::And) {
      stack.push_back({&element, 0, {}});  // `top` is not used after this
    }
    // Lt, Lte, Gt, Gte and Or elements offer no equality.
  }
}

}  // namespace

bool is_range_on_index_path(const FieldPath& index_path, const Filter& predicate) {
  return predicate.is_range_comparison() && predicate.path() == index_path;
}

std::vector<Filter> collect_range_predicates(const FieldPath& index_path,
                                             std::span<const Filter> elements) {
  // Looks at the given elements alone; comparisons inside a nested And are left out, just as
  // `plan_index_range` leaves them out of the bounds.
  std::vector<Filter> out;
  for (const Filter& e : elements) {
    if (is_range_on_index_path(index_path, e)) out.push_back(e);
  }
  return out;
}

// On one index path, `> 5`, `>= 7` and `> 7` in turn give a low bound of 5 exclusive, then 7
// inclusive, then 7 exclusive. Low and high are narrowed separately and not compared with each
// other, so `> 9 and < 3` keeps both bounds.
void tighten_range_bound(const FieldPath& index_path, std::optional<RangeBound>& lo,
                         std::optional<RangeBound>& hi, const Filter& predicate, bool& touched) {
  if (!is_range_on_index_path(index_path, predicate)) return;
  const ScalarValue& value = predicate.value();
  if (value.tag() != ScalarTag::Int64 && value.tag() != ScalarTag::String) return;
  // Set even if the bound then stays as it was: a looser comparison still counts as one on this
  // path.
  touched = true;
  const bool low = predicate.kind() == Filter::Kind::Gt || predicate.kind() == Filter::Kind::Gte;
  const bool inclusive =
      predicate.kind() == Filter::Kind::Gte || predicate.kind() == Filter::Kind::Lte;
  std::optional<RangeBound>& bound = low ? lo : hi;
  if (!bound) {
    bound = RangeBound{.value = value, .inclusive = inclusive};
    return;
  }
  const std::partial_ordering order = compare_scalars(value, bound->value);
  const bool tighter =
      low ? order == std::partial_ordering::greater : order == std::partial_ordering::less;
  if (tighter) {
    bound = RangeBound{.value = value, .inclusive = inclusive};
  } else if (order == std::partial_ordering::equivalent && !inclusive) {
    bound->inclusive = false;  // at equal values the exclusive bound wins
  }
}

IndexAccess plan_index_range(std::span<const IndexDef> indexes, const Filter& filter) {
  const bool single = filter.is_comparison();
  if (!single && filter.kind() != Filter::Kind::And) return std::monostate{};
  for (const IndexDef& index : indexes) {
    std::optional<RangeBound> lo;
    std::optional<RangeBound> hi;
    bool touched = false;
    if (single) {
      tighten_range_bound(index.path, lo, hi, filter, touched);
    } else {
      for (const Filter& e : filter.elements()) tighten_range_bound(index.path, lo, hi, e, touched);
    }
    if (!touched) continue;
    if (single)
      return RangeAccess{
          .consumed = filter, .lo = std::move(lo), .hi = std::move(hi), .index = &index};
    std::vector<Filter> consumed = collect_range_predicates(index.path, filter.elements());
    if (consumed.empty()) continue;
    // A lone comparison stays bare so that `residual_filter` can match it to an element: with
    // `age` indexed, `age > 5 and city = "x"` leaves `city = "x"`. Two comparisons become an And,
    // which equals neither of them, so `age > 5 and age < 9 and city = "x"` stays whole in the
    // residual.
    Filter c =
        consumed.size() == 1 ? std::move(consumed.front()) : Filter::and_of(std::move(consumed));
    return RangeAccess{
        .consumed = std::move(c), .lo = std::move(lo), .hi = std::move(hi), .index = &index};
  }
  return std::monostate{};
}

IndexAccess choose_index_access(std::span<const IndexDef> indexes, const Filter& filter) {
  switch (filter.kind()) {
    case Filter::Kind::Eq:
      if (auto eq = eq_lookup(indexes, filter)) return std::move(*eq);
      return std::monostate{};
    case Filter::Kind::Lt:
    case Filter::Kind::Lte:
    case Filter::Kind::Gt:
    case Filter::Kind::Gte: return plan_index_range(indexes, filter);
    case Filter::Kind::Or: return std::monostate{};
    case Filter::Kind::And: return choose_for_and(indexes, filter);
  }
  return std::monostate{};
}

namespace {

// The part of `filter` the access does not guarantee: only exact copies of `consumed` go.
std::optional<Filter> residual_filter(const Filter& filter, const Filter& consumed) {
  if (filter == consumed) return std::nullopt;
  if (filter.kind() != Filter::Kind::And) return filter;
  std::vector<Filter> kept;
  for (const Filter& e : filter.elements()) {
    // Drops every direct copy: `a = 1 and a = 1 and b = 2` served by `a = 1` leaves `b = 2`. An
    // equality taken from a nested And does not remove that And, which stays and is checked again.
    if (!(e == consumed)) kept.push_back(e);
  }
  if (kept.empty()) return std::nullopt;
  if (kept.size() == 1) return std::move(kept.front());
  return Filter::and_of(std::move(kept));
}

}  // namespace

QueryPlan plan_query(uint32_t collection_id, std::span<const IndexDef> indexes,
                     const QueryRequest& request) {
  if (!request.filter) {
    return CollectionScan{.limit = request.limit,
                          .filter = std::nullopt,
                          .order_by = request.order_by,
                          .collection_id = collection_id};
  }
  const Filter& filter = *request.filter;
  IndexAccess access = choose_index_access(indexes, filter);
  if (auto* eq = std::get_if<EqLookup>(&access)) {
    // The key is encoded here, while a range plan below keeps scalar values as its bounds.
    return IndexLookup{.limit = request.limit,
                       .residual = residual_filter(filter, eq->consumed),
                       .index_name = eq->index->name,
                       .key = scalar_key_bytes(eq->key),
                       .kind = eq->index->kind,
                       .order_by = request.order_by,
                       .collection_id = collection_id};
  }
  if (auto* range = std::get_if<RangeAccess>(&access)) {
    return IndexRangeLookup{
        .limit = request.limit,
        .residual = residual_filter(filter, range->consumed),
        .index_name = range->index->name,
        .kind = range->index->kind,
        .range = KeyRange{.lo = std::move(range->lo), .hi = std::move(range->hi)},
        .order_by = request.order_by,
        .collection_id = collection_id};
  }
  return CollectionScan{.limit = request.limit,
                        .filter = filter,
                        .order_by = request.order_by,
                        .collection_id = collection_id};
}

}  // namespace tarnwick
