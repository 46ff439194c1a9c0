#include "log/open.h"

#include <algorithm>

#include "format/superblock.h"
#include "platform/heap.h"
#include "store/file_install.h"
#include "util/ignore_result.h"

namespace tarnwick {
namespace {

// A new image of format `minor` built in memory, before its publish (slot B still generation 0,
// nothing named) and after it.
struct NewImage {
  Bytes before_publish;
  open_detail::EmptyImage after_publish;
};

NewImage build_new_image(uint16_t minor) {
  VecStore store;
  FileHeader header = FileHeader::new_image();
  header.minor = minor;
  ignore_result(store.write_at(0, encode_file_header(header)));  // memory: cannot fail
  auto initial = init_superblocks(store);
  Bytes before_publish = store.bytes();
  auto published = publish_superblock(store, kLogStart, *initial, std::nullopt);  // nor this
  // Before the publish's superblock write, the marker segment may already be there.
  before_publish.insert(before_publish.end(), store.bytes().begin() + kLogStart,
                        store.bytes().end());
  return NewImage{std::move(before_publish), {store.bytes(), *published}};
}

const NewImage& new_image() {
  static const NewImage image = build_new_image(kCurrentFormatMinor);
  return image;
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

const open_detail::EmptyImage& open_detail::empty_image(uint16_t minor) {
  if (minor == 3) {
    static const EmptyImage rewritten = build_new_image(3).after_publish;
    return rewritten;
  }
  return new_image().after_publish;
}

Bytes new_image_bytes() { return new_image().after_publish.bytes; }

bool is_new_image_prefix(std::span<const uint8_t> image) {
  const NewImage& ref = new_image();
  const auto is_prefix_of = [&](const Bytes& whole) {
    return image.size() <= whole.size() && std::equal(image.begin(), image.end(), whole.begin());
  };
  return is_prefix_of(ref.before_publish) || is_prefix_of(ref.after_publish.bytes);
}

Result<OpenedDatabase<Pager>> open_database_file(std::string path, Pager pager, RecoveryMode mode,
                                                 EmptyStore empty, FileOps& files) {
  const std::string opened_at = path;
  auto opened = open_detail::open_store_installing(
      std::move(path), std::move(pager), mode,
      [&](Pager& store, std::span<const uint8_t> image) {
        return install_file_image(files, opened_at, store, image);
      },
      empty);
  return_free_heap_after_open(opened);
  return opened;
}

Result<OpenedDatabase<VecStore>> open_vec_store_database(std::string path, Bytes bytes,
                                                         RecoveryMode mode, EmptyStore empty) {
  auto opened = open_detail::open_store(
      std::move(path), VecStore(std::move(bytes)), mode,
      [](VecStore&) -> Result<void> { return {}; }, empty);
  return_free_heap_after_open(opened);
  return opened;
}

}  // namespace tarnwick
