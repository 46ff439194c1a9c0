/*
 * Runs boundary values through three length and count checks that share one signature. Each check
 * accepts its maximum itself and refuses the next value, with an error that gives both numbers.
 */
#include "format/decode_limits.h"

#include <gtest/gtest.h>

#include "format_testing.h"

namespace tarnwick {
namespace {

using testutil::format_error;

struct LimitCase {
  const char* name;
  Result<void> (*check)(uint64_t);
  uint64_t value;
  const char* message;  // nullptr: passes
};

TEST(DecodeLimits, AreInclusiveAndNameTheValueAndTheMaximum) {
  // The `UINT64_MAX` row shows that the value is compared and printed at its full unsigned width:
  // cut to 32 bits it would print as 4294967295.
  const LimitCase cases[] = {
      {"field length 0", check_field_length, 0, nullptr},
      {"field length at the maximum", check_field_length, 16777216, nullptr},
      {"field length above", check_field_length, 16777217,
       "field length 16777217 exceeds maximum 16777216"},
      {"field length u64 max", check_field_length, UINT64_MAX,
       "field length 18446744073709551615 exceeds maximum 16777216"},
      {"entry count at the maximum", check_entry_count, 1048576, nullptr},
      {"entry count above", check_entry_count, 1048577,
       "decode entry count 1048577 exceeds maximum 1048576"},
      {"payload at the maximum", check_segment_payload_length, 67108864, nullptr},
      {"payload above", check_segment_payload_length, 67108865,
       "segment payload length 67108865 exceeds maximum 67108864"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = c.check(c.value);
    if (c.message == nullptr) {
      EXPECT_TRUE(r.has_value());
    } else {
      // All three checks fail with the same kind, so only the message tells which limit was hit.
      EXPECT_EQ(format_error(r),
                FormatError::with_message(FormatError::Kind::InvalidCatalogPayload, c.message));
    }
  }
}

}  // namespace
}  // namespace tarnwick
