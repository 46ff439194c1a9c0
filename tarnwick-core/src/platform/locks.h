// Who may open a database file how: the process-wide registries and the guards that release them.
//
// Across processes, operating-system locks decide: a writer holds the database file and its lock
// file ("{path}.writer.lock", empty, never written or deleted) exclusively; a reader of another
// process holds the lock file shared. So one process writes, or any number read, never both.
// Within the process, three registries decide:
//   - `LockFileRegistry`: the lock files this process holds exclusively, keyed by the lock-file
//   path
//     formed from the path as passed, each with its open handle and a use count;
//   - `WriterRegistry`: the canonical paths open for writing, each with a count;
//   - `HandleRegistry`: per canonical path, the writer's `SharedDatabaseState`, through which
//     read-only handles of the writer's own process read its published snapshot.
//
// Keys: two paths are the same key when their components are: repeated separators and "."
// components after the first do not count, names compare byte for byte. Only "/" separates.
// A canonical path is the file system's final path of an existing file, or the path as passed
// when it cannot be resolved (the file does not exist yet).
//
// Each registry has its own mutex; no operation holds two of them at once, and the handle
// registry's mutex comes before any `SharedDatabaseState` lock. Each registry lives for the
// process (`process()`), and can also be made on its own for tests.
//
// Poisoning: a registry mutex is poisoned for good when its holder fails without finishing, which
// here can only mean an exception unwinding through it (an allocation failure while a map grows, or
// a throwing publish callback). Lookups then treat the registry as empty, and the changes that
// would need it fail with the registry's "... lock poisoned" text. In normal running it is never
// set.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "error/error.h"
#include "platform/platform_file.h"

namespace tarnwick {

struct SharedDatabaseState;  // the writer's published state; owned by the database engine

// The lock-file path of a database path: the path as passed followed by ".writer.lock".
[[nodiscard]] std::string writer_lock_path(std::string_view path);
// The registry key of a path: its components rejoined with single "/" separators.
[[nodiscard]] std::string path_key(std::string_view path);
// The final path of an existing file, or `path` unchanged when the file system cannot resolve it.
[[nodiscard]] std::string canonical_path(const std::string& path);

// The refusals of a lock that some other handle holds, in this process or another; both keep the
// operating system's code of the refusal (EAGAIN), which callers can test.
// "database is locked by another process" (would block): the lock file is held against us.
[[nodiscard]] EngineError locked_by_another_process(int os_code = EAGAIN);
// "database file is locked by another process: {}" (would block), with the text of `refusal`, the
// operating system's error of the database file's exclusive lock.
[[nodiscard]] EngineError database_file_locked(const EngineError& refusal);

// A registry's mutex with its sticky poisoned flag.
class RegistryMutex {
 public:
  class Held {
   public:
    explicit Held(RegistryMutex& m)
        : mutex_(m), lock_(m.mu_), exceptions_(std::uncaught_exceptions()) {}
    ~Held() {
      // Runs before `lock_` unlocks: the next holder already sees the flag.
      if (std::uncaught_exceptions() > exceptions_) mutex_.poisoned_.store(true);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    [[nodiscard]] bool poisoned() const { return mutex_.poisoned_.load(); }

   private:
    RegistryMutex& mutex_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  [[nodiscard]] Held lock() { return Held(*this); }
  [[nodiscard]] bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
};

// ---------------------------------------------------------------------------------------------
// Lock files

class LockFileRegistry;

// One use of a lock-file entry, held by the writable `Pager`. Releasing it lowers the count and,
// at zero, removes the entry and closes the lock file (ending its exclusive lock). Keeps the exact
// key it registered, so a later change of working directory cannot make it miss its entry.
class LockFileGuard {
 public:
  LockFileGuard(LockFileRegistry& registry, std::string lock_path)
      : registry_(&registry), lock_path_(std::move(lock_path)) {}
  LockFileGuard(LockFileGuard&& other) noexcept
      : registry_(std::exchange(other.registry_, nullptr)),
        lock_path_(std::move(other.lock_path_)) {}
  LockFileGuard& operator=(LockFileGuard&& other) noexcept;
  LockFileGuard(const LockFileGuard&) = delete;
  LockFileGuard& operator=(const LockFileGuard&) = delete;
  ~LockFileGuard() { release(); }

  void release();
  [[nodiscard]] bool active() const { return registry_ != nullptr; }
  [[nodiscard]] const std::string& lock_path() const { return lock_path_; }

 private:
  LockFileRegistry* registry_;  // null once released or moved from
  std::string lock_path_;
};

class LockFileRegistry {
 public:
  LockFileRegistry() = default;
  LockFileRegistry(const LockFileRegistry&) = delete;
  LockFileRegistry& operator=(const LockFileRegistry&) = delete;

  [[nodiscard]] static LockFileRegistry& process();

  // Whether this process holds the lock file; a poisoned registry holds nothing.
  [[nodiscard]] bool contains(std::string_view lock_path);
  // The entry's use count (0 when absent).
  [[nodiscard]] uint64_t count(std::string_view lock_path);
  // Takes one use of the lock file: a held entry gets one more use; otherwise the lock file is
  // opened (created when missing) and locked exclusively under the registry mutex, so two opens of
  // this process cannot both enter it. Errors: "lock poisoned"; `locked_by_another_process` when
  // another handle (a reader or a writer) holds the lock file; the operating system's error of the
  // open or of any other lock failure, unchanged (the lock file is then closed again).
  [[nodiscard]] Result<LockFileGuard> acquire(const std::string& lock_path);
  // Drops one use (never below zero); at zero removes the entry and closes the lock file. Works on
  // a poisoned registry too: leaking a lock would keep every later writer out.
  void release(std::string_view lock_path);

