// The walks over a log's segments: the tail scan, the strict walk and the replay. Input: a mode
// byte (bit 0: repair every checksum of the log; bit 1: walk as format minor 5, which has no
// transaction frames), then log bytes placed after a new empty image, whose superblock vouches
// for its first publish marker only.
//
// The tail scan's verdict holds its invariant (a reason exactly when the safe end is below the
// store's length), and a log cut at the safe end scans clean.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "format/file_header.h"
#include "fuzz_support.h"
#include "log/commit.h"
#include "log/open.h"
#include "log/replay.h"
#include "log/tail_scan.h"
#include "segments_testing.h"
#include "store/vec_store.h"
#include "test_entry_points.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputReader in({data, size});
  const uint8_t mode = in.byte();
  const uint16_t minor = (mode & 2) ? kCurrentFormatMinor - 1 : kCurrentFormatMinor;
  Bytes image = new_image_bytes();
  image.insert(image.end(), in.rest().begin(), in.rest().end());
  if (mode & fuzz::kRepairChecksums) fuzz::repair_segments(std::span(image).subspan(kLogStart));
  VecStore store(std::move(image));
  auto current = read_current_superblock(store);
  fuzz::check(current.has_value(), "the new image's superblock reads");
  const Superblock sb = current->superblock;

  auto tail = scan_log_tail(store, kLogStart, minor, sb);
  (void)testutil::index_log_segments(store, kLogStart);
  (void)replay_full_log(store, kLogStart, minor);
  if (!tail) return 0;
  const uint64_t length = store.bytes().size();
  fuzz::check(tail->safe_end <= length, "safe end inside the store");
  fuzz::check(tail->reason.has_value() == (tail->safe_end < length),
              "a reason exactly when the tail is cut");
  if (!tail->reason) return 0;
  fuzz::check(store.truncate(tail->safe_end).has_value(), "truncate");
  auto again = scan_log_tail(store, kLogStart, minor, sb);
  fuzz::check(again && !again->reason && again->safe_end == tail->safe_end,
              "a log cut at its safe end scans clean");
  (void)replay_full_log(store, kLogStart, minor);
  return 0;
}
