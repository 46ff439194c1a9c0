#include "platform/file_swap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "util/ignore_result.h"
#include "util/unicode.h"

namespace tarnwick {
namespace {

EngineError os_error() { return EngineError::from_errno(errno); }

// The components of a path as the sibling rules see them: a leading root, a leading ".", then the
// names; repeated separators and inner "." components do not count.
struct PathParts {
  bool rooted = false;
  bool leading_current = false;
  std::vector<std::string_view> names;  // may end in ".."
};

PathParts split_path(std::string_view path) {
  PathParts parts;
  parts.rooted = !path.empty() && path.front() == '/';
  size_t at = 0;
  bool first = true;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(at, end - at);
    if (name == "." && first && !parts.rooted) parts.leading_current = true;
    if (!name.empty() && name != ".") parts.names.push_back(name);
    if (!name.empty()) first = false;
    at = end + 1;
  }
  return parts;
}

std::string join_parent(const PathParts& parts, size_t count) {
  std::string out = parts.rooted ? "/" : (parts.leading_current ? "." : "");
  for (size_t i = 0; i < count; ++i) {
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(parts.names[i]);
  }
  return out;
}

uint64_t nanoseconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

bool missing(int err) { return err == ENOENT || err == ENOTDIR; }

}  // namespace

Result<SiblingNames> sibling_names_at(std::string_view path, std::string_view operation,
                                      uint32_t process_id, uint64_t nanoseconds) {
  const PathParts parts = split_path(path);
  // Nothing but a root, or nothing at all: there is no directory to put a sibling in.
  if (parts.names.empty() && !parts.leading_current) return fail(EngineError::io("no parent"));
  std::string parent;
  std::string_view name;
  if (parts.names.empty()) {
    parent = "";  // "." alone: the working directory, and no file name
  } else {
    parent = join_parent(parts, parts.names.size() - 1);
    name = parts.names.back();
  }
  if (name.empty() || name == ".." || !is_valid_utf8(name)) name = kDefaultSiblingFileName;
  const std::string stem = fmt::format("{}.{}.{}.{}", name, operation, process_id, nanoseconds);
  const std::string prefix =
      parent.empty() ? std::string() : (parent.back() == '/' ? parent : parent + "/");
  return SiblingNames{.temporary = prefix + stem + ".tmp", .backup = prefix + stem + ".bak"};
}

Result<SiblingNames> sibling_names(std::string_view path, std::string_view operation) {
  return sibling_names_at(path, operation, static_cast<uint32_t>(::getpid()), nanoseconds_now());
}

// ---------------------------------------------------------------------------------------------
// The operating system's file operations

Result<PlatformFile> FileOps::create_new(const std::string& path) {
  int fd;
  while ((fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666)) < 0) {
    if (errno != EINTR) return fail(os_error());
  }
  ::close(fd);
  // The name carries this process's id and the time, so nobody else opens it in between.
  return PlatformFile::open(path, FileAccess::ReadWrite, FileCreation::OpenExisting);
}

Result<TemporaryFile> FileOps::create_temporary(const std::string& temporary) {
  const size_t slash = temporary.rfind('/');
  const std::string directory = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                                           : temporary.substr(0, slash);
  if (auto unnamed = PlatformFile::create_unnamed(directory))
    return TemporaryFile{.file = std::move(*unnamed), .named = false};
  // No unnamed files on this file system (or kernel): a named one, whose error counts.
  auto named = create_new(temporary);
  if (!named) return fail(std::move(named.error()));
  return TemporaryFile{.file = std::move(*named), .named = true};
}

Result<void> FileOps::name_temporary(TemporaryFile& file, const std::string& temporary) {
  if (file.named) return {};
  if (auto r = file.file.link_as(temporary); !r) return r;
  file.named = true;
  return {};
}

Result<PlatformFile> FileOps::open_read(const std::string& path) {
  return PlatformFile::open(path, FileAccess::ReadOnly, FileCreation::OpenExisting);
}

Result<void> FileOps::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(os_error());
  return {};
}

Result<void> FileOps::hard_link(const std::string& existing, const std::string& link) {
  if (::link(existing.c_str(), link.c_str()) != 0) return fail(os_error());
  return {};
}

Result<void> FileOps::remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(os_error());
  return {};
}

Result<std::optional<FileIdentity>> FileOps::identity(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (missing(errno)) return std::optional<FileIdentity>();
    return fail(os_error());
  }
  return std::optional<FileIdentity>(
      FileIdentity{.device = static_cast<uint64_t>(st.st_dev),
                   .inode = static_cast<uint64_t>(st.st_ino),
                   .mode = static_cast<uint32_t>(st.st_mode & 07777)});
}

Result<FileIdentity> FileOps::identity_of(const PlatformFile& file) {
  struct stat st{};
  if (::fstat(file.descriptor(), &st) != 0) return fail(os_error());
  return FileIdentity{.device = static_cast<uint64_t>(st.st_dev),
                      .inode = static_cast<uint64_t>(st.st_ino),
                      .mode = static_cast<uint32_t>(st.st_mode & 07777)};
}

Result<void> FileOps::set_mode(PlatformFile& file, uint32_t mode) {
  while (::fchmod(file.descriptor(), static_cast<mode_t>(mode)) != 0) {
    if (errno != EINTR) return fail(os_error());
  }
  return {};
}

