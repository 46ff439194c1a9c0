#include "store/file_install.h"

#include <cerrno>
#include <utility>

namespace tarnwick {

Result<void> install_file_image(FileOps& files, const std::string& path, Pager& store,
                                std::span<const uint8_t> image) {
  // A read-only store could not have written the image in place either.
  if (!store.holds_lock_file_guard()) return fail(EngineError::from_errno(EACCES));
  // A symbolic link goes on naming the database: the file it leads to is the one replaced.
  auto resolved = final_path(path);
  const std::string target = resolved ? std::move(*resolved) : path;
  auto names = sibling_names(target, "create");
  if (!names) return fail(std::move(names.error()));
  auto old = files.identity_of(store.file());
  if (!old) return fail(std::move(old.error()));

  auto file = files.create_temporary(names->temporary);
  if (!file) return fail(std::move(file.error()));
  Result<void> placed = [&]() -> Result<void> {
    if (auto r = files.set_mode(file->file, old->mode); !r) return r;
    if (auto r = file->file.try_lock_exclusive(); !r) return r;
    if (auto r = files.write_at(file->file, 0, image); !r) return r;
    // The barrier: nothing names the file before all of it is durable.
    if (auto r = files.sync(file->file); !r) return r;
    if (auto r = files.name_temporary(*file, names->temporary); !r) return r;
    return files.rename(names->temporary, target);
  }();
  if (!placed) {
    file->file.close();
    discard_temporary(files, *file, names->temporary);
    return placed;
  }
  store.replace_file(std::move(file->file));
  // Until this sync a power loss may bring back the old entry, which is as good as before.
  return files.sync_directory_of(target);
}

}  // namespace tarnwick
