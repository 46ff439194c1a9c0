// Whole-system crash suite: a writer process is killed with SIGKILL at a random moment while it
// commits, and the file it leaves behind is opened again in both recovery modes.
//
// The writer runs in a forked child of the test binary (no threads run here, and the child only
// runs the engine and then `_exit`s, so no test machinery runs twice). It registers a collection
// with a unique index and then commits a long, seeded sequence of single-row inserts, deletes and
// multi-row transactions; after each commit call returns success it writes the commit's sequence
// number into a pipe. What the parent reads from the pipe is therefore a lower bound of what is
// durable. Because a transaction counts as committed once its TxnCommit is in the file, the
// reopened state may also hold the one commit in flight when the writer died, but nothing else:
// it must equal the state after exactly n or n + 1 commits of the sequence, which also rules out
// a transaction applied in part. The expected states come from replaying the same seeded sequence
// on an in-memory database, whose catalog, rows and index entries the reopened file must match.
//
// A process kill keeps every write that returned (the page cache survives); a power loss, which
// drops unsynced writes, is the fault-store suites' concern.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/database.h"
#include "engine_testing.h"
#include "log/open.h"

namespace tarnwick {
namespace {

using namespace enginetest;
using FileDb = CoreDatabase<Pager>;
using MemDb = CoreDatabase<VecStore>;

// ---------------------------------------------------------------------------------------------
// The operation sequence

struct Change {
  bool remove = false;
  int64_t id = 0;
  std::string email;  // inserts only
  std::string team;
  std::optional<std::string> nick;
};

// One commit: a single-row write outside a transaction, or a transaction of several changes.
struct Op {
  bool transaction = false;
  std::vector<Change> changes;
};

// Draws the same operations from the same seed in every process of the test binary. Every
// operation it draws succeeds on a database that holds exactly the earlier ones: deletes name
// stored keys and every email is unused when it is inserted, except that a transaction may hand
// the email of a row it deleted to a new row (the unique index must see the delete first).
class OpSequence {
 public:
  explicit OpSequence(uint64_t seed) : rng_(seed) {}

  Op next() {
    Op op;
    const uint64_t pick = rng_() % 10;
    if (emails_.empty() || pick < 5) {
      op.changes.push_back(insert_change());
    } else if (pick < 7) {
      op.changes.push_back(delete_change());
    } else {
      op.transaction = true;
      const uint64_t n = 2 + rng_() % 5;
      while (op.changes.size() < n) {
        const uint64_t kind = rng_() % 8;
        if (kind < 2 && !emails_.empty()) {
          op.changes.push_back(delete_change());
        } else if (kind < 3 && !emails_.empty()) {
          Change gone = delete_change();
          const std::string email = emails_removed_.back();
          op.changes.push_back(std::move(gone));
          op.changes.push_back(insert_change(email));
        } else {
          op.changes.push_back(insert_change());
        }
      }
    }
    return op;
  }

 private:
  Change insert_change(std::optional<std::string> email = std::nullopt) {
    Change c;
    if (!emails_.empty() && rng_() % 10 < 3) {
      c.id = existing_key();  // replaces the stored row (an update with a new email)
    } else {
      c.id = next_id_++;
    }
    c.email = email ? *email : fmt::format("u{}@x", next_email_++);
    c.team = fmt::format("team{}", rng_() % 7);
    // Sizes that vary from nothing to several hundred bytes move segment and page boundaries.
    if (rng_() % 3 != 0) {
      const size_t length = rng_() % 700;
      c.nick = std::string(length, static_cast<char>('a' + rng_() % 26));
    }
    emails_[c.id] = c.email;
    return c;
  }
  Change delete_change() {
    Change c;
    c.remove = true;
    c.id = existing_key();
    emails_removed_.push_back(emails_[c.id]);
    emails_.erase(c.id);
    return c;
  }
  int64_t existing_key() {
    auto it = emails_.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(rng_() % emails_.size()));
    return it->first;
  }

