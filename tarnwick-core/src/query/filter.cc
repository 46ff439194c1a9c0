#include "query/filter.h"

#include <algorithm>
#include <utility>

#include "error/error.h"
#include "record/row_materialize.h"

namespace tarnwick {

namespace {

// Filter equality of values: by variant, then by value, Float64 numerically.
bool same_filter_value(ScalarView a, ScalarView b) {
  if (a.tag() != b.tag()) return false;
  switch (a.tag()) {
    case ScalarTag::Float64: return a.as_float64() == b.as_float64();
    case ScalarTag::String:
    case ScalarTag::Bytes:
    case ScalarTag::Uuid: return std::ranges::equal(a.as_bytes(), b.as_bytes());
    default: return a.as_uint64() == b.as_uint64();
  }
}

bool same_filter_value(const ScalarValue& a, const ScalarValue& b) {
  return same_filter_value(ScalarView::of(a), ScalarView::of(b));
}

bool comparison_holds(Filter::Kind kind, std::optional<ScalarView> value, ScalarView operand) {
  if (!value) return false;
  if (kind == Filter::Kind::Eq) return same_filter_value(*value, operand);
  const std::partial_ordering order = compare_scalars(*value, operand);
  switch (kind) {
    case Filter::Kind::Lt: return order == std::partial_ordering::less;
    case Filter::Kind::Lte:
      return order == std::partial_ordering::less || order == std::partial_ordering::equivalent;
    case Filter::Kind::Gt: return order == std::partial_ordering::greater;
    case Filter::Kind::Gte:
      return order == std::partial_ordering::greater || order == std::partial_ordering::equivalent;
    default: return false;
  }
}

std::string_view kind_name(Filter::Kind k) {
  switch (k) {
    case Filter::Kind::Eq: return "Eq";
    case Filter::Kind::Lt: return "Lt";
    case Filter::Kind::Lte: return "Lte";
    case Filter::Kind::Gt: return "Gt";
    case Filter::Kind::Gte: return "Gte";
    case Filter::Kind::And: return "And";
    case Filter::Kind::Or: return "Or";
  }
  return "And";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Copying and destruction without recursion

Filter::Filter(const Filter& other) : kind_(other.kind_), path_(other.path_), value_(other.value_) {
  if (other.elements_.empty()) return;
  // Each pair is a node already copied without its elements and the node it copies. A node's
  // element vector is filled completely before any pointer into it is taken, so those pointers
  // stay valid. Should an allocation fail, the members built so far are destroyed as usual.
  std::vector<std::pair<Filter*, const Filter*>> pending{{this, &other}};
  while (!pending.empty()) {
    auto [dst, src] = pending.back();
    pending.pop_back();
    dst->elements_.reserve(src->elements_.size());
    for (const Filter& e : src->elements_) dst->elements_.push_back(e.shallow_copy());
    for (size_t i = 0; i < src->elements_.size(); ++i) {
      if (!src->elements_[i].elements_.empty())
        pending.emplace_back(&dst->elements_[i], &src->elements_[i]);
    }
  }
}

Filter& Filter::operator=(const Filter& other) {
  if (this != &other) {
    Filter copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Filter& Filter::operator=(Filter&& other) noexcept {
  // Through a temporary, so that assigning one of this node's own descendants works: the
  // descendant is moved out before the old tree is released.
  Filter taken(std::move(other));
  std::swap(kind_, taken.kind_);
  std::swap(path_, taken.path_);
  std::swap(value_, taken.value_);
  std::swap(elements_, taken.elements_);
  return *this;
}

Filter::~Filter() {
  if (elements_.empty()) return;
  // Detach every descendant into one flat list before it is destroyed, so that each destructor
  // that runs sees a node without elements.
  std::vector<Filter> pending;
  pending.swap(elements_);
  while (!pending.empty()) {
    Filter node = std::move(pending.back());
    pending.pop_back();
    for (Filter& e : node.elements_) pending.push_back(std::move(e));
    node.elements_.clear();
  }
}

bool operator==(const Filter& a, const Filter& b) {
  std::vector<std::pair<const Filter*, const Filter*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->kind_ != y->kind_) return false;
    if (x->is_comparison()) {
      if (x->path_ != y->path_ || !same_filter_value(x->value_, y->value_)) return false;
      continue;
    }
    if (x->elements_.size() != y->elements_.size()) return false;
    for (size_t i = x->elements_.size(); i-- > 0;)
      pending.emplace_back(&x->elements_[i], &y->elements_[i]);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Evaluation

bool filter_matches(const Row& row, const Filter& filter) {
  return FilterProgram(filter).matches(row);
}

FilterProgram::FilterProgram(const Filter& filter) {
  // Laid out without recursion: each pending node is appended when reached, and its `end` is set
  // once every node of its subtree is in place.
  std::vector<std::pair<const Filter*, bool>> pending{{&filter, false}};  // (node, closing)
  std::vector<uint32_t> open;
  while (!pending.empty()) {
    auto [f, closing] = pending.back();
    pending.pop_back();
    if (closing) {
      nodes_[open.back()].end = static_cast<uint32_t>(nodes_.size());
      open.pop_back();
      continue;
    }
    Node node{.filter = f, .path = {}, .value = {}, .end = 0};
    if (f->is_comparison()) {
      node.path = ResolvedPath(f->path());
      node.value = ScalarView::of(f->value());
      node.end = static_cast<uint32_t>(nodes_.size() + 1);
      nodes_.push_back(std::move(node));
      continue;
    }
    open.push_back(static_cast<uint32_t>(nodes_.size()));
    nodes_.push_back(std::move(node));
    pending.emplace_back(f, true);
    for (size_t i = f->elements().size(); i-- > 0;) pending.emplace_back(&f->elements()[i], false);
  }
  flat_ = filter.is_comparison() ||
          std::ranges::all_of(filter.elements(), [](const Filter& e) { return e.is_comparison(); });
  if (flat_) {
    for (size_t i = 2; i < nodes_.size(); ++i) {
      nodes_[i].reads_previous_path = nodes_[i].filter->path() == nodes_[i - 1].filter->path();
    }
  }
}

bool FilterProgram::matches(const StoredRow& row) const {
  return run([&](const Node& n) -> std::optional<ScalarView> {
    const std::optional<ValueView> found = row.find(n.path);
    return found ? found->as_scalar() : std::nullopt;
  });
}

bool FilterProgram::matches(const Row& row) const {
  return run([&](const Node& n) -> std::optional<ScalarView> {
    const RowValue* found = find_value_at_path(row, n.filter->path().segments);
    const ScalarValue* value = found ? found->as_scalar() : nullptr;
    if (value == nullptr) return std::nullopt;
    return ScalarView::of(*value);
  });
}

template <class Lookup>
bool FilterProgram::run(const Lookup& lookup) const {
  const auto holds = [&](const Node& n) {
    return comparison_holds(n.filter->kind(), lookup(n), n.value);
  };
  const Node& top = nodes_.front();
  if (top.filter->is_comparison()) return holds(top);
  const bool top_is_and = top.filter->kind() == Filter::Kind::And;
  if (flat_) {
    // A flat And or Or of comparisons, the common case, needs no stack: a false element decides
    // an And, a true one an Or. A bound pair on one field (`a >= x and a < y`) reads it once.
    std::optional<ScalarView> value;
    for (uint32_t i = 1; i < top.end; ++i) {
      const Node& n = nodes_[i];
      if (!n.reads_previous_path) value = lookup(n);
      if (comparison_holds(n.filter->kind(), value, n.value) != top_is_and) return !top_is_and;
    }
    return top_is_and;
  }

  // Each frame is an And or Or with the index of its next element. `result` holds the outcome of
  // the element that finished last, and `settled` says whether there is one to fold in.
  stack_.clear();
  stack_.emplace_back(0, 1);
  bool result = false;
  bool settled = false;
  while (!stack_.empty()) {
    auto& [at, next] = stack_.back();
    const Node& node = nodes_[at];
    const bool is_and = node.filter->kind() == Filter::Kind::And;
    if (settled) {
      // A false element decides an And, a true one an Or: the node ends with that outcome.
      if (result != is_and) {
        stack_.pop_back();
        continue;
      }
      settled = false;
    }
    if (next == node.end) {
      result = is_and;  // every element passed an And; none passed an Or
      settled = true;
      stack_.pop_back();
      continue;
    }
    const uint32_t element = next;
    next = nodes_[element].end;
    if (nodes_[element].filter->is_comparison()) {
      result = holds(nodes_[element]);
      settled = true;
    } else {
      stack_.emplace_back(element, element + 1);  // `at` and `next` are not used after this
    }
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Depth

namespace {

// The depth, or as soon as it is known to exceed `stop_above`, some value above it.
size_t measure_depth(const Filter& filter, size_t stop_above) {
  size_t deepest = 0;
  std::vector<std::pair<const Filter*, size_t>> pending{{&filter, 1}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > deepest) deepest = depth;
    if (deepest > stop_above) return deepest;
    for (const Filter& e : node->elements()) {
      if (!e.is_comparison()) {
        pending.emplace_back(&e, depth + 1);
      } else if (depth + 1 > deepest) {
        deepest = depth + 1;
      }
    }
  }
  return deepest;
}

}  // namespace

size_t filter_depth(const Filter& filter) { return measure_depth(filter, SIZE_MAX); }

bool filter_depth_exceeds_limit(const Filter& filter) {
  return measure_depth(filter, kMaxFilterDepth) > kMaxFilterDepth;
}

// ---------------------------------------------------------------------------------------------
// Text

void append_field_path_text(std::string& out, const FieldPath& path) {
  out += "FieldPath([";
  for (size_t i = 0; i < path.segments.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote_name(path.segments[i]);
  }
  out += "])";
}

void append_filter_text(std::string& out, const Filter& filter) {
  struct Frame {
    const Filter* node;
    size_t next;
  };
  std::vector<Frame> stack;
  auto open = [&](const Filter& f) {
    out += kind_name(f.kind());
    if (f.is_comparison()) {
      out += " { path: ";
      append_field_path_text(out, f.path());
      out += ", value: ";
      f.value().fmt_debug(out);
      out += " }";
    } else {
      out += "([";
      stack.push_back({&f, 0});
    }
  };
  open(filter);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.node->elements().size()) {
      out += "])";
      stack.pop_back();
      continue;
    }
    if (top.next > 0) out += ", ";
    const Filter& element = top.node->elements()[top.next++];
    open(element);  // may grow the stack: `top` is not used after this
  }
}

std::string filter_text(const Filter& filter) {
  std::string out;
  append_filter_text(out, filter);
  return out;
}

}  // namespace tarnwick
