#include "log/open.h"

#include <algorithm>

#include "format/superblock.h"
#include "platform/heap.h"
#include "platform/platform_file.h"
#include "util/ignore_result.h"

namespace tarnwick {
namespace {

// The new image before its publish (slot B still generation 0, nothing named), and after it.
struct NewImages {
  Bytes before_publish;
  Bytes after_publish;
};

NewImages make_new_images() {
  VecStore before;
  ignore_result(
      before.write_at(0, encode_file_header(FileHeader::new_image())));  // memory: cannot fail
  auto initial = init_superblocks(before);
  VecStore after(before.bytes());
  ignore_result(
      publish_superblock(after, kLogStart, *initial, std::nullopt));  // memory: cannot fail
  // Before the publish's superblock write, the marker segment may already be there.
  Bytes before_publish = before.bytes();
  before_publish.insert(before_publish.end(), after.bytes().begin() + kLogStart,
                        after.bytes().end());
  return NewImages{std::move(before_publish), after.bytes()};
}

const NewImages& new_images() {
  static const NewImages images = make_new_images();
  return images;
}

// An open allocates and frees in proportion to the bytes it reads (a checkpoint's lists, the log
// it replays): below this size what it frees is little, and a trim would cost more than it saves,
// handing back memory the process faults in again for its next writes. Above it the trim runs
// beside whatever the caller does next: the open does not wait for it.
constexpr uint64_t kTrimAfterOpenBytes = uint64_t{32} << 20;

template <class Opened>
void return_free_heap_after_open(const Result<Opened>& opened) {
  if (!opened) return;
  auto length = opened->store.len();
  if (length && *length >= kTrimAfterOpenBytes) return_free_heap_to_system_in_background();
}

}  // namespace

std::string_view recovery_mode_text(RecoveryMode mode) {
  return mode == RecoveryMode::Strict ? "strict" : "auto_truncate";
}

std::optional<RecoveryMode> recovery_mode_from_text(std::string_view text) {
  if (text == "strict") return RecoveryMode::Strict;
  if (text == "auto_truncate") return RecoveryMode::AutoTruncate;
  return std::nullopt;
}

Bytes new_image_bytes() { return new_images().after_publish; }

bool is_new_image_prefix(std::span<const uint8_t> image) {
  const NewImages& ref = new_images();
  const auto is_prefix_of = [&](const Bytes& whole) {
    return image.size() <= whole.size() && std::equal(image.begin(), image.end(), whole.begin());
  };
  return is_prefix_of(ref.before_publish) || is_prefix_of(ref.after_publish);
}

Result<OpenedDatabase<Pager>> open_database_file(std::string path, Pager pager, RecoveryMode mode,
                                                 EmptyStore empty) {
  const std::string dir_of = path;
  auto opened = open_detail::open_store(
      std::move(path), std::move(pager), mode,
      [&](Pager& store) -> Result<void> {
        // The image is synced; its file must also stay found after a power loss.
        if (auto r = store.sync(); !r) return r;
        return sync_parent_directory(dir_of);
      },
      empty);
  return_free_heap_after_open(opened);
  return opened;
}

Result<OpenedDatabase<VecStore>> open_vec_store_database(std::string path, Bytes bytes,
                                                         RecoveryMode mode, EmptyStore empty) {
  auto opened = open_detail::open_store(std::move(path), VecStore(std::move(bytes)), mode,
                                        [](VecStore&) -> Result<void> { return {}; }, empty);
  return_free_heap_after_open(opened);
  return opened;
}

}  // namespace tarnwick
