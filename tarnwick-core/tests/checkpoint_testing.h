// The checkpoint built and encoded in memory, for tests, the checkpoint fuzz target and the
// load benchmark: a state's checkpoint as owned lists, and those lists encoded as one payload or
// split into parts, through the same layout and encoder that the engine streams to the store
// (log/checkpoint_image.h). The engine itself never holds a checkpoint in memory.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/codec.h"
#include "error/error.h"
#include "index/payload.h"
#include "index/state.h"
#include "log/checkpoint.h"
#include "log/checkpoint_image.h"
#include "state/row_table.h"
#include "util/bytes.h"
#include "util/ignore_result.h"

namespace tarnwick {
namespace checkpoint_testing_detail {

// Rows are many; reserving for them saves the copies of a growing vector, up to this many.
inline constexpr size_t kMaxRecordReserve = 1000000;

// The lists of a payload built in memory, handed out as a state's are.
inline Result<void> walk_payload_items(const CheckpointPayload& payload, CheckpointItems& out) {
  for (const CatalogEntry& e : payload.catalog_entries)
    if (auto r = out.catalog_entry(encode_catalog_entry(e)); !r) return r;
  for (const Bytes& record : payload.records)
    if (auto r = out.record(CheckpointRecord{.size = record.size(), .bytes = record}); !r) return r;
  for (const IndexEntry& e : payload.index_entries) {
    const auto view = [](const Bytes& b) {
      return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    };
    if (auto r = out.index_entry(CheckpointIndexEntry{.collection_id = e.collection_id,
                                                      .kind = e.kind,
                                                      .op = e.op,
                                                      .index_name = e.index_name,
                                                      .key = view(e.key),
                                                      .pk = view(e.pk_key)});
        !r)
      return r;
  }
  return {};
}

// The lists as the owned lists of a payload: what `build_checkpoint` gives.
class PayloadCollector final : public CheckpointItems {
 public:
  explicit PayloadCollector(CheckpointPayload& out) : out_(out) {}
  Result<void> catalog_entry(std::span<const uint8_t>) override { return {}; }
  Result<void> record(const CheckpointRecord& r) override {
    Bytes& record = out_.records.emplace_back(r.size);
    r.write(record.data());
    return {};
  }
  Result<void> index_entry(const CheckpointIndexEntry& e) override {
    out_.index_entries.push_back(IndexEntry{.collection_id = e.collection_id,
                                            .kind = e.kind,
                                            .op = e.op,
                                            .index_name = std::string(e.index_name),
                                            .key = Bytes(e.key.begin(), e.key.end()),
                                            .pk_key = Bytes(e.pk.begin(), e.pk.end())});
    return {};
  }

