// Stores for crash and fault-injection tests, both over an in-memory image.
//
// `FaultStore` fails chosen operations: the Nth write (optionally after part of its bytes landed),
// the Nth sync, the Nth truncation. It counts every call, so tests can also check how many writes
// and syncs an operation costs; its tally of syncs outlives it, for what its owner does on release.
//
// `CrashStore` models power loss: it records every write, truncation and sync, and rebuilds the
// image a crash would leave at any point: everything synced, any subset of the writes made since
// the last sync (a disk may reorder them; any prefix is one such subset), and the operation in
// flight torn: a prefix of its bytes, with the rest of its range zero-filled or absent.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "error/error.h"
#include "store/vec_store.h"

namespace tarnwick::testutil {

class FaultStore {
 public:
  FaultStore() = default;
  explicit FaultStore(std::vector<uint8_t> image) : inner_(std::move(image)) {}

  // 1-based call numbers counted from now on; nullopt never fails.
  struct Plan {
    std::optional<uint64_t> fail_write;
    uint64_t torn_bytes = 0;  // of the failing write, written before it fails
    std::optional<uint64_t> fail_sync;
    std::optional<uint64_t> fail_truncate;
  };
  void arm(Plan plan) {
    plan_ = plan;
    writes_ = syncs_ = truncates_ = 0;
  }

  [[nodiscard]] Result<void> read_at(uint64_t offset, std::span<uint8_t> buf) const {
    return inner_.read_at(offset, buf);
  }
  [[nodiscard]] Result<void> write_at(uint64_t offset, std::span<const uint8_t> data) {
    ++writes_;
    if (plan_.fail_write && *plan_.fail_write == writes_) {
      const auto landed = data.first(std::min<size_t>(data.size(), plan_.torn_bytes));
      if (!landed.empty()) (void)inner_.write_at(offset, landed);
      return fail(EngineError::io("injected write failure"));
    }
    return inner_.write_at(offset, data);
  }
  [[nodiscard]] Result<uint64_t> len() const { return inner_.len(); }
  [[nodiscard]] Result<void> sync() {
    ++syncs_;
    if (sync_tally_) ++*sync_tally_;
    if (plan_.fail_sync && *plan_.fail_sync == syncs_)
      return fail(EngineError::io("injected sync failure"));
    return inner_.sync();
  }
  [[nodiscard]] Result<void> truncate(uint64_t n) {
    ++truncates_;
    if (plan_.fail_truncate && *plan_.fail_truncate == truncates_)
      return fail(EngineError::io("injected truncate failure"));
    return inner_.truncate(n);
  }

  [[nodiscard]] uint64_t writes() const { return writes_; }
  [[nodiscard]] uint64_t syncs() const { return syncs_; }
  [[nodiscard]] uint64_t truncates() const { return truncates_; }
  // Every sync of this store since it was made, counted on after the store is gone.
  [[nodiscard]] std::shared_ptr<const uint64_t> sync_tally() const { return sync_tally_; }
  [[nodiscard]] const std::vector<uint8_t>& bytes() const { return inner_.bytes(); }
  VecStore& inner() { return inner_; }

 private:
  VecStore inner_;
  Plan plan_;
  uint64_t writes_ = 0, syncs_ = 0, truncates_ = 0;
  std::shared_ptr<uint64_t> sync_tally_ = std::make_shared<uint64_t>(0);
};

class CrashStore {
 public:
  struct Write {
    uint64_t offset;
    std::vector<uint8_t> bytes;
  };
  struct Truncate {
    uint64_t length;
  };
  struct Sync {};
  using Op = std::variant<Write, Truncate, Sync>;

  // How the operation in flight at the crash ended up.
  struct Tear {
    uint64_t landed = 0;     // bytes of a write that reached the disk, from its start
    bool zero_fill = false;  // the rest of a write's range reads as zeros (the file grew first)
  };

  explicit CrashStore(std::vector<uint8_t> base) : base_(base), live_(std::move(base)) {}

  [[nodiscard]] Result<void> read_at(uint64_t offset, std::span<uint8_t> buf) const {
    return live_.read_at(offset, buf);
  }
  [[nodiscard]] Result<void> write_at(uint64_t offset, std::span<const uint8_t> data) {
    ops_.push_back(Write{offset, {data.begin(), data.end()}});
    return live_.write_at(offset, data);
  }
  [[nodiscard]] Result<uint64_t> len() const { return live_.len(); }
  [[nodiscard]] Result<void> sync() {
    ops_.push_back(Sync{});
    return {};
  }
  [[nodiscard]] Result<void> truncate(uint64_t n) {
    ops_.push_back(Truncate{n});
    return live_.truncate(n);
  }

  [[nodiscard]] const std::vector<Op>& ops() const { return ops_; }
  [[nodiscard]] const std::vector<uint8_t>& bytes() const { return live_.bytes(); }

  // How many operations since the last sync before `in_flight` have not been synced.
  [[nodiscard]] size_t unsynced_before(size_t in_flight) const {
    size_t n = 0;
    for (size_t i = std::min(in_flight, ops_.size());
         i > 0 && !std::holds_alternative<Sync>(ops_[i - 1]); --i)
      ++n;
    return n;
  }

  // The image a crash leaves while operation `in_flight` runs: everything up to the last sync
  // before it in full; of the unsynced operations after that sync, those whose bit is set in `kept`
  // (bit 0 the earliest: the disk may have written any of them, in any order); then `tear` of the
  // operation in flight (a truncation or sync in flight has not happened). `in_flight` equal to the
  // number of operations gives the image after all of them.
  [[nodiscard]] std::vector<uint8_t> image_at(size_t in_flight) const {
    return image_at(in_flight, Tear{}, ~uint64_t{0});
  }
  [[nodiscard]] std::vector<uint8_t> image_at(size_t in_flight, Tear tear, uint64_t kept) const {
    VecStore s(base_);
    const size_t end = std::min(in_flight, ops_.size());
    const size_t first_unsynced = end - unsynced_before(end);
    for (size_t i = 0; i < end; ++i) {
      if (i >= first_unsynced && i - first_unsynced < 64 && !((kept >> (i - first_unsynced)) & 1))
        continue;
      apply(s, ops_[i]);
    }
    if (in_flight < ops_.size()) {
      if (const auto* w = std::get_if<Write>(&ops_[in_flight])) {
        const size_t landed = static_cast<size_t>(std::min<uint64_t>(tear.landed, w->bytes.size()));
        if (tear.zero_fill && w->offset + w->bytes.size() > s.bytes().size()) {
          const std::vector<uint8_t> zeros(w->offset + w->bytes.size() - s.bytes().size(), 0);
          (void)s.write_at(s.bytes().size(), zeros);
        }
        if (landed > 0) (void)s.write_at(w->offset, std::span(w->bytes).first(landed));
      }
    }
    return s.bytes();
  }

 private:
  static void apply(VecStore& s, const Op& op) {
    if (const auto* w = std::get_if<Write>(&op)) (void)s.write_at(w->offset, w->bytes);
    if (const auto* t = std::get_if<Truncate>(&op)) (void)s.truncate(t->length);
  }

  std::vector<uint8_t> base_;
  VecStore live_;
  std::vector<Op> ops_;
};

}  // namespace tarnwick::testutil
