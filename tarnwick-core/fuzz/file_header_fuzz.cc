// The file header decoder. A header that decodes re-encodes to the same first 20 bytes (the rest
// is written as zeros) and decodes again to the same value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "format/file_header.h"
#include "fuzz_support.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  auto header = decode_file_header(input);
  if (!header) return 0;
  const auto encoded = encode_file_header(*header);
  fuzz::check(std::equal(encoded.begin(), encoded.begin() + 20, input.begin()),
              "header re-encodes to its bytes");
  fuzz::check(std::all_of(encoded.begin() + 20, encoded.end(), [](uint8_t b) { return b == 0; }),
              "zeros at 20..32");
  auto again = decode_file_header(encoded);
  fuzz::check(again && *again == *header, "re-encoded header decodes to the same value");
  return 0;
}
