#include "platform/platform_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "util/ignore_result.h"
#include <limits>
#include <utility>

namespace tarnwick {
namespace {

// One system call moves at most this much; the loops below carry on with the rest. (Linux itself
// stops a single transfer a little below 2 GiB.)
constexpr size_t kMaxTransfer = size_t{1} << 30;
constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

EngineError last_os_error() { return EngineError::from_errno(errno); }

// The error of a write or a set-length that failed with `err`. Linux answers both on a descriptor
// open for reading only with a generic code (EBADF, EINVAL); the storage layer promises the access
// error for them, which is what they are.
EngineError write_error(int fd, int err) {
  if ((err == EBADF || err == EINVAL) && fd >= 0) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) return EngineError::from_errno(EACCES);
  }
  return EngineError::from_errno(err);
}

// Offsets beyond what off_t can name cannot be reached by any file; the operating system's own
// answer for such a position is "file too large".
bool beyond_file_offsets(uint64_t offset, uint64_t len) {
  return offset > kMaxOffset || len > kMaxOffset - offset;
}

// A whole-file open-file-description lock request: l_len 0 reaches past any end the file may grow
// to. Returns 0 or the errno of the refusal.
int set_ofd_lock(int fd, short type) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  fl.l_pid = 0;  // required for open-file-description locks
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

bool held_elsewhere(int err) { return err == EAGAIN || err == EACCES; }

std::string_view file_type_name(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "special file";
}

// A database, a snapshot or a lock file is a regular file. Anything else is refused by name: a
// FIFO would hold a read until some writer came, a device reads as endless zeros or blocks, and a
// directory cannot be read as a file at all.
EngineError not_a_regular_file(const std::string& path, mode_t mode) {
  return EngineError::io(fmt::format("not a regular file: {} is a {}", path, file_type_name(mode)),
                         IoErrorKind::InvalidInput, S_ISDIR(mode) ? EISDIR : 0);
}

}  // namespace

PlatformFile::~PlatformFile() { close(); }

