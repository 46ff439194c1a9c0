// Putting a new image under a database path in place of what its file holds, so that a power loss
// at any moment leaves the path naming the file as it was or the whole new image: never a mix of
// the two, never a piece of the image.
//
// Why not in place: a new image (a header, two superblock slots, a publish marker) spans sectors
// that a disk may write in any order, or not at all, until they are synced. Written into the file
// itself, a power cut could keep the marker's sector and lose the slots', or the slots and not the
// header, and leave a file that every open refuses although nothing on it was ever acknowledged.
// So the image goes to a new file that nobody can see, and only a synced, whole file ever takes
// the path:
//   1. a file without a name (O_TMPFILE) in the directory of the file the path leads to (through
//      symbolic links), with that file's permission bits, locked exclusively as a writer locks its
//      database file: it is this writer's before anyone can reach it;
//   2. the image is written to it and synced;
//   3. it is named as the temporary sibling ("{n}.create.{pid}.{ns}.tmp", platform/file_swap.h),
//      renamed over the path, and the directory is synced;
//   4. the store moves over to the new file, keeping its locks; the old file closes.
// The path therefore shows, after a crash, whatever it showed before (no file, an empty file, or
// the piece of an image that an older creation left, each of which a writable open takes as a new
// database, log/open.h) or the whole image. No backup of the old file is kept: nothing it holds was
// ever acknowledged.
//
// Where the file system has no unnamed files, the temporary file has its sibling name from the
// start (`FileOps::create_temporary`): a crash before step 3 may then leave it, whole or in part,
// beside the database, a stray file that no open reads. The path is never touched before the
// rename either way.
//
// Locks: the store must be a writable storage open's (store/file_storage.h), whose lock-file use
// keeps every other writer and every reader of the path away while the file under it changes; the
// new file is locked before it has a name, so the database file's own lock has no gap either. A
// store without it (a read-only open) is refused with the access error, and nothing is created.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "error/error.h"
#include "platform/file_swap.h"
#include "store/pager.h"

namespace tarnwick {

// Replaces the content of the file under `store`, opened at `path`, by `image`, by the steps
// above. A failure before the rename removes the temporary file and leaves the path and the store
// as they were; a failure of the directory sync is returned with the new file in place under the
// path and under the store.
[[nodiscard]] Result<void> install_file_image(FileOps& files, const std::string& path, Pager& store,
                                              std::span<const uint8_t> image);

}  // namespace tarnwick
