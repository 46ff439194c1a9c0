// The condition of a query: a tree of comparisons on field paths combined by And and Or, its
// evaluation against a row, its structural equality and its text form.
//
// Depth. Builders can nest a filter without bound (every `or_where` wraps the query's condition in
// one more Or), so nothing here recurses along a filter: copying, destroying, comparing,
// evaluating, measuring and rendering all walk the tree with an explicit stack on the heap, and
// any tree that fits in memory is safe. Builders still refuse trees deeper than
// `kMaxFilterDepth` through `filter_depth_exceeds_limit`, so that such trees stay rare.
//
// A Filter is a plain owned value: it owns its paths, values and children, and a copy is a deep
// copy that shares nothing. Filters may be handed between threads; a Filter has no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "record/row_value.h"
#include "record/scalar.h"
#include "record/stored_row.h"
#include "schema/schema.h"

namespace tarnwick {

// Builders refuse a filter nested deeper than this (a comparison is one level, each And or Or one
// more above its deepest element).
inline constexpr size_t kMaxFilterDepth = 128;
// The text of that refusal; the Python layer raises it as ValueError.
inline constexpr std::string_view kFilterDepthMessage = "query nesting exceeds maximum depth 128";

class Filter {
 public:
  // The variant code (0 to 6) wherever a code is needed, as in the SQL front end.
  enum class Kind : uint8_t { Eq = 0, Lt = 1, Lte = 2, Gt = 3, Gte = 4, And = 5, Or = 6 };

  static Filter eq(FieldPath path, ScalarValue value) {
    return Filter(Kind::Eq, std::move(path), std::move(value));
  }
  static Filter lt(FieldPath path, ScalarValue value) {
    return Filter(Kind::Lt, std::move(path), std::move(value));
  }
  static Filter lte(FieldPath path, ScalarValue value) {
    return Filter(Kind::Lte, std::move(path), std::move(value));
  }
  static Filter gt(FieldPath path, ScalarValue value) {
    return Filter(Kind::Gt, std::move(path), std::move(value));
  }
  static Filter gte(FieldPath path, ScalarValue value) {
    return Filter(Kind::Gte, std::move(path), std::move(value));
  }
  // Precondition: `kind` is one of the five comparisons.
  static Filter comparison(Kind kind, FieldPath path, ScalarValue value) {
    return Filter(kind, std::move(path), std::move(value));
  }
  static Filter and_of(std::vector<Filter> elements) {
    return Filter(Kind::And, std::move(elements));
  }
  static Filter or_of(std::vector<Filter> elements) {
    return Filter(Kind::Or, std::move(elements));
  }

  Filter(const Filter& other);  // deep copy, iterative
  Filter(Filter&& other) noexcept = default;
  Filter& operator=(const Filter& other);
  Filter& operator=(Filter&& other) noexcept;
  ~Filter();  // iterative

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is_comparison() const { return kind_ <= Kind::Gte; }
  [[nodiscard]] bool is_range_comparison() const { return kind_ >= Kind::Lt && kind_ <= Kind::Gte; }

  // Comparisons only (empty for And and Or).
  [[nodiscard]] const FieldPath& path() const { return path_; }
  [[nodiscard]] const ScalarValue& value() const { return value_; }
  // And and Or only (empty for comparisons).
  [[nodiscard]] const std::vector<Filter>& elements() const { return elements_; }
  [[nodiscard]] std::vector<Filter>& elements() { return elements_; }

  // Structural equality: same variant and equal fields, elements in order; values compare by
  // variant and then numerically for Float64 (a NaN is unequal to itself; 0.0 equals -0.0).
  friend bool operator==(const Filter& a, const Filter& b);

 private:
  Filter(Kind kind, FieldPath path, ScalarValue value)
      : kind_(kind), path_(std::move(path)), value_(std::move(value)) {}
  Filter(Kind kind, std::vector<Filter> elements) : kind_(kind), elements_(std::move(elements)) {}
  // This node without its elements.
  [[nodiscard]] Filter shallow_copy() const { return Filter(kind_, path_, value_); }

  Kind kind_ = Kind::And;
  FieldPath path_;
  ScalarValue value_;
  std::vector<Filter> elements_;
};

// Whether `row` satisfies `filter`. A comparison needs a scalar at its path (a missing path,
// Null, a List or an Object never matches); Eq needs the same variant and an equal value (Float64
// by IEEE equality); Lt, Lte, Gt and Gte need `compare_scalars` to order the two, so another
// variant or a NaN never matches. And and Or stop at the first element that decides; an empty And
// matches, an empty Or does not.
[[nodiscard]] bool filter_matches(const Row& row, const Filter& filter);

// A filter made ready for testing many stored rows, with the meaning of `filter_matches`: the
// tree laid out flat with each comparison's path resolved to name ids and its value as a view, so
// that a test reads the row in place, looks up no name and allocates nothing (a nested tree reuses
// one stack). Borrows `filter`, which must outlive it and stay unchanged. Used by one thread at a
// time.
class FilterProgram {
 public:
  explicit FilterProgram(const Filter& filter);
  FilterProgram(const FilterProgram&) = delete;
  FilterProgram& operator=(const FilterProgram&) = delete;

  [[nodiscard]] bool matches(const StoredRow& row) const;
  [[nodiscard]] bool matches(const Row& row) const;

 private:
  // Pre-order: a node's elements follow it, each element's subtree ends at its `end`.
  struct Node {
    const Filter* filter;
    ResolvedPath path;                 // comparisons
    ScalarView value;                  // comparisons
    uint32_t end = 0;                  // index after this node's subtree
    bool reads_previous_path = false;  // in a flat tree: the path of the comparison before it
  };
  template <class Lookup>
  [[nodiscard]] bool run(const Lookup& lookup) const;

  std::vector<Node> nodes_;
  bool flat_ = false;  // a comparison, or an And/Or of comparisons only
  mutable std::vector<std::pair<uint32_t, uint32_t>> stack_;  // (node, next element)
};

// Levels of the tree: 1 for a comparison or an empty And/Or, else 1 + the deepest element.
[[nodiscard]] size_t filter_depth(const Filter& filter);
// True when the tree is deeper than `kMaxFilterDepth`; stops looking once it knows.
[[nodiscard]] bool filter_depth_exceeds_limit(const Filter& filter);

// The text form of explain plans:
//   Eq { path: FieldPath(["a", "b"]), value: Int64(1) }    (likewise Lt, Lte, Gt, Gte)
//   And([<element>, <element>])   Or([...])
void append_filter_text(std::string& out, const Filter& filter);
[[nodiscard]] std::string filter_text(const Filter& filter);
// FieldPath(["address", "city"]), segments quoted as names are.
void append_field_path_text(std::string& out, const FieldPath& path);

}  // namespace tarnwick
