// The compacted image of a database state: a new database file that holds the state and nothing
// else: no checkpoint, no deleted rows, no replaced versions of rows.
//
// Layout: the image of a new database (header of minor 6, slot A generation 1, slot B generation
// 2 naming the publish marker at 8224), then, for each collection by ascending id:
//   - CreateCollection (version 1) and CreateSchemaVersion 2 .. current, each version with its
//     own fields and all with the current indexes, each its own transaction, so that every
//     collection keeps its id, its version numbers and every version's layout;
//   - right after each version's entry, the rows stored as that version wrote them (the newest
//     version whose layout a row fills, log/stored_rows.h), each as an index segment (when the row
//     has index entries) and a record segment (op Insert), framed in transactions of a bounded
//     size: written while their version is the current one, as the writes that stored them were,
//     so that replay gives back every row as stored;
//   - every transaction framed as a commit frames it: TxnBegin, its segments, TxnCommit and a
//     publish marker; slot A, generation 3, names the last marker, the one superblock write.
// A state without collections gives exactly the image of a new database. Transaction ids count
// from 1. Every row is validated against the version it is written under and its index entries
// are derived anew from the current indexes, as a row write does; the first failure ends the
// build (see below).
//
// The image is streamed to its store through a bounded buffer: memory does not grow with the
// number of rows, and the superblock is written once at the end. The caller syncs the store.
//
// Failures, before anything reaches a file the caller cares about (the output is a new temporary
// file or a memory store): NoPrimaryKey for a collection without a primary field, the catalog
// entry checks of a registration (limits, then the catalog's own checks), the row write checks of
// `prepare_row_write` (UnknownCollection, validation, ...) for a row that fills no version's
// layout or does not validate under its own, UniqueIndexViolation when two rows give one key of a
// unique index, a segment over 64 MiB, and the store's write errors.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "catalog/catalog.h"
#include "error/error.h"
#include "log/commit.h"
#include "platform/platform_file.h"
#include "state/state.h"
#include "store/store.h"
#include "store/vec_store.h"

namespace tarnwick {

// Copies of every collection definition of `catalog`, by ascending id.
[[nodiscard]] std::vector<CollectionDef> sorted_collections(const Catalog& catalog);

// Rows are framed in transactions of about this many payload bytes; replay holds one
// transaction's payloads at a time.
inline constexpr uint64_t kCompactionTransactionBytes = uint64_t{1} << 20;

// A store over a borrowed, open file, for writing a new image straight into it: a page cache
// would only be filled and dropped again. The file must outlive it.
class FileWriteStore {
 public:
  explicit FileWriteStore(PlatformFile& file) : file_(file) {}
  [[nodiscard]] Result<void> read_at(uint64_t offset, std::span<uint8_t> buf) const {
    return file_.read_exact_at(offset, buf);
  }
  [[nodiscard]] Result<void> write_at(uint64_t offset, std::span<const uint8_t> bytes) {
    return file_.write_all_at(offset, bytes);
  }
  [[nodiscard]] Result<uint64_t> len() const { return file_.length(); }
  [[nodiscard]] Result<void> sync() { return file_.sync_data(); }
  [[nodiscard]] Result<void> truncate(uint64_t new_length) { return file_.set_length(new_length); }

 private:
  PlatformFile& file_;
};

static_assert(Store<FileWriteStore>);

struct CompactedImage {
  uint64_t length = 0;
  CurrentSuperblock superblock;  // the superblock in force in the image
};

// Writes the compacted image of `state` at offset 0 of `out`, which must be empty. With
// `reopened` given, also builds there the state that opening the image would give (the catalog
// rebuilt from the image's entries, the rows as their records store them, the index entries the
// rows derive), without reading the image back: stored rows that the image keeps unchanged are
// shared with `state`, so the extra memory is that of the index entries and of changed rows.
// Instantiated for `FileWriteStore` and `VecStore`.
template <class S>
[[nodiscard]] Result<CompactedImage> write_compacted_image(const DatabaseState& state, S& out,
                                                           DatabaseState* reopened = nullptr);

extern template Result<CompactedImage> write_compacted_image<FileWriteStore>(const DatabaseState&,
                                                                             FileWriteStore&,
                                                                             DatabaseState*);
extern template Result<CompactedImage> write_compacted_image<VecStore>(const DatabaseState&,
                                                                       VecStore&, DatabaseState*);

}  // namespace tarnwick
