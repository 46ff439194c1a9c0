// The superblock decoder and the choice between the two slots. Input: a mode byte
// (bit 0: repair both slots' checksums), then slot A's 4096 bytes and slot B's (short slots are
// decoded as they are).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "format/superblock.h"
#include "fuzz_support.h"

using namespace tarnwick;

namespace {

// One slot's decode and its agreement with the encoder.
Result<Superblock> decode_slot(std::span<const uint8_t> slot) {
  auto sb = decode_superblock(slot);
  if (!sb) return sb;
  const auto encoded = encode_superblock(*sb);
  auto again = decode_superblock(encoded);
  fuzz::check(again && *again == *sb, "re-encoded superblock decodes to the same value");
  if (fuzz::get_le(slot.subspan(4), 2) == kSuperblockVersion) {
    // Version 1 keeps every field it reads; only the zero runs may differ.
    for (size_t i : {0, 1, 2, 3, 4, 5, 8, 16, 24, 28, 36, 44})
      fuzz::check(encoded[i] == slot[i], "version-1 slot re-encodes its fields");
  }
  return sb;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputReader in({data, size});
  const uint8_t mode = in.byte();
  std::vector<uint8_t> bytes(in.rest().begin(), in.rest().end());
  std::span<uint8_t> all(bytes);
  std::span<uint8_t> a = all.first(std::min<size_t>(all.size(), kSuperblockSize));
  std::span<uint8_t> b =
      all.subspan(a.size(), std::min<size_t>(all.size() - a.size(), kSuperblockSize));
  if (mode & fuzz::kRepairChecksums) {
    fuzz::repair_superblock(a);
    fuzz::repair_superblock(b);
  }
  const auto ra = decode_slot(a), rb = decode_slot(b);
  auto current = pick_superblock(ra, rb);
  if (current)
    fuzz::check((ra && *ra == *current) || (rb && *rb == *current),
                "the current slot is a decoded one");
  if (ra && rb) fuzz::check(current.has_value(), "two decoded slots always give a current one");
  return 0;
}
