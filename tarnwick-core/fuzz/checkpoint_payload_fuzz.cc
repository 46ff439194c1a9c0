// The checkpoint payload decoder and the load that rebuilds a state from it. A decoded payload
// re-encodes to bytes that decode to the same parts, and to exactly its input when every catalog
// entry in it is of the version written; a loaded state checkpoints again into a payload that
// loads to the same state.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "catalog/codec.h"
#include "fuzz_support.h"
#include "log/checkpoint.h"

using namespace tarnwick;

namespace {

bool same_parts(const CheckpointPayload& a, const CheckpointPayload& b) {
  return a.replay_from_offset == b.replay_from_offset && a.catalog_entries == b.catalog_entries &&
         a.records == b.records && a.index_entries == b.index_entries;
}

// Whether every catalog entry of a payload that decoded is of the written version.
bool catalog_entries_current(std::span<const uint8_t> input) {
  size_t p = 10;
  const uint64_t n = fuzz::get_le(input.subspan(p), 4);
  p += 4;
  for (uint64_t i = 0; i < n; ++i) {
    const size_t length = static_cast<size_t>(fuzz::get_le(input.subspan(p), 4));
    if (fuzz::get_le(input.subspan(p + 4), 2) != kCatalogPayloadVersion) return false;
    p += 4 + length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  auto decoded = decode_checkpoint_payload(input);
  if (!decoded) return 0;
  const Bytes encoded = encode_checkpoint_payload(*decoded);
  auto again = decode_checkpoint_payload(encoded);
  fuzz::check(again && same_parts(*again, *decoded), "re-encoded checkpoint decodes to the same parts");
  if (catalog_entries_current(input)) fuzz::check(std::ranges::equal(encoded, input), "checkpoint re-encodes to its bytes");

  auto loaded = load_checkpoint(input);
  if (!loaded) return 0;
  const DatabaseState& state = loaded->state;
  auto rebuilt = build_checkpoint(state.catalog, state.rows, state.indexes);
  if (!rebuilt) return 0;  // a state loaded from older catalog payloads may lack what a checkpoint needs
  auto reloaded = load_checkpoint(encode_checkpoint_payload(*rebuilt));
  fuzz::check(reloaded && fuzz::same_state_after_checkpoint(reloaded->state, state),
              "a loaded state checkpoints to the same state");
  return 0;
}
