#include "log/checkpoint_image.h"

namespace tarnwick {
namespace {

// Bytes of a version-0 payload before its lists: version and replay point.
constexpr uint64_t kSingleHeadSize = 2 + 8;
// The lists' fixed bytes: the two counts, the index list's length and its payload's head.
constexpr uint64_t kListsFixedSize = 4 + 4 + 4 + kIndexPayloadHeadSize;

}  // namespace

Result<void> check_checkpoint_limits(std::span<const uint64_t> counts, uint64_t encoded_length,
                                     const CheckpointLimits& limits) {
  for (uint64_t n : counts)
    if (auto r = check_entry_count(n, limits.entries_per_list); !r) return r;
  // Every list item lies inside the payload, so the payload's limit bounds each of them too.
  return check_segment_payload_length(encoded_length, limits.bytes_per_payload);
}

void CheckpointLayout::add(CheckpointList list, uint64_t size) {
  const auto l = static_cast<size_t>(list);
  ++whole_.counts[l];
  whole_.length += size;
  if (list == CheckpointList::Index) whole_.index_bytes += size;
  if (split_error_) return;
  // A new part when the one being filled has no room left for the item: the first item that does
  // not fit in an empty part ends the split.
  const uint64_t empty = kCheckpointPartHeadSize + kListsFixedSize;
  if (auto r = check_segment_payload_length(empty + size, limits_.bytes_per_payload); !r) {
    split_error_ = std::move(r.error());
    return;
  }
  if (parts_.empty() || parts_.back().length + size > limits_.bytes_per_payload ||
      parts_.back().counts[l] + 1 > limits_.entries_per_list) {
    parts_.emplace_back().length = empty;
  }
  Part& part = parts_.back();
  part.length += size;
  ++part.counts[l];
  if (list == CheckpointList::Index) part.index_bytes += size;
}

Result<void> CheckpointLayout::finish() {
  whole_.length += kSingleHeadSize + kListsFixedSize;
  const bool fits = check_checkpoint_limits(whole_.counts, whole_.length, limits_).has_value();
  single_ = form_ == Form::Single || (form_ == Form::ByLimits && fits);
  if (single_) {
    parts_.assign(1, whole_);
    return {};
  }
  if (split_error_) return fail(std::move(*split_error_));
  // Parts of no items at all: the payload of an empty list of each.
  if (parts_.empty()) parts_.emplace_back().length = kCheckpointPartHeadSize + kListsFixedSize;
  return {};
}

uint64_t CheckpointLayout::framed_length() const {
  uint64_t total = 0;
  for (const Part& p : parts_) total += kSegmentHeaderSize + p.length;
  return total;
}

}  // namespace tarnwick
