// The open of a whole image from bytes (the in-memory store): header, superblocks, publish marker,
// checkpoint, tail scan and replay. Input: a mode byte (bit 0: repair every checksum of the image;
// bit 1: strict recovery), then the image.
//
// An image that opens is stable: the bytes the open leaves (a cut tail, a rewritten header) open
// again to the same state with nothing more cut, and a checkpoint of the state opens to it too.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "db/database.h"
#include "fuzz_support.h"
#include "log/open.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputReader in({data, size});
  const uint8_t mode = in.byte();
  Bytes image(in.rest().begin(), in.rest().end());
  if (mode & fuzz::kRepairChecksums) fuzz::repair_image(image);
  const RecoveryMode recovery = (mode & 2) ? RecoveryMode::Strict : RecoveryMode::AutoTruncate;

  auto opened = open_vec_store_database(":memory:", std::move(image), recovery);
  if (!opened) return 0;
  auto reopened =
      open_vec_store_database(":memory:", opened->store.bytes(), RecoveryMode::AutoTruncate);
  fuzz::check(reopened.has_value(), "the bytes an open leaves open again");
  fuzz::check(reopened->recovery_info.truncated_bytes == 0, "a second open cuts nothing");
  fuzz::check(fuzz::same_state(reopened->live, opened->live), "a second open gives the same state");

  auto db = MemoryDatabase::from_opened(std::move(*opened));
  if (!db.checkpoint())
    return 0;  // refused by the limits, or a state older formats cannot checkpoint
  auto after = open_vec_store_database(":memory:", db.snapshot_bytes(), RecoveryMode::Strict);
  fuzz::check(after.has_value(), "a checkpointed image opens");
  fuzz::check(fuzz::same_state_after_checkpoint(after->live, db.live()),
              "a checkpoint keeps the state");
  return 0;
}