Result<void> FileOps::write_at(PlatformFile& file, uint64_t offset,
                               std::span<const uint8_t> bytes) {
  return file.write_all_at(offset, bytes);
}

Result<void> FileOps::copy(const PlatformFile& from, PlatformFile& to, uint64_t length) {
  uint64_t done = 0;
  // In the kernel first: no bytes pass through this process, and some file systems share the
  // extents instead of copying them.
  while (done < length) {
    loff_t in = static_cast<loff_t>(done);
    loff_t out = static_cast<loff_t>(done);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length - done, uint64_t{1} << 30));
    const ssize_t n = ::copy_file_range(from.descriptor(), &in, to.descriptor(), &out, want, 0);
    if (n > 0) {
      done += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0)
      return fail(EngineError::io("failed to fill whole buffer", IoErrorKind::UnexpectedEof));
    // Not supported between these two files (another file system, an old kernel, a special file):
    // the rest goes through a buffer.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
        errno == EBADF)
      break;
    return fail(os_error());
  }
  std::vector<uint8_t> buffer(
      static_cast<size_t>(std::min<uint64_t>(length - done, uint64_t{1} << 20)));
  while (done < length) {
    const std::span<uint8_t> piece(
        buffer.data(), static_cast<size_t>(std::min<uint64_t>(length - done, buffer.size())));
    if (auto r = from.read_exact_at(done, piece); !r) return r;
    if (auto r = to.write_all_at(done, piece); !r) return r;
    done += piece.size();
  }
  return {};
}

Result<void> FileOps::sync(const PlatformFile& file) {
  while (::fsync(file.descriptor()) != 0) {
    if (errno != EINTR) return fail(os_error());
  }
  return {};
}

Result<void> FileOps::sync_directory_of(const std::string& path) {
  return sync_parent_directory(path);
}

FileOps& os_file_ops() {
  static FileOps ops;
  return ops;
}

// ---------------------------------------------------------------------------------------------
// The swap

void discard_temporary(FileOps& files, const TemporaryFile& file, const std::string& temporary) {
  // Clean-up: a temporary left behind is only a stray file beside the database.
  if (file.named) ignore_result(files.remove(temporary));
}

Result<void> swap_into_place(FileOps& files, const SiblingNames& siblings, const std::string& path,
                             bool& swapped) {
  swapped = false;
  // Clean-ups below: a temporary or backup left behind is only a stray file beside the database.
  const auto discard_temporary = [&] { ignore_result(files.remove(siblings.temporary)); };
  auto existing = files.identity(path);
  if (!existing) {
    discard_temporary();
    return fail(std::move(existing.error()));
  }
  bool backed_up = false;
  if (*existing) {
    // A file of that name can only be left from an earlier call that died; it is not ours to keep.
    ignore_result(files.remove(siblings.backup));
    if (auto r = files.hard_link(path, siblings.backup); !r) {
      discard_temporary();
      return r;
    }
    backed_up = true;
  }
  // THE SWAP: one atomic replace of the directory entry. Before it the path names the old file,
  // after it the new one, which was synced before this call.
  if (auto r = files.rename(siblings.temporary, path); !r) {
    if (backed_up) ignore_result(files.remove(siblings.backup));
    discard_temporary();
    return r;
  }
  swapped = true;
  // Until the directory is synced a power loss may bring back the old entry (still complete). The
  // backup stays when the sync fails: the old file keeps a name whatever the directory shows.
  if (auto r = files.sync_directory_of(path); !r) return r;
  if (backed_up) ignore_result(files.remove(siblings.backup));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Destination locks

Result<DestinationLock> DestinationLock::acquire(const std::string& path, bool create_lock_file) {
  const auto open_here = [&] {
    return EngineError::io(fmt::format("writable database already open in this process: {}", path),
                           IoErrorKind::AlreadyExists);
  };
  // Nothing but a file is replaced, and no lock file is left beside a directory or a device.
  if (auto r = refuse_special_file(path); !r) return fail(std::move(r.error()));
  LockFileRegistry& registry = lock_file_registry();
  const std::string lock_path = writer_lock_path(path);
  if (is_writer_registered(path) || registry.contains(lock_path)) return fail(open_here());

  DestinationLock out;
  struct stat st{};
  const bool lock_file_exists = ::stat(lock_path.c_str(), &st) == 0;
  if (create_lock_file || lock_file_exists) {
    auto guard = registry.acquire(lock_path);
    if (!guard) return fail(std::move(guard.error()));
    out.lock_file_.emplace(std::move(*guard));
    // Another open of this process entered the lock file between the check and the acquire.
    if (registry.count(lock_path) > 1) return fail(open_here());
  }

  auto file = PlatformFile::open(path, FileAccess::ReadWrite, FileCreation::OpenExisting);
  if (file) {
    if (auto locked = file->try_lock_exclusive(); !locked)
      return fail(database_file_locked(locked.error()));
    out.file_ = std::move(*file);
  } else {
    const IoError* os = file.error().get_if<IoError>();
    // Nothing there yet, or a file this process may not write (a writer could not hold it either:
    // every writer opens its file for writing, and the lock file above keeps writers out anyway).
    const bool tolerated = os != nullptr && (missing(os->os_code) || os->os_code == EACCES ||
                                             os->os_code == EPERM || os->os_code == EROFS);
    if (!tolerated) return fail(std::move(file.error()));
  }
  return out;
}

}  // namespace tarnwick