PlatformFile::PlatformFile(PlatformFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PlatformFile& PlatformFile::operator=(PlatformFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void PlatformFile::close() {
  if (fd_ < 0) return;
  // Not retried on EINTR: on Linux the descriptor is gone either way, and a retry could close a
  // descriptor that another thread has just been given.
  ::close(fd_);
  fd_ = -1;
}

Result<PlatformFile> PlatformFile::open(const std::string& path, FileAccess access,
                                        FileCreation creation) {
  // Refused before it is opened: opening a device can itself do something (a terminal, a tape).
  if (auto r = refuse_special_file(path); !r) return fail(std::move(r.error()));
  // Non-blocking, so that a FIFO put in its place after the check cannot hold the open forever
  // waiting for a writer; the descriptor is checked again and made blocking once it is open.
  int flags =
      O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (access == FileAccess::ReadOnly ? O_RDONLY : O_RDWR);
  if (creation == FileCreation::CreateIfMissing) flags |= O_CREAT;
  int fd;
  while ((fd = ::open(path.c_str(), flags, 0666)) < 0) {
    if (errno != EINTR) return fail(last_os_error());
  }
  PlatformFile file(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(last_os_error());
  if (!S_ISREG(st.st_mode)) return fail(not_a_regular_file(path, st.st_mode));
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return fail(last_os_error());
  return file;
}

FileMapping::~FileMapping() { unmap(); }

FileMapping::FileMapping(FileMapping&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      skip_(std::exchange(other.skip_, 0)),
      length_(std::exchange(other.length_, 0)) {}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
  if (this != &other) {
    unmap();
    base_ = std::exchange(other.base_, nullptr);
    skip_ = std::exchange(other.skip_, 0);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

void FileMapping::unmap() noexcept {
  if (base_ == nullptr) return;
  ::munmap(const_cast<uint8_t*>(base_), skip_ + length_);
  base_ = nullptr;
}

Result<FileMapping> FileMapping::map(const PlatformFile& file, uint64_t offset, size_t length) {
  if (length == 0 || beyond_file_offsets(offset, length))
    return fail(EngineError::from_errno(EINVAL));
  static const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t start = offset / page * page;
  const auto skip = static_cast<size_t>(offset - start);
  if (length > SIZE_MAX - skip) return fail(EngineError::from_errno(EINVAL));
  void* at = ::mmap(nullptr, skip + length, PROT_READ, MAP_PRIVATE | MAP_POPULATE,
                    file.descriptor(), static_cast<off_t>(start));
  if (at == MAP_FAILED) return fail(last_os_error());
  FileMapping mapping;
  mapping.base_ = static_cast<const uint8_t*>(at);
  mapping.skip_ = skip;
  mapping.length_ = length;
  return mapping;
}

Result<PlatformFile> PlatformFile::create_unnamed(const std::string& directory) {
  for (;;) {
    const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) return PlatformFile(fd);
    if (errno != EINTR) return fail(last_os_error());
  }
}

Result<void> PlatformFile::link_as(const std::string& path) const {
  // Linking the descriptor itself needs a privilege that most processes lack; its /proc entry
  // links the same file for anyone who may write the directory.
  if (::linkat(fd_, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return {};
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  return fail(last_os_error());
}

Result<void> PlatformFile::read_exact_at(uint64_t offset, std::span<uint8_t> buf) const {
  if (beyond_file_offsets(offset, buf.size()))
    return fail(EngineError::io("failed to fill whole buffer", IoErrorKind::UnexpectedEof));
  size_t done = 0;
  while (done < buf.size()) {
    const size_t want = std::min(buf.size() - done, kMaxTransfer);
    const ssize_t got = ::pread(fd_, buf.data() + done, want, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (got == 0)
      return fail(EngineError::io("failed to fill whole buffer", IoErrorKind::UnexpectedEof));
    done += static_cast<size_t>(got);
  }
  return {};
}

Result<void> PlatformFile::write_all_at(uint64_t offset, std::span<const uint8_t> bytes) {
  if (beyond_file_offsets(offset, bytes.size())) return fail(EngineError::from_errno(EFBIG));
  size_t done = 0;
  while (done < bytes.size()) {
    const size_t want = std::min(bytes.size() - done, kMaxTransfer);
    const ssize_t put = ::pwrite(fd_, bytes.data() + done, want, static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(write_error(fd_, errno));
    }
    if (put == 0)
      return fail(EngineError::io("failed to write whole buffer", IoErrorKind::WriteZero));
    done += static_cast<size_t>(put);
  }
  return {};
}

Result<uint64_t> PlatformFile::length() const {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return fail(last_os_error());
  return static_cast<uint64_t>(st.st_size);
}

Result<void> PlatformFile::set_length(uint64_t new_length) {
  if (new_length > kMaxOffset) return fail(EngineError::from_errno(EFBIG));
  while (::ftruncate(fd_, static_cast<off_t>(new_length)) != 0) {
    if (errno != EINTR) return fail(write_error(fd_, errno));
  }
  return {};
}

Result<void> PlatformFile::sync_data() {
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) return fail(last_os_error());
  }
  return {};
}

void PlatformFile::start_writeback(uint64_t offset, uint64_t length) {
#ifdef __linux__
  // Advice only: a failure leaves the sync to write the range, as it would have anyway.
  ignore_result(::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                                  SYNC_FILE_RANGE_WRITE));
#else
  ignore_result(offset, length);
#endif
}

Result<void> PlatformFile::try_lock_exclusive() {
  if (const int err = set_ofd_lock(fd_, F_WRLCK); err != 0)
    return fail(EngineError::from_errno(err));
  return {};
}

Result<LockOutcome> PlatformFile::try_lock_shared() {
  const int err = set_ofd_lock(fd_, F_RDLCK);
  if (err == 0) return LockOutcome::Acquired;
  if (held_elsewhere(err)) return LockOutcome::WouldBlock;
  return fail(EngineError::from_errno(err));
}

Result<void> PlatformFile::unlock() {
  if (const int err = set_ofd_lock(fd_, F_UNLCK); err != 0)
    return fail(EngineError::from_errno(err));
  return {};
}

Result<void> refuse_special_file(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return fail(not_a_regular_file(path, st.st_mode));
  return {};
}

Result<std::string> final_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(last_os_error());
  std::string out(resolved);
  std::free(resolved);
  return out;
}

Result<void> sync_parent_directory(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string dir =
      slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
  int fd;
  while ((fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) {
    if (errno != EINTR) return fail(last_os_error());
  }
  Result<void> out;
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      out = fail(last_os_error());
      break;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace tarnwick