  std::mt19937_64 rng_;
  std::map<int64_t, std::string> emails_;  // the rows the earlier operations leave, by id
  std::vector<std::string> emails_removed_;
  int64_t next_id_ = 1;
  uint64_t next_email_ = 1;
};

constexpr std::string_view kCollection = "users";

template <class Db>
Result<uint32_t> register_users_collection(Db& db) {
  auto r = db.register_collection(std::string(kCollection), users_fields(), users_indexes(), "id");
  if (!r) return fail(std::move(r.error()));
  return r->first;
}

template <class Db>
Result<void> apply_change(Db& db, uint32_t users, const Change& c) {
  if (c.remove) return db.delete_row(users, ScalarValue::int64(c.id));
  return db.insert(users, user(c.id, c.email, c.team, c.nick));
}

template <class Db>
Result<void> apply_op(Db& db, uint32_t users, const Op& op) {
  if (!op.transaction) return apply_change(db, users, op.changes.front());
  if (auto r = db.begin_staging(); !r) return r;
  for (const Change& c : op.changes) {
    if (auto r = apply_change(db, users, c); !r) {
      db.rollback_staging();
      return r;
    }
  }
  return db.commit_staging();
}

// ---------------------------------------------------------------------------------------------
// The writer process

// Sequence number 1 is the collection's registration; number k > 1 is the (k-1)th operation.
// The writer stops on its own after this many, long after any kill of the test.
constexpr uint64_t kMaxCommits = 200'000;

enum WriterExit : int { kDone = 0, kOpenFailed = 20, kRegisterFailed, kWriteFailed, kPipeFailed };

bool acknowledge(int fd, uint64_t seq) {
  // At most PIPE_BUF bytes: the write is atomic, so a kill never leaves half a number.
  return ::write(fd, &seq, sizeof seq) == static_cast<ssize_t>(sizeof seq);
}

[[noreturn]] void run_writer(const std::string& path, uint64_t seed, int ack_fd) {
  auto opened = FileDb::open(path, RecoveryMode::AutoTruncate, true);
  if (!opened) ::_exit(kOpenFailed);
  auto users = register_users_collection(*opened);
  if (!users) ::_exit(kRegisterFailed);
  if (!acknowledge(ack_fd, 1)) ::_exit(kPipeFailed);
  OpSequence ops(seed);
  for (uint64_t seq = 2; seq <= kMaxCommits; ++seq) {
    if (!apply_op(*opened, *users, ops.next())) ::_exit(kWriteFailed);
    if (!acknowledge(ack_fd, seq)) ::_exit(kPipeFailed);
  }
  // Nothing is destroyed: the process ends as a killed one would, with the file as it is.
  ::_exit(kDone);
}

struct WriterOutcome {
  std::vector<uint64_t> acknowledged;
  int status = 0;  // as waitpid reports it
};

// Reads what the pipe holds now; false at its end (the writer's end closed and nothing left).
bool read_acks(int fd, Bytes& pending, std::vector<uint64_t>& out) {
  uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;  // nothing more yet
    if (n <= 0) return false;
    pending.insert(pending.end(), buf, buf + n);
    size_t used = 0;
    for (; pending.size() - used >= sizeof(uint64_t); used += sizeof(uint64_t)) {
      uint64_t seq = 0;
      std::memcpy(&seq, pending.data() + used, sizeof seq);
      out.push_back(seq);
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
  }
}

// Forks the writer, drains its acknowledgements while it runs, and kills it after `delay`.
WriterOutcome run_and_kill(const std::string& path, uint64_t seed,
                           std::chrono::microseconds delay) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(fds[0]);
    run_writer(path, seed, fds[1]);
  }
  ::close(fds[1]);
  // Never blocked in a read past the kill moment.
  if (::fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) std::abort();

  WriterOutcome out;
  Bytes pending;
  const auto deadline = std::chrono::steady_clock::now() + delay;
  bool ended = false;  // the writer closed its end: it stopped by itself
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec timeout{.tv_sec = static_cast<time_t>(ns / 1'000'000'000),
                           .tv_nsec = static_cast<long>(ns % 1'000'000'000)};
    pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
    const int ready = ::ppoll(&p, 1, &timeout, nullptr);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if ((p.revents & POLLIN) != 0) {
      if (!read_acks(fds[0], pending, out.acknowledged)) {
        ended = true;
        break;
      }
    } else {
      ended = true;  // POLLHUP without data
      break;
    }
  }
  if (!ended) ::kill(pid, SIGKILL);
  while (::waitpid(pid, &out.status, 0) < 0 && errno == EINTR) {}
  // Everything written before the kill is still in the pipe; its write end is closed now.
  while (read_acks(fds[0], pending, out.acknowledged)) {}
  ::close(fds[0]);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Expected states

// The states after exactly n and n + 1 commits of the writer's sequence, built on a memory
// database by the same calls.
struct ExpectedStates {
  DatabaseState after_acknowledged;
  DatabaseState after_in_flight;
};

ExpectedStates expected_states(uint64_t seed, uint64_t acknowledged) {
  auto db = MemDb::open_in_memory();
  if (!db) std::abort();
  OpSequence ops(seed);
  uint32_t users = 0;
  auto step = [&](uint64_t seq) {
    if (seq == 1) {
      auto id = register_users_collection(*db);
      EXPECT_TRUE(id) << id.error().display();
      users = id.value_or(0);
      return;
    }
    auto r = apply_op(*db, users, ops.next());
    EXPECT_TRUE(r) << "commit " << seq << ": " << r.error().display();
  };
  for (uint64_t seq = 1; seq <= acknowledged; ++seq) step(seq);
  ExpectedStates out;
  out.after_acknowledged = db->live();  // persistent: O(collections)
  step(acknowledged + 1);
  out.after_in_flight = db->live();
  return out;
}

bool same_state(const DatabaseState& a, const DatabaseState& b) {
  return a.catalog == b.catalog && all_rows(a.rows) == all_rows(b.rows) && a.indexes == b.indexes;
}

// How many commits of the sequence `state` holds: n, n + 1, or none of them (nullopt).
std::optional<uint64_t> commits_held(const DatabaseState& state, const ExpectedStates& expected,
                                     uint64_t n) {
  if (same_state(state, expected.after_acknowledged)) return n;
  if (same_state(state, expected.after_in_flight)) return n + 1;
  return std::nullopt;
}

std::string describe(const DatabaseState& s) {
  return fmt::format("{} collection(s), {} row(s)", s.catalog.size(), s.rows.size());
}

Bytes file_bytes(const std::string& path) {
  Bytes out(static_cast<size_t>(std::filesystem::file_size(path)));
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) std::abort();
  const size_t got = std::fread(out.data(), 1, out.size(), f);
  std::fclose(f);
  out.resize(got);
  return out;
}

uint64_t base_seed() {
  // Set to repeat the operation sequences of a failed run (the kill moments still vary).
  if (const char* s = std::getenv("TARNWICK_CRASH_SEED")) return std::strtoull(s, nullptr, 0);
  return 0x7a2e'11c3;
}

// ---------------------------------------------------------------------------------------------

TEST(CrashTest, AKilledWriterLeavesEveryAcknowledgedCommitAndNoTransactionHalfApplied) {
  constexpr int kRounds = 20;
  const uint64_t seed0 = base_seed();
  std::mt19937_64 timing(seed0 ^ static_cast<uint64_t>(::getpid()));
  for (int round = 0; round < kRounds; ++round) {
    const uint64_t seed = seed0 + static_cast<uint64_t>(round);
    // Some kills land in the open or the registration (the first tens of milliseconds), most
    // among the row commits.
    const auto delay =
        std::chrono::microseconds(round % 5 == 0 ? timing() % 60'000 : 60'000 + timing() % 240'000);
    SCOPED_TRACE(fmt::format("round {} seed {:#x} kill after {} us", round, seed, delay.count()));

    TempDir dir;
    const std::string path = dir.path() + "/db.tarnwick";
    const WriterOutcome writer = run_and_kill(path, seed, delay);
    ASSERT_TRUE(WIFSIGNALED(writer.status) ||
                (WIFEXITED(writer.status) && WEXITSTATUS(writer.status) == kDone))
        << "the writer failed on its own with exit code " << WEXITSTATUS(writer.status);
    const uint64_t n = writer.acknowledged.size();
    for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(writer.acknowledged[i], i + 1);
    const ExpectedStates expected = expected_states(seed, n);

    std::optional<uint64_t> strict_held;
    if (std::filesystem::exists(path)) {
      // Strict mode on a copy, so that both modes judge the very file the kill left.
      const std::string copy = dir.path() + "/strict.tarnwick";
      std::filesystem::copy_file(path, copy);
      auto strict = FileDb::open(copy, RecoveryMode::Strict, true);
      if (strict) {
        EXPECT_EQ(strict->recovery_info(), RecoveryInfo{});
        strict_held = commits_held(strict->live(), expected, n);
        EXPECT_TRUE(strict_held) << "strict open of " << n << " acknowledged commits holds "
                                 << describe(strict->live());
      } else if (n == 0 && is_new_image_prefix(file_bytes(path))) {
        // Creation cut short: strict mode may refuse the piece of an image; nothing was promised.
      } else {
        const FormatError* format = strict.error().get_if<FormatError>();
        EXPECT_TRUE(format != nullptr && format->kind == FormatError::Kind::UncleanLogTail)
            << "strict open refused the file with " << strict.error().display();
      }
    }

    DatabaseState before;
    {
      auto recovered = FileDb::open(path, RecoveryMode::AutoTruncate, true);
      ASSERT_TRUE(recovered) << recovered.error().display();
      const std::optional<uint64_t> held = commits_held(recovered->live(), expected, n);
      ASSERT_TRUE(held) << n << " acknowledged commits, but the reopened file holds "
                        << describe(recovered->live());
      if (strict_held) {
        EXPECT_EQ(*strict_held, *held);
      }
      const RecoveryInfo& info = recovered->recovery_info();
      EXPECT_EQ(info.truncate_reason.has_value(), info.truncated_bytes > 0);

      // The cut log takes new commits, and the next open finds it clean.
      if (auto users = recovered->resolve_collection(kCollection)) {
        auto r = recovered->insert(*users, user(-1, "after-recovery@x"));
        ASSERT_TRUE(r) << "write after recovery: " << r.error().display();
      }
      before = recovered->live();
    }
    auto again = FileDb::open(path, RecoveryMode::Strict, true);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->recovery_info(), RecoveryInfo{});
    EXPECT_TRUE(same_state(again->live(), before))
        << describe(again->live()) << " against " << describe(before);
  }
}

}  // namespace
}  // namespace tarnwick
