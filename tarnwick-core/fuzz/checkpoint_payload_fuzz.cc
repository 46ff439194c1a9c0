// The checkpoint payload decoder, of either form (one segment, version 0; one part of several,
// version 1), and the load that rebuilds a state from it. A decoded payload re-encodes to bytes
// that decode to the same parts, and to exactly its input when every catalog entry in it is of
// the version written; a loaded state checkpoints again into a payload that loads to the same
// state, and so does the same checkpoint split into parts under small limits and joined again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "catalog/codec.h"
#include "checkpoint_testing.h"
#include "fuzz_support.h"
#include "log/checkpoint.h"

using namespace tarnwick;

namespace {

bool same_parts(const CheckpointPart& a, const CheckpointPart& b) {
  return a.index == b.index && a.count == b.count &&
         a.payload.replay_from_offset == b.payload.replay_from_offset &&
         a.payload.catalog_entries == b.payload.catalog_entries &&
         a.payload.records == b.payload.records &&
         a.payload.index_entries == b.payload.index_entries;
}

// Whether every catalog entry of a payload that decoded is of the written version; its lists
// start at `p`.
bool catalog_entries_current(std::span<const uint8_t> input, size_t p) {
  const uint64_t n = fuzz::get_le(input.subspan(p), 4);
  p += 4;
  for (uint64_t i = 0; i < n; ++i) {
    const size_t length = static_cast<size_t>(fuzz::get_le(input.subspan(p), 4));
    if (fuzz::get_le(input.subspan(p + 4), 2) != kCatalogPayloadVersion) return false;
    p += 4 + length;
  }
  return true;
}

// The payload split into parts under small limits, each encoded, read and joined again, then
// loaded; none when an item is too large for a part of its own.
std::optional<Result<LoadedCheckpoint>> loaded_in_parts(const CheckpointPayload& payload) {
  auto parts = split_checkpoint(payload, {.entries_per_list = 2, .bytes_per_payload = 512});
  if (!parts) return std::nullopt;
  CheckpointJoin join;
  std::vector<Bytes> encoded;  // what the joined lists point into
  encoded.reserve(parts->size());
  for (const CheckpointPart& part : *parts) {
    encoded.push_back(encode_checkpoint_part(part));
    fuzz::check(encoded.back().size() <= 512, "a part stays within the limits it was split under");
    auto decoded = decode_checkpoint_part(encoded.back());
    fuzz::check(decoded && same_parts(*decoded, part), "a part decodes to itself");
    auto lists = read_checkpoint_part(encoded.back());
    fuzz::check(lists && join.add(0, std::move(*lists)).has_value(), "the parts of a split join");
  }
  fuzz::check(join.complete(), "the parts of a split complete the checkpoint");
  return load_checkpoint_lists(std::move(join).take());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  auto decoded = decode_checkpoint_part(input);
  if (!decoded) return 0;
  const bool single = input[0] == kCheckpointPayloadVersion && input[1] == 0;
  fuzz::check(single == decode_checkpoint_payload(input).has_value(),
              "the one-segment decoder takes version 0 alone");
  const Bytes encoded =
      single ? encode_checkpoint_payload(decoded->payload) : encode_checkpoint_part(*decoded);
  auto again = decode_checkpoint_part(encoded);
  fuzz::check(again && same_parts(*again, *decoded),
              "re-encoded checkpoint decodes to the same parts");
  if (catalog_entries_current(input, single ? 10 : 18))
    fuzz::check(std::ranges::equal(encoded, input), "checkpoint re-encodes to its bytes");

  auto read = read_checkpoint_part(input);
  fuzz::check(read.has_value(), "a part that decodes reads in place");
  auto loaded = load_checkpoint_lists(std::move(read->lists));
  if (!loaded) return 0;
  const DatabaseState& state = loaded->state;
  auto rebuilt = build_checkpoint(state.catalog, state.rows, state.indexes);
  if (!rebuilt)
    return 0;  // a state loaded from older catalog payloads may lack what a checkpoint needs
  auto reloaded = load_checkpoint(encode_checkpoint_payload(*rebuilt));
  fuzz::check(reloaded && fuzz::same_state_after_checkpoint(reloaded->state, state),
              "a loaded state checkpoints to the same state");
  if (auto from_parts = loaded_in_parts(*rebuilt)) {
    fuzz::check(*from_parts && fuzz::same_state_after_checkpoint((*from_parts)->state, state),
                "a loaded state checkpoints in parts to the same state");
  }
  return 0;
}
