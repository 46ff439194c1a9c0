/*
 * Turns paths into comparable keys and keeps three maps under them, each behind its own mutex, so
 * that opens within one process see one another. Taking a lock file or registering a writer puts
 * an entry in a map and returns a guard carrying the key; the guard's release leads back to the
 * registry, which lowers the count and drops the entry at zero. Lock files are keyed by the path
 * as spelled, writers and shared states by the resolved path. Keys are computed before a mutex is
 * taken, while a lock file is opened and locked under it.
 */
#include "platform/locks.h"

#include <fmt/format.h>

#include <vector>

namespace tarnwick {
namespace {
// Compared with the path exactly as passed, before any resolving: "./:memory:" is an ordinary file
// path and does get registered.
constexpr std::string_view kMemoryPath = ":memory:";
}  // namespace

// kept_for_the_process: the process-wide registries are never destroyed. A handle may be released
// on a thread that outlives static destruction (a worker of the async runtime, which is never shut
// down), and its guard must still find its registry; the operating system drops the locks at exit.

EngineError locked_by_another_process(int os_code) {
  return EngineError::io("database is locked by another process", IoErrorKind::WouldBlock, os_code);
}

EngineError database_file_locked(const EngineError& refusal) {
  // Null when the refusal is not an operating-system error; the message then ends after the colon
  // and the code is 0.
  const IoError* os = refusal.get_if<IoError>();
  return EngineError::io(
      fmt::format("database file is locked by another process: {}", os ? os->text : std::string()),
      IoErrorKind::WouldBlock, os ? os->os_code : 0);
}

std::string writer_lock_path(std::string_view path) { return fmt::format("{}.writer.lock", path); }

// Works on the text alone, without asking the file system: "/a//./b/" gives "/a/b" and "a/./b"
// gives "a/b", while ".." stays a component like any other name. An empty path gives an empty key.
std::string path_key(std::string_view path) {
  std::string key;
  key.reserve(path.size());
  const bool absolute = !path.empty() && path.front() == '/';
  if (absolute) key.push_back('/');
  // True until a component has been kept. It decides both whether a separator is due and whether a
  // "." is still the leading one.
  bool first = true;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view name = path.substr(i, j - i);
    i = j + 1;
    // A leading "." of a relative path is a component of its own ("./db" is not "db"); any other
    // "." names the directory it stands in.
    if (name.empty() || (name == "." && !(first && !absolute))) continue;
    if (!first) key.push_back('/');
    key.append(name);
    first = false;
  }
  return key;
}

// Resolving follows symbolic links, so two links to one existing file end up with the same writer
// and state key. The reason for a failed resolve is dropped.
std::string canonical_path(const std::string& path) {
  auto resolved = final_path(path);
  return resolved ? std::move(*resolved) : path;
}

// ---------------------------------------------------------------------------------------------
// Lock files

LockFileGuard& LockFileGuard::operator=(LockFileGuard&& other) noexcept {
  if (this != &other) {
    // Must come before the members are overwritten: the release needs the old registry and the old
    // key.
    release();
    registry_ = std::exchange(other.registry_, nullptr);
    lock_path_ = std::move(other.lock_path_);
  }
  return *this;
}

void LockFileGuard::release() {
  if (registry_ == nullptr) return;
  // The pointer is cleared before the call, so a second release, or the destructor after an
  // explicit one, does nothing.
  std::exchange(registry_, nullptr)->release(lock_path_);
}

LockFileRegistry& LockFileRegistry::process() {
  static LockFileRegistry* const registry = new LockFileRegistry;  // see kept_for_the_process
  return *registry;
}

bool LockFileRegistry::contains(std::string_view lock_path) {
  const std::string key = path_key(lock_path);
  auto held = mu_.lock();
  if (held.poisoned()) return false;
  return entries_.contains(key);
}

uint64_t LockFileRegistry::count(std::string_view lock_path) {
  const std::string key = path_key(lock_path);
  auto held = mu_.lock();
  auto it = entries_.find(key);
  return it == entries_.end() ? 0 : it->second.count;
}

