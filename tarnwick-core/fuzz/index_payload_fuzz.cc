// The index payload decoder. A decoded payload re-encodes (as version 2) to bytes that decode to
// the same entries; a version-2 payload re-encodes to exactly its input. The entries are then
// applied to an empty index state.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_support.h"
#include "index/payload.h"
#include "index/state.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  auto entries = decode_index_payload(input);
  if (!entries) return 0;
  fuzz::check(entries->size() <= kMaxIndexPayloadEntries, "entry count within its limit");
  const Bytes encoded = encode_index_payload(*entries);
  auto again = decode_index_payload(encoded);
  fuzz::check(again && *again == *entries, "re-encoded payload decodes to the same entries");
  if (fuzz::get_le(input, 2) == kIndexPayloadVersion)
    fuzz::check(std::ranges::equal(encoded, input), "version-2 payload re-encodes to its bytes");

  IndexState state;
  for (IndexEntry& e : *entries)
    if (!apply_index_entry(state, std::move(e))) break;
  return 0;
}
