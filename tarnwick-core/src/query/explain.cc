/*
 * Builds the explain text by appending to a single string: `render_plan` picks the branch for the
 * plan's type, and the helpers add their lines in turn, so the order of the calls is the order of
 * the lines.
 */
#include "query/explain.h"

#include <fmt/format.h>

namespace tarnwick {

namespace {

std::string_view kind_text(IndexKind kind) {
  return kind == IndexKind::Unique ? "Unique" : "NonUnique";
}

void append_index_line(std::string& out, std::string_view element, const std::string& name,
                       IndexKind kind) {
  out += "  ";
  out += element;
  out += " index=";
  out += quote_name(name);
  out += " kind=";
  out += kind_text(kind);
  out += '\n';
}

// An absent filter adds nothing, not even the element name, so callers pass the optional
// unchecked.
void append_filter_line(std::string& out, std::string_view element,
                        const std::optional<Filter>& filter) {
  if (!filter) return;
  out += "  ";
  out += element;
  out += ' ';
  append_filter_text(out, *filter);
  out += '\n';
}

// `op` carries the bound's inclusiveness: an exclusive lower bound of Int64 30 gives `KeyRange lo
// > Int64(30)`.
void append_bound_line(std::string& out, std::string_view side, std::string_view op,
                       const RangeBound& bound) {
  out += "  KeyRange ";
  out += side;
  out += ' ';
  out += op;
  out += ' ';
  bound.value.fmt_debug(out);
  out += '\n';
}

void append_tail(std::string& out, const std::optional<uint64_t>& limit,
                 const std::optional<OrderBy>& order_by) {
  // Presence decides, not the value: a limit of 0 still prints `Limit 0`.
  if (limit) out += fmt::format("  Limit {}\n", *limit);
  if (order_by) {
    out += "  OrderBy ";
    append_field_path_text(out, order_by->path);
    out += order_by->direction == OrderDirection::Desc ? " Desc\n" : " Asc\n";
  }
}

}  // namespace

std::string render_plan(const QueryPlan& plan) {
  std::string out = "Plan:\n";
  // The chain has no fallback: a plan type without its own branch would print only the heading.
  if (const auto* p = std::get_if<IndexLookup>(&plan)) {
    append_index_line(out, "IndexLookup", p->index_name, p->kind);
    append_filter_line(out, "ResidualFilter", p->residual);
    append_tail(out, p->limit, p->order_by);
  } else if (const auto* p = std::get_if<IndexRangeLookup>(&plan)) {
    append_index_line(out, "IndexRangeLookup", p->index_name, p->kind);
    // Each bound is tested separately, so a range open at one end prints one KeyRange line.
    if (p->range.lo)
      append_bound_line(out, "lo", p->range.lo->inclusive ? ">=" : ">", *p->range.lo);
    if (p->range.hi)
      append_bound_line(out, "hi", p->range.hi->inclusive ? "<=" : "<", *p->range.hi);
    append_filter_line(out, "ResidualFilter", p->residual);
    append_tail(out, p->limit, p->order_by);
  } else if (const auto* p = std::get_if<CollectionScan>(&plan)) {
    out += "  CollectionScan\n";
    append_filter_line(out, "Filter", p->filter);
    append_tail(out, p->limit, p->order_by);
  }
  return out;
}

}  // namespace tarnwick