Result<LockFileGuard> LockFileRegistry::acquire(const std::string& lock_path) {
  std::string key = path_key(lock_path);
  auto held = mu_.lock();
  if (held.poisoned()) return fail(EngineError::io("lock poisoned"));
  // Looked up before the file is opened, because open-file-description locks conflict between two
  // opens even in one process: a second open here would be refused as if another process held the
  // file.
  if (auto it = entries_.find(key); it != entries_.end()) {
    // Stops at the maximum, since wrapping to 0 would make a held entry look unused.
    if (it->second.count != UINT64_MAX) ++it->second.count;
    return LockFileGuard(*this, std::move(key));
  }
  auto file = PlatformFile::open(lock_path, FileAccess::ReadWrite, FileCreation::CreateIfMissing);
  if (!file) return fail(std::move(file.error()));
  // On failure `file` closes as it goes out of scope.
  if (auto locked = file->try_lock_exclusive(); !locked) {
    const IoError* os = locked.error().get_if<IoError>();
    // Only a refused lock is translated. A permission error from the open above has already
    // returned with its own text.
    if (os != nullptr && (os->os_code == EAGAIN || os->os_code == EACCES))
      return fail(locked_by_another_process(os->os_code));
    return fail(std::move(locked.error()));
  }
  entries_.emplace(key, Entry{std::move(*file), 1});
  return LockFileGuard(*this, std::move(key));
}

void LockFileRegistry::release(std::string_view lock_path) {
  const std::string key = path_key(lock_path);
  PlatformFile closing;  // closed after the mutex is released
  {
    auto held = mu_.lock();
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    // With two uses, the first release leaves 1 and the lock stays held; the second reaches 0 and
    // goes on to remove the entry.
    if (it->second.count > 0) --it->second.count;
    if (it->second.count != 0) return;
    closing = std::move(it->second.file);
    entries_.erase(it);
  }
}

// ---------------------------------------------------------------------------------------------
// Writers

WriterGuard& WriterGuard::operator=(WriterGuard&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::exchange(other.registry_, nullptr);
    path_ = std::move(other.path_);
    key_ = std::move(other.key_);
  }
  return *this;
}

void WriterGuard::release() {
  if (registry_ == nullptr) return;
  std::exchange(registry_, nullptr)->unregister_key(key_);
}

WriterRegistry& WriterRegistry::process() {
  static WriterRegistry* const registry = new WriterRegistry;  // see kept_for_the_process
  return *registry;
}

bool WriterRegistry::is_registered(const std::string& path) {
  if (path == kMemoryPath) return false;
  const std::string key = path_key(canonical_path(path));
  auto held = mu_.lock();
  if (held.poisoned()) return false;
  auto it = counts_.find(key);
  return it != counts_.end() && it->second != 0;
}

Result<WriterGuard> WriterRegistry::register_writer(const std::string& path) {
  if (path == kMemoryPath) return WriterGuard(path);
  std::string key = path_key(canonical_path(path));
  auto held = mu_.lock();
  if (held.poisoned()) return fail(EngineError::io("writer registry lock poisoned"));
  // A missing key enters with count 0, and only a nonzero count is a refusal, so one path has at
  // most one registered writer at a time.
  auto [it, fresh] = counts_.try_emplace(key, 0);
  if (!fresh && it->second != 0)
    return fail(
        EngineError::io(fmt::format("writable database already open in this process: {}", path),
                        IoErrorKind::AlreadyExists));
  it->second = 1;
  return WriterGuard(*this, path, std::move(key));
}

void WriterRegistry::unregister_key(const std::string& key) {
  auto held = mu_.lock();
  if (held.poisoned()) return;
  auto it = counts_.find(key);
  if (it == counts_.end()) return;
  if (it->second <= 1) {
    counts_.erase(it);
  } else {
    --it->second;
  }
}

size_t WriterRegistry::size() {
  auto held = mu_.lock();
  return counts_.size();
}

// ---------------------------------------------------------------------------------------------
// Shared states

HandleRegistry& HandleRegistry::process() {
  static HandleRegistry* const registry = new HandleRegistry;  // see kept_for_the_process
  return *registry;
}

HandleRegistry::StatePtr HandleRegistry::lookup(const std::string& path) {
  const std::string key = path_key(canonical_path(path));
  auto held = mu_.lock();
  if (held.poisoned()) return nullptr;
  auto it = states_.find(key);
  // An entry whose state has died gives null, just like a missing one. A live result shares
  // ownership, so the state outlasts the mutex.
  return it == states_.end() ? nullptr : it->second.lock();
}

void HandleRegistry::forget_expired() {
  // Publishing calls this before it enters a state, which keeps dead entries from piling up as
  // databases come and go.
  std::erase_if(states_, [](const auto& e) { return e.second.expired(); });
}

}  // namespace tarnwick
