// The transaction and publish marker decoders. Input: a mode byte (bit 0: repair the transaction
// marker's checksum), then the payload, decoded as both markers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "format/markers.h"
#include "fuzz_support.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputReader in({data, size});
  const uint8_t mode = in.byte();
  // A mutable copy, since the repair writes the checksum in place and the fuzzer's input is const.
  // The repair changes nothing unless the payload has exactly the marker's size.
  std::vector<uint8_t> bytes(in.rest().begin(), in.rest().end());
  if (mode & fuzz::kRepairChecksums) fuzz::repair_txn_marker(bytes);

  if (auto id = decode_txn_marker(bytes)) {
    const auto encoded = encode_txn_marker(*id);
    auto again = decode_txn_marker(encoded);
    fuzz::check(again && *again == *id, "re-encoded txn marker decodes to the same id");
    // These bytes are not part of the decoded id, so a marker may decode with them non-zero and
    // could not be rebuilt from the id alone. Byte equality is therefore required only when they
    // are all zero.
    const bool zeros =
        std::all_of(bytes.begin() + 10, bytes.begin() + 18, [](uint8_t b) { return b == 0; }) &&
        bytes[22] == 0 && bytes[23] == 0;
    if (zeros)
      fuzz::check(std::equal(encoded.begin(), encoded.end(), bytes.begin()),
                  "txn marker re-encodes to its bytes");
  }
  // Tried whether or not the first decoder accepted the bytes, and on the repaired copy when
  // repair was asked for.
  if (auto marker = decode_publish_marker(bytes)) {
    const auto encoded =
        encode_publish_marker(marker->marker_offset, marker->marker_segment_length);
    fuzz::check(std::equal(encoded.begin(), encoded.end(), bytes.begin()),
                "publish marker re-encodes to its bytes");
  }
  return 0;
}
