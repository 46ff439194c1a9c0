#include <compare>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "index/key_bytes.h"

namespace tarnwick {
namespace {

// Keys around the edges of the layout: each eight bytes (the words an inline key is compared by;
// the first decides alone for a key within it) and the inline capacity; with zero bytes, which the
// zeroed tail of an inline key must not be taken for, and high bytes, which a signed compare would
// misorder.
std::vector<std::string> edge_keys() {
  std::vector<std::string> keys = {"",
                                   std::string(1, '\0'),
                                   std::string(2, '\0'),
                                   "a",
                                   std::string("a\0", 2),
                                   std::string("a\0b", 3),
                                   "ab",
                                   "\xff",
                                   "\x7f\xff",
                                   "abcdefgh",
                                   std::string("abcdefgh\0", 9),
                                   "abcdefghi",
                                   "abcdefgg\xff",
                                   "abcdefgi"};
  for (size_t n : {size_t{16}, size_t{17}, size_t{24}, size_t{25}, KeyBytes::kInlineCapacity - 1,
                   KeyBytes::kInlineCapacity, KeyBytes::kInlineCapacity + 1, size_t{64}}) {
    keys.push_back(std::string(n, 'k'));
    keys.push_back(std::string(n - 1, 'k') + '\0');
    keys.push_back(std::string(n - 1, 'k') + '\xff');
  }
  return keys;
}

TEST(KeyBytesTest, OrdersAndComparesAsTheirBytesDo) {
  const std::vector<std::string> keys = edge_keys();
  for (const std::string& a : keys) {
    for (const std::string& b : keys) {
      const KeyBytes x(a), y(b);
      EXPECT_EQ(x <=> y, a.compare(b) <=> 0) << "'" << a << "' vs '" << b << "'";
      EXPECT_EQ(x == y, a == b) << "'" << a << "' vs '" << b << "'";
    }
  }
}

TEST(KeyBytesTest, CopiesAndMovesKeepTheBytesAndLeaveTheSourceEmpty) {
  for (const std::string& text : edge_keys()) {
    KeyBytes original(text);
    KeyBytes copy = original;
    EXPECT_EQ(copy.view(), text);
    EXPECT_EQ(original.view(), text);
    KeyBytes moved = std::move(original);
    EXPECT_EQ(moved.view(), text);
    EXPECT_TRUE(original.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_EQ(original <=> KeyBytes(), std::strong_ordering::equal);
    // Assignment over keys of either kind, and to itself.
    KeyBytes target(std::string(40, 'x'));
    target = copy;
    EXPECT_EQ(target.view(), text);
    target = KeyBytes("s");
    EXPECT_EQ(target.view(), "s");
    target = std::move(moved);
    EXPECT_EQ(target.view(), text);
    const KeyBytes& same = target;
    target = same;
    EXPECT_EQ(target.view(), text);
  }
}

}  // namespace
}  // namespace tarnwick
