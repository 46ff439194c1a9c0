// The segments of a log as the strict walk lists them, for tests that check what was written.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error/error.h"
#include "log/tail_scan.h"

namespace tarnwick::testutil {

// Every segment from `from` to the end of the store, failing as the strict walk fails.
template <Store S>
Result<std::vector<SegmentEntry>> index_log_segments(S& store, uint64_t from) {
  std::vector<SegmentEntry> out;
  auto walked = walk_log_strict(
      store, from, [](SegmentKind) { return false; },
      [&](const SegmentEntry& e, std::span<const uint8_t>) { out.push_back(e); });
  if (!walked) return fail(std::move(walked.error()));
  return out;
}

}  // namespace tarnwick::testutil
