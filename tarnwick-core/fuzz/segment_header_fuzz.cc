// The segment header decoder. Input: a mode byte (bit 0: repair the header checksum), then the
// header bytes. A decoded header re-encodes to its 32 bytes when its zero bytes are zero.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "format/segment.h"
#include "fuzz_support.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputReader in({data, size});
  const uint8_t mode = in.byte();
  std::vector<uint8_t> bytes(in.rest().begin(), in.rest().end());
  if ((mode & fuzz::kRepairChecksums) && bytes.size() >= kSegmentHeaderSize)
    fuzz::put_u32(std::span(bytes).subspan(28), crc32c(std::span(bytes).first(28)));
  auto header = decode_segment_header(bytes);
  if (!header) return 0;
  fuzz::check(header->payload_length <= kMaxSegmentPayloadLength,
              "payload length within its limit");
  const auto encoded =
      encode_segment_header(header->kind, header->payload_length, header->payload_checksum);
  auto again = decode_segment_header(encoded);
  fuzz::check(again && *again == *header, "re-encoded header decodes to the same value");
  if (bytes[25] == 0 && bytes[26] == 0 && bytes[27] == 0)
    fuzz::check(std::equal(encoded.begin(), encoded.end(), bytes.begin()),
                "header re-encodes to its bytes");
  return 0;
}
