// The generated code point tables behind util/unicode.h. The data lives in unicode_tables.cc,
// which scripts/gen_unicode_tables.py writes; callers use the predicates in unicode.h instead.
//
// Each table is sorted ascending, its ranges inclusive, disjoint and non-adjacent, so a binary
// search finds the only range that can hold a code point. The tables are static constant data.
#pragma once

#include <span>

namespace tarnwick::unicode_tables {

struct CodePointRange {
  char32_t first;
  char32_t last;  // inclusive
};

[[nodiscard]] std::span<const CodePointRange> printable();
[[nodiscard]] std::span<const CodePointRange> grapheme_extend();

}  // namespace tarnwick::unicode_tables