 private:
  struct Entry {
    PlatformFile file;  // holds the exclusive lock; used only to be closed
    uint64_t count = 0;
  };
  RegistryMutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
};

// ---------------------------------------------------------------------------------------------
// Writers

class WriterRegistry;

// The registration of one writable open; releasing it withdraws the path. It keeps the canonical
// key it registered: resolving the path again at release could give another key (the file was
// renamed, the working directory changed) and leave the entry behind for good.
class WriterGuard {
 public:
  // The guard of ":memory:", which registers nothing.
  explicit WriterGuard(std::string path) : path_(std::move(path)) {}
  WriterGuard(WriterRegistry& registry, std::string path, std::string key)
      : registry_(&registry), path_(std::move(path)), key_(std::move(key)) {}
  WriterGuard(WriterGuard&& other) noexcept
      : registry_(std::exchange(other.registry_, nullptr)),
        path_(std::move(other.path_)),
        key_(std::move(other.key_)) {}
  WriterGuard& operator=(WriterGuard&& other) noexcept;
  WriterGuard(const WriterGuard&) = delete;
  WriterGuard& operator=(const WriterGuard&) = delete;
  ~WriterGuard() { release(); }

  void release();
  [[nodiscard]] const std::string& path() const { return path_; }  // as passed to register_writer
  [[nodiscard]] bool registered() const { return registry_ != nullptr; }

 private:
  WriterRegistry* registry_ = nullptr;  // null for ":memory:", once released or moved from
  std::string path_;
  std::string key_;
};

class WriterRegistry {
 public:
  WriterRegistry() = default;
  WriterRegistry(const WriterRegistry&) = delete;
  WriterRegistry& operator=(const WriterRegistry&) = delete;

  [[nodiscard]] static WriterRegistry& process();

  // ":memory:" is never registered; a poisoned registry answers false.
  [[nodiscard]] bool is_registered(const std::string& path);
  // Errors: "writer registry lock poisoned"; "writable database already open in this process: {}"
  // with the path as passed (kind already exists).
  [[nodiscard]] Result<WriterGuard> register_writer(const std::string& path);
  // Lowers the key's count and removes it at zero; nothing on a poisoned registry.
  void unregister_key(const std::string& key);
  [[nodiscard]] size_t size();

 private:
  RegistryMutex mu_;
  std::unordered_map<std::string, uint64_t> counts_;  // guarded by mu_; key: path_key(canonical)
};

// ---------------------------------------------------------------------------------------------
// Shared states of writers

// Per canonical path, the `SharedDatabaseState` of the path's writer. Entries are weak: the state
// lives as long as the writer and the handles attached to it, and the registry never keeps a
// database's published snapshot alive on its own. A later writer of the path finds the state only
// while someone still holds it.
class HandleRegistry {
 public:
  using StatePtr = std::shared_ptr<SharedDatabaseState>;

  HandleRegistry() = default;
  HandleRegistry(const HandleRegistry&) = delete;
  HandleRegistry& operator=(const HandleRegistry&) = delete;

  [[nodiscard]] static HandleRegistry& process();

  // The path's live shared state, or null (also for a poisoned registry).
  [[nodiscard]] StatePtr lookup(const std::string& path);

  // Runs `publish(current)` under the registry mutex, with the path's live state or null, and
  // enters the state it returns for the path. `publish` must take the state's own lock itself
  // (registry mutex first, then the state lock) and create the state when `current` is null.
  // Fails with "handle registry lock poisoned" without calling it; an error it returns changes
  // nothing here.
  template <class Publish>
  [[nodiscard]] Result<StatePtr> publish(const std::string& path, Publish&& publish) {
    const std::string key = path_key(canonical_path(path));
    auto held = mu_.lock();
    if (held.poisoned()) return fail(EngineError::io("handle registry lock poisoned"));
    StatePtr current;
    if (auto it = states_.find(key); it != states_.end()) current = it->second.lock();
    Result<StatePtr> next = std::forward<Publish>(publish)(std::move(current));
    if (next && *next) {
      forget_expired();
      states_[key] = *next;
    }
    return next;
  }

 private:
  friend struct EngineTesting;  // the tests' door to private state (tests/test_entry_points.h)
  void forget_expired();        // mu_ held

  RegistryMutex mu_;
  std::unordered_map<std::string, std::weak_ptr<SharedDatabaseState>> states_;  // guarded by mu_
};

// ---------------------------------------------------------------------------------------------
// The process-wide operations

[[nodiscard]] inline LockFileRegistry& lock_file_registry() { return LockFileRegistry::process(); }
[[nodiscard]] inline bool is_writer_registered(const std::string& path) {
  return WriterRegistry::process().is_registered(path);
}
[[nodiscard]] inline Result<WriterGuard> register_writer(const std::string& path) {
  return WriterRegistry::process().register_writer(path);
}
[[nodiscard]] inline HandleRegistry::StatePtr lookup_shared_state(const std::string& path) {
  return HandleRegistry::process().lookup(path);
}

}  // namespace tarnwick