 private:
  CheckpointPayload& out_;
};

// The payloads of the lists of `payload` laid out in `form` under `limits`.
inline Result<std::vector<Bytes>> encode_payloads(const CheckpointPayload& payload,
                                                  CheckpointLayout::Form form,
                                                  const CheckpointLimits& limits,
                                                  uint32_t first_index = 0,
                                                  std::optional<uint32_t> count = std::nullopt) {
  CheckpointLayout layout(limits, form);
  if (auto r = walk_payload_items(payload, layout); !r) return fail(std::move(r.error()));
  if (auto r = layout.finish(); !r) return fail(std::move(r.error()));
  CheckpointMemorySink sink;
  CheckpointEncoder encoder(layout, payload.replay_from_offset, sink, first_index, count);
  if (auto r = walk_payload_items(payload, encoder); !r) return fail(std::move(r.error()));
  if (auto r = encoder.finish(); !r) return fail(std::move(r.error()));
  return std::move(sink).take();
}

// Limits no list reaches: a payload of any size in one piece.
inline constexpr CheckpointLimits kUnlimited{.entries_per_list = UINT64_MAX,
                                             .bytes_per_payload = UINT64_MAX};

}  // namespace checkpoint_testing_detail

// The checkpoint of a state as owned lists: the catalog entries of `checkpoint_catalog_entries`,
// the records and index entries of `walk_checkpoint_items` (log/checkpoint.h), with their
// errors. `replay_from_offset` is left 0.
[[nodiscard]] inline Result<CheckpointPayload> build_checkpoint(const Catalog& catalog,
                                                                const RowTable& rows,
                                                                const IndexState& indexes) {
  CheckpointPayload out;
  auto entries = checkpoint_catalog_entries(catalog);
  if (!entries) return fail(std::move(entries.error()));
  out.catalog_entries = std::move(*entries);
  out.records.reserve(std::min(rows.size(), checkpoint_testing_detail::kMaxRecordReserve));
  out.index_entries.reserve(indexes.unique_size() + indexes.non_unique_size());
  checkpoint_testing_detail::PayloadCollector collector(out);
  if (auto r = walk_checkpoint_items(catalog, rows, indexes, {}, collector); !r)
    return fail(std::move(r.error()));
  return out;
}

// The version-0 payload of a checkpoint in one segment.
[[nodiscard]] inline Bytes encode_checkpoint_payload(const CheckpointPayload& payload) {
  auto payloads = checkpoint_testing_detail::encode_payloads(
      payload, CheckpointLayout::Form::Single, checkpoint_testing_detail::kUnlimited);
  // Nothing refuses a payload in one piece without limits.
  assert(payloads && payloads->size() == 1);
  return std::move(payloads->front());
}

// Its length, without encoding the records and index entries.
[[nodiscard]] inline uint64_t checkpoint_payload_length(const CheckpointPayload& payload) {
  CheckpointLayout layout(checkpoint_testing_detail::kUnlimited, CheckpointLayout::Form::Single);
  // Neither refuses a payload in one piece without limits.
  ignore_result(checkpoint_testing_detail::walk_payload_items(payload, layout));
  ignore_result(layout.finish());
  return layout.parts().front().length;
}

// The version-1 payload of one part.
[[nodiscard]] inline Bytes encode_checkpoint_part(const CheckpointPart& part) {
  auto payloads = checkpoint_testing_detail::encode_payloads(
      part.payload, CheckpointLayout::Form::Parts, checkpoint_testing_detail::kUnlimited,
      part.index, part.count);
  assert(payloads && payloads->size() == 1);
  return std::move(payloads->front());
}

// Refuses a checkpoint that does not fit in one segment: a list over `limits.entries_per_list`
// entries ("decode entry count {} exceeds maximum {}") or an encoded payload over
// `limits.bytes_per_payload` ("segment payload length {} exceeds maximum {}"), both
// InvalidCatalogPayload. `encoded_length` is the payload's length.
[[nodiscard]] inline Result<void> check_checkpoint_limits(const CheckpointPayload& payload,
                                                          uint64_t encoded_length,
                                                          const CheckpointLimits& limits = {}) {
  const uint64_t counts[] = {payload.catalog_entries.size(), payload.records.size(),
                             payload.index_entries.size()};
  return check_checkpoint_limits(counts, encoded_length, limits);
}

// The parts of a checkpoint too large for one segment: its lists, moved in order into parts that
// each encode within `limits` (log/checkpoint.h). Refuses, with the message of the limit it
// breaks, a list item that does not fit in a part of its own.
[[nodiscard]] inline Result<std::vector<CheckpointPart>> split_checkpoint(
    CheckpointPayload payload, const CheckpointLimits& limits = {}) {
  CheckpointLayout layout(limits, CheckpointLayout::Form::Parts);
  ignore_result(
      checkpoint_testing_detail::walk_payload_items(payload, layout));  // a layout takes every item
  if (auto r = layout.finish(); !r) return fail(std::move(r.error()));
  std::vector<CheckpointPart> parts;
  if (payload.catalog_entries.empty() && payload.records.empty() && payload.index_entries.empty())
    return parts;
  // The lists moved in order into the parts, as many items of each as the layout put there.
  size_t next[kCheckpointLists] = {};
  for (const CheckpointLayout::Part& p : layout.parts()) {
    CheckpointPart& part = parts.emplace_back();
    part.index = static_cast<uint32_t>(parts.size() - 1);
    part.count = static_cast<uint32_t>(layout.parts().size());
    part.payload.replay_from_offset = payload.replay_from_offset;
    const auto take = [&](auto& from, auto& to, size_t list) {
      const auto first = from.begin() + static_cast<ptrdiff_t>(next[list]);
      to.assign(std::make_move_iterator(first),
                std::make_move_iterator(first + static_cast<ptrdiff_t>(p.counts[list])));
      next[list] += p.counts[list];
    };
    take(payload.catalog_entries, part.payload.catalog_entries, 0);
    take(payload.records, part.payload.records, 1);
    take(payload.index_entries, part.payload.index_entries, 2);
  }
  return parts;
}

}  // namespace tarnwick
