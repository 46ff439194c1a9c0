// The checkpoint's load and write over any store (log/checkpoint.h declares them): included where
// they are instantiated, by the open (log/open.h) and the checkpoint of the database object
// (db/maintenance_impl.h), and by tests that run them over stores of their own.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <concepts>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "format/crc32c.h"
#include "format/segment.h"
#include "log/checkpoint.h"
#include "log/checkpoint_image.h"
#include "log/commit.h"
#include "log/tail_scan.h"
#include "platform/heap.h"
#include "platform/platform_file.h"
#include "store/store.h"
#include "store/vec_store.h"
#include "util/ignore_result.h"
#include "util/parallel.h"

namespace tarnwick {

template <Store S>
Result<std::optional<LoadedCheckpoint>> load_checkpoint_at(S& store, uint64_t offset,
                                                           uint32_t payload_length) {
  if (offset == 0 || payload_length == 0) return std::nullopt;
  auto length = store.len();
  if (!length) return fail(std::move(length.error()));
  if (offset < kLogStart || offset >= *length) return std::nullopt;
  // The parts' segment headers are read here, one after another in log order, and each part's
  // payload is read, checksummed and read through on a worker while the walk goes on (read here
  // first where the store's reads may not run side by side). The errors are those, and in the
  // order, of reading, checking and joining one part after another: a part's own errors come
  // before those of any part after it, and the walk's error (a header that does not decode, a
  // read past the store, a later segment of another kind) after those of every part before it.
  //
  // On a store that maps (the file store) a large payload is mapped, its pages entered in one
  // call, rather than read: a read would have the system zero as much fresh memory first and then
  // copy every byte into it, and on a virtual machine the first touch of memory the process has
  // not held costs more than the whole read. The bytes of a published checkpoint are never cut
  // while a handle may read them, and the mapping goes with the load. Where the mapping is
  // refused the payload is read.
  struct Part {
    SegmentEntry entry;
    uint32_t checksum = 0;
    ReadBuffer payload{0};
    FileMapping mapped;
    std::span<const uint8_t> bytes;  // the payload's bytes, read or mapped
    Result<CheckpointPartLists> lists;
  };
  const auto check = [](Part& part) {
    const std::span<const uint8_t> bytes = part.bytes;
    if (crc32c(bytes) != part.checksum) {
      part.lists = fail(FormatError::simple(FormatError::Kind::BadSegmentPayloadChecksum));
    } else {
      part.lists = read_checkpoint_part(bytes);
    }
  };
  std::deque<Part> parts;  // their lists point into their payloads, which stay in place
  std::optional<EngineError> walk_error;
  {
    TaskQueue workers(worker_threads());
    uint64_t at = offset;
    // Part 0's count, as its head gives it before any check; the join checks it against the
    // parts read. At least 1: part 0 is read in any case, and its own errors tell the rest.
    uint32_t count = 1;
    while (parts.size() < count) {
      auto header = read_segment_header(store, at);
      if (!header) {
        walk_error = std::move(header.error());
        break;
      }
      if (header->kind != SegmentKind::Checkpoint) {
        if (parts.empty()) return std::nullopt;
        walk_error =
            checkpoint_part_kind_error(static_cast<uint32_t>(parts.size()), at, header->kind);
        break;
      }
      // The header's length is the one that counts; the superblock's is only tested for zero.
      const SegmentEntry entry{
          .offset = at, .payload_length = header->payload_length, .kind = header->kind};
      const auto payload_at = tail_detail::segment_payload_offset(entry);
      if (!payload_at) {
        walk_error = std::move(payload_at.error());
        break;
      }
      bool read_here = !ConcurrentReadStore<S>;
      if (parts.empty() && !read_here) {
        // Part 0's head says how many parts follow; a head that cannot be read leaves the whole
        // payload to be read here, where its read error is the walk's.
        std::array<uint8_t, kCheckpointPartHeadSize> head{};
        const auto got =
            std::span<uint8_t>(head).first(std::min<size_t>(head.size(), entry.payload_length));
        if (store.read_at(*payload_at, got)) {
          count = std::max<uint32_t>(1, part_count_in_head(got));
        } else {
          read_here = true;
        }
      }
      // A store that holds its bytes in memory (an image opened from bytes) is read in place:
      // the load holds no copy of the checkpoint beside the image.
      std::optional<std::span<const uint8_t>> in_place;
      if constexpr (std::same_as<S, VecStore>) {
        const auto& image = store.bytes();
        if (*payload_at <= image.size() && entry.payload_length <= image.size() - *payload_at)
          in_place = std::span<const uint8_t>(image).subspan(
              static_cast<size_t>(*payload_at), static_cast<size_t>(entry.payload_length));
      }
      if (in_place) {
        if (parts.empty()) count = std::max<uint32_t>(1, part_count_in_head(*in_place));
        Part& part = parts.emplace_back(
            Part{.entry = entry, .checksum = header->payload_checksum, .bytes = *in_place});
        workers.push([&part, &check] { check(part); });
      } else if (read_here) {
        auto payload = read_segment_payload<ReadBuffer>(store, entry);
        if (!payload) {
          walk_error = std::move(payload.error());
          break;
        }
        if (parts.empty()) count = std::max<uint32_t>(1, part_count_in_head(*payload));
        Part& part = parts.emplace_back(Part{
            .entry = entry, .checksum = header->payload_checksum, .payload = std::move(*payload)});
        part.bytes = std::span<const uint8_t>(part.payload.data(), part.payload.size());
        workers.push([&part, &check] { check(part); });
      } else if constexpr (ConcurrentReadStore<S>) {
        Part& part = parts.emplace_back(Part{.entry = entry, .checksum = header->payload_checksum});
        workers.push([&part, &check, &store, from = *payload_at] {
          const S& reader = store;
          const auto length = static_cast<size_t>(part.entry.payload_length);
          if constexpr (MappedReadStore<S>) {
            if (length >= kLargeBlockBytes) {
              if (auto mapped = reader.map_range(from, length)) {
                part.mapped = std::move(*mapped);
                part.bytes = part.mapped.bytes();
                check(part);
                return;
              }
            }
          }
          part.payload = ReadBuffer(length);
          part.bytes = std::span<const uint8_t>(part.payload.data(), part.payload.size());
          if (auto r = reader.read_at(from,
                                      std::span<uint8_t>(part.payload.data(), part.payload.size()));
              !r) {
            part.lists = fail(std::move(r.error()));
            return;
          }
          check(part);
        });
      }
      // Within the store, whose length bounds `at`; the payload is at most 64 MiB.
      at += kSegmentHeaderSize + header->payload_length;
    }
  }
  CheckpointJoin join;
  for (Part& part : parts) {
    if (!part.lists) return fail(std::move(part.lists.error()));
    if (auto r = join.add(part.entry.offset, std::move(*part.lists)); !r)
      return fail(std::move(r.error()));
  }
  if (walk_error) return fail(std::move(*walk_error));
  // The walk read as many parts as part 0 counts, and the join found each of them in sequence.
  assert(join.complete());
  const uint64_t segment_end =
      parts.back().entry.offset + kSegmentHeaderSize + parts.back().entry.payload_length;
  auto loaded = load_checkpoint_lists(std::move(join).take());
  if (!loaded) return fail(std::move(loaded.error()));
  if (loaded->replay_from_offset < segment_end)
    return fail(FormatError::with_message(
        FormatError::Kind::InvalidCheckpointPayload,
        fmt::format("replay_from_offset {} is before checkpoint segment end {}",
                    loaded->replay_from_offset, segment_end)));
  loaded->segment_end = segment_end;
  return std::optional<LoadedCheckpoint>(std::move(*loaded));
}

namespace checkpoint_detail {

// Where a checkpoint written from `at` parts in two stretches, the records' and the index
// entries': the part in which the index entries begin, its segment header's offset, its payload
// length and the offset of its index list. None when there are no index entries to write beside
// the records.
struct IndexSplit {
  size_t part = 0;
  uint64_t part_at = 0;
  uint64_t payload_length = 0;
  uint64_t index_at = 0;
};
[[nodiscard]] inline std::optional<IndexSplit> index_split(const CheckpointLayout& layout,
                                                           uint64_t at) {
  uint64_t part_at = at;
  for (size_t i = 0; i < layout.parts().size(); ++i) {
    const CheckpointLayout::Part& p = layout.parts()[i];
    if (p.counts[static_cast<size_t>(CheckpointList::Index)] != 0) {
      // The index list ends the payload: its length, its payload's head, its entries.
      const uint64_t index_list = 4 + kIndexPayloadHeadSize + p.index_bytes;
      return IndexSplit{.part = i,
                        .part_at = part_at,
                        .payload_length = p.length,
                        .index_at = part_at + kSegmentHeaderSize + p.length - index_list};
    }
    part_at += kSegmentHeaderSize + p.length;
  }
  return std::nullopt;
}

// Writes the two stretches of `split` side by side, each encoder with its own sink, and then the
// header of the part they share, its checksum joined from their two.
template <Store S>
[[nodiscard]] Result<CheckpointTail> write_split(S& store, const DatabaseState& live,
                                                 std::span<const Bytes> catalog,
                                                 const CheckpointLayout& layout,
                                                 RecordSizeLog& sizes, uint64_t at, uint64_t length,
                                                 const IndexSplit& split) {
  Result<uint32_t> records_checksum = 0u;
  Result<void> index_written;
  uint32_t index_checksum = 0;
  CheckpointTail tail;
  run_concurrently(
      [&] {
        CheckpointStoreSink<S> sink(store, split.part_at, split.payload_length, split.index_at);
        CheckpointEncoder encoder(layout, at + length, sink);
        encoder.resume_at_index(split.part);
        Result<void> r = walk_checkpoint_items(live.catalog, RowTable{}, live.indexes, {}, encoder);
        if (r) r = encoder.finish();
        Result<void> written = sink.wait();
        index_written = r ? written : r;
        index_checksum = sink.shared_checksum();
        std::tie(tail.at, tail.bytes) = std::move(sink).take_tail();
      },
      [&] {
        CheckpointStoreSink<S> sink(store, at);
        CheckpointEncoder encoder(layout, at + length, sink);
        Result<void> r =
            walk_laid_out_items(live.catalog, live.rows, IndexState{}, catalog, sizes, encoder);
        if (r) r = encoder.finish_before_index(split.part);
        if (r) {
          records_checksum = sink.leave_part();
        } else {
          ignore_result(sink.wait());  // ended before the cut back
          records_checksum = fail(std::move(r.error()));
        }
      });
  if (!records_checksum) return fail(std::move(records_checksum.error()));
  if (!index_written) return fail(std::move(index_written.error()));
  const uint64_t index_share =
      split.part_at + kSegmentHeaderSize + split.payload_length - split.index_at;
  const auto header =
      encode_segment_header(SegmentKind::Checkpoint, split.payload_length,
                            crc32c_combine(*records_checksum, index_checksum, index_share));
  if (auto r = store.write_at(split.part_at, header); !r) return fail(std::move(r.error()));
  return tail;
}

}  // namespace checkpoint_detail

template <Store S>
WriteResult<CurrentSuperblock> write_checkpoint(S& store, const DatabaseState& live,
                                                uint64_t log_start, uint16_t& minor,
                                                const CurrentSuperblock& current,
                                                const CheckpointLimits& limits) {
  auto entries = checkpoint_catalog_entries(live.catalog);
  if (!entries) return commit_detail::refused(std::move(entries.error()));
  std::vector<Bytes> catalog;
  catalog.reserve(entries->size());
  for (const CatalogEntry& e : *entries) catalog.push_back(encode_catalog_entry(e));
  CheckpointLayout layout(limits);
  RecordSizeLog sizes;
  if (auto r = lay_out_checkpoint(live.catalog, live.rows, live.indexes, catalog, layout, sizes);
      !r)
    return commit_detail::refused(std::move(r.error()));

  if (auto r = ensure_format_minor_6(store, minor); !r)
    return std::unexpected(std::move(r.error()));
  const uint64_t length = layout.framed_length();
  return append_checkpoint(
      store, log_start, current, length, static_cast<uint32_t>(layout.parts().front().length),
      [&](uint64_t at) -> Result<CheckpointTail> {
        if constexpr (ConcurrentWriteStore<S>) {
          if (const auto split = checkpoint_detail::index_split(layout, at))
            return checkpoint_detail::write_split(store, live, catalog, layout, sizes, at, length,
                                                  *split);
        }
        CheckpointStoreSink<S> sink(store, at);
        CheckpointEncoder encoder(layout, at + length, sink);
        Result<void> r =
            walk_laid_out_items(live.catalog, live.rows, live.indexes, catalog, sizes, encoder);
        if (r) r = encoder.finish();
        // Every write ended, whatever stopped the walk: a failed append is cut back after this.
        Result<void> written = sink.wait();
        if (!r) return fail(std::move(r.error()));
        if (!written) return fail(std::move(written.error()));
        auto [tail_at, tail] = std::move(sink).take_tail();
        return CheckpointTail{.at = tail_at, .bytes = std::move(tail)};
      });
}

}  // namespace tarnwick
