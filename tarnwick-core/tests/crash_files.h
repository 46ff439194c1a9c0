// A power-loss model of the file system, for operations that replace a file under its path.
//
// `CrashFiles` is a `FileOps` that does what the operating system's does and records, besides,
// every data write and sync of the files it makes, and every change and sync of the directory.
// From that record it rebuilds every image a power loss at any moment could leave under one path
// (`crash_images`):
//   - directory entries: every change up to the last directory sync before the crash is kept; of
//     the changes after it, any subset (in their order);
//   - file contents: every write up to the file's last sync before the crash is kept; of the
//     writes after it, each is cut at the 512-byte sectors of the file, and every sector holds its
//     synced bytes with any subset of the pieces that fell into it applied in any order (a disk
//     writes sectors in any order, and may write one sector more than once);
//   - file length: either only as far as the pieces kept reach (never below its synced length), or
//     the length of every write made (the length was updated first, the missing data reads as
//     zeros).
// The file the path names when recording starts can be given with its bytes, and whether its
// directory entry is durable yet (a file just made by an open is not). Store operations made on
// that file itself, in place, can be added to the record too (`record_in_place`).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "fault_store.h"
#include "platform/file_swap.h"
#include "util/bytes.h"

namespace tarnwick::testutil {

class CrashFiles : public FileOps {
 public:
  static constexpr uint64_t kSector = 512;

  // Watches `path` (resolved through symbolic links), which holds `before` (none: no file); its
  // entry is durable when `entry_durable`. With `unnamed_files` false, temporary files are made
  // under their names, as on a file system without unnamed files.
  CrashFiles(const std::string& path, std::optional<Bytes> before, bool entry_durable,
             bool unnamed_files = true)
      : path_(std::filesystem::weakly_canonical(path).string()), unnamed_files_(unnamed_files) {
    contents_.push_back(before.value_or(Bytes{}));
    if (before) {
      if (entry_durable) {
        durable_names_[path_] = kWatched;
      } else {
        ops_.push_back(Link{path_, kWatched});
      }
    }
  }

  Result<TemporaryFile> create_temporary(const std::string& temporary) override {
    Result<TemporaryFile> made = FileOps::create_temporary(temporary);
    if (!unnamed_files_) {
      if (made) made->file.close();
      auto named = FileOps::create_new(temporary);
      if (!named) return fail(std::move(named.error()));
      made = TemporaryFile{.file = std::move(*named), .named = true};
    }
    if (!made) return made;
    const size_t inode = contents_.size();
    contents_.emplace_back();
    inode_of_fd_[made->file.descriptor()] = inode;
    if (made->named) ops_.push_back(Link{canonical(temporary), inode});
    return made;
  }
  Result<void> write_at(PlatformFile& file, uint64_t offset,
                        std::span<const uint8_t> bytes) override {
    auto r = FileOps::write_at(file, offset, bytes);
    if (r) ops_.push_back(Write{inode_of(file), offset, Bytes(bytes.begin(), bytes.end())});
    return r;
  }
  Result<void> sync(const PlatformFile& file) override {
    auto r = FileOps::sync(file);
    if (r) ops_.push_back(Sync{inode_of(file)});
    return r;
  }
  Result<void> name_temporary(TemporaryFile& file, const std::string& temporary) override {
    const bool was_named = file.named;
    auto r = FileOps::name_temporary(file, temporary);
    if (r && !was_named) ops_.push_back(Link{canonical(temporary), inode_of(file.file)});
    return r;
  }
  Result<void> rename(const std::string& from, const std::string& to) override {
    auto r = FileOps::rename(from, to);
    if (r) ops_.push_back(Rename{canonical(from), canonical(to)});
    return r;
  }
  Result<void> remove(const std::string& path) override {
    auto r = FileOps::remove(path);
    if (r) ops_.push_back(Remove{canonical(path)});
    return r;
  }
  Result<void> sync_directory_of(const std::string& path) override {
    auto r = FileOps::sync_directory_of(path);
    if (r) ops_.push_back(DirSync{});
    return r;
  }

  // Adds the writes, truncations and syncs of a store over the watched file itself.
  void record_in_place(const std::vector<CrashStore::Op>& store_ops) {
    for (const CrashStore::Op& op : store_ops) {
      if (const auto* w = std::get_if<CrashStore::Write>(&op)) {
        ops_.push_back(Write{kWatched, w->offset, w->bytes});
      } else if (const auto* t = std::get_if<CrashStore::Truncate>(&op)) {
        ops_.push_back(Truncate{kWatched, t->length});
      } else {
        ops_.push_back(Sync{kWatched});
      }
    }
  }

  [[nodiscard]] size_t operations() const { return ops_.size(); }

  // Every distinct image of the watched path that a power loss before, between or after the
  // recorded operations can leave; none for no file. Where one crash point allows more than
  // `most` contents of a file, `most` of them are drawn at random (a fixed seed) instead.
  [[nodiscard]] std::set<std::optional<Bytes>> crash_images(size_t most = 4096) const {
    std::set<std::optional<Bytes>> out;
    for (size_t crash = 0; crash <= ops_.size(); ++crash) {
      size_t dir_synced = 0;  // operations before this one have durable directory changes
      for (size_t i = 0; i < crash; ++i)
        if (std::holds_alternative<DirSync>(ops_[i])) dir_synced = i + 1;
      std::vector<size_t> pending;
      for (size_t i = dir_synced; i < crash; ++i)
        if (is_directory_change(ops_[i])) pending.push_back(i);
      EXPECT_LT(pending.size(), 16u);
      for (uint64_t kept = 0; kept < (uint64_t{1} << pending.size()); ++kept) {
        std::map<std::string, size_t> names = durable_names_;
        for (size_t i = 0; i < dir_synced; ++i) apply_directory_change(names, ops_[i]);
        for (size_t j = 0; j < pending.size(); ++j)
          if ((kept >> j) & 1) apply_directory_change(names, ops_[pending[j]]);
        const auto it = names.find(path_);
        if (it == names.end()) {
          out.insert(std::nullopt);
          continue;
        }
        for (Bytes& content : contents_at(it->second, crash, most)) out.insert(std::move(content));
      }
    }
    return out;
  }

 private:
  static constexpr size_t kWatched = 0;
  struct Write {
    size_t inode;
    uint64_t offset;
    Bytes bytes;
  };
  struct Truncate {
    size_t inode;
    uint64_t length;
  };
  struct Sync {
    size_t inode;
  };
  struct Link {
    std::string name;
    size_t inode;
  };
  struct Rename {
    std::string from, to;
  };
  struct Remove {
    std::string name;
  };
  struct DirSync {};
  using Op = std::variant<Write, Truncate, Sync, Link, Rename, Remove, DirSync>;

  static std::string canonical(const std::string& path) {
    return std::filesystem::weakly_canonical(path).string();
  }
  size_t inode_of(const PlatformFile& file) const {
    const auto it = inode_of_fd_.find(file.descriptor());
    EXPECT_NE(it, inode_of_fd_.end()) << "a file this model did not make";
    return it == inode_of_fd_.end() ? kWatched : it->second;
  }
  static bool is_directory_change(const Op& op) {
    return std::holds_alternative<Link>(op) || std::holds_alternative<Rename>(op) ||
           std::holds_alternative<Remove>(op);
  }
  static void apply_directory_change(std::map<std::string, size_t>& names, const Op& op) {
    if (const auto* l = std::get_if<Link>(&op)) names[l->name] = l->inode;
    if (const auto* r = std::get_if<Rename>(&op)) {
      const auto it = names.find(r->from);
      if (it == names.end()) return;  // its source never reached the disk
      const size_t inode = it->second;
      names.erase(it);
      names[r->to] = inode;
    }
    if (const auto* d = std::get_if<Remove>(&op)) names.erase(d->name);
  }
  static void apply_data(Bytes& content, const Op& op) {
    if (const auto* w = std::get_if<Write>(&op)) {
      const size_t end = static_cast<size_t>(w->offset) + w->bytes.size();
      if (content.size() < end) content.resize(end, 0);
      std::ranges::copy(w->bytes, content.begin() + static_cast<std::ptrdiff_t>(w->offset));
    }
    if (const auto* t = std::get_if<Truncate>(&op)) content.resize(static_cast<size_t>(t->length));
  }
  static size_t inode_of_op(const Op& op) {
    if (const auto* w = std::get_if<Write>(&op)) return w->inode;
    if (const auto* t = std::get_if<Truncate>(&op)) return t->inode;
    if (const auto* s = std::get_if<Sync>(&op)) return s->inode;
    return SIZE_MAX;
  }

  // One piece of an unsynced write: the bytes it puts into one sector.
  struct Piece {
    uint64_t offset;
    Bytes bytes;
  };
  // What one sector may hold after the crash, and how far into the file the pieces applied reach.
  struct SectorState {
    Bytes bytes;
    uint64_t reach = 0;
    friend bool operator<(const SectorState& a, const SectorState& b) {
      return std::tie(a.bytes, a.reach) < std::tie(b.bytes, b.reach);
    }
  };

  // The contents file `inode` may have after a crash while operation `crash` runs.
  std::vector<Bytes> contents_at(size_t inode, size_t crash, size_t most) const {
    size_t synced = 0;  // operations on the file before this one are durable
    for (size_t i = 0; i < crash; ++i)
      if (std::holds_alternative<Sync>(ops_[i]) && inode_of_op(ops_[i]) == inode) synced = i + 1;
    Bytes durable = contents_[inode];
    std::vector<Piece> pieces;
    uint64_t written_end = 0;
    for (size_t i = 0; i < crash; ++i) {
      if (inode_of_op(ops_[i]) != inode) continue;
      if (i < synced) {
        apply_data(durable, ops_[i]);
        continue;
      }
      const auto* w = std::get_if<Write>(&ops_[i]);
      if (w == nullptr) {
        EXPECT_FALSE(std::holds_alternative<Truncate>(ops_[i])) << "an unsynced truncation";
        continue;
      }
      written_end = std::max<uint64_t>(written_end, w->offset + w->bytes.size());
      for (uint64_t at = w->offset; at < w->offset + w->bytes.size();) {
        const uint64_t end =
            std::min<uint64_t>((at / kSector + 1) * kSector, w->offset + w->bytes.size());
        pieces.push_back(
            Piece{at, Bytes(w->bytes.begin() + static_cast<std::ptrdiff_t>(at - w->offset),
                            w->bytes.begin() + static_cast<std::ptrdiff_t>(end - w->offset))});
        at = end;
      }
    }
    if (pieces.empty()) return {durable};

    // Every state of every sector the pieces fall into.
    std::map<uint64_t, std::vector<size_t>> by_sector;
    for (size_t p = 0; p < pieces.size(); ++p) by_sector[pieces[p].offset / kSector].push_back(p);
    const uint64_t full_length = std::max<uint64_t>(durable.size(), written_end);
    Bytes base = durable;
    base.resize(static_cast<size_t>(full_length), 0);
    std::vector<uint64_t> sectors;
    std::vector<std::vector<SectorState>> states;
    for (const auto& [sector, members] : by_sector) {
      std::set<SectorState> seen;
      const uint64_t start = sector * kSector;
      const uint64_t stop = std::min<uint64_t>(start + kSector, full_length);
      const Bytes synced_bytes(base.begin() + static_cast<std::ptrdiff_t>(start),
                               base.begin() + static_cast<std::ptrdiff_t>(stop));
      EXPECT_LE(members.size(), 6u);
      for (uint64_t subset = 0; subset < (uint64_t{1} << members.size()); ++subset) {
        std::vector<size_t> chosen;
        for (size_t j = 0; j < members.size(); ++j)
          if ((subset >> j) & 1) chosen.push_back(members[j]);
        do {
          SectorState s{synced_bytes, 0};
          for (size_t p : chosen) {
            std::ranges::copy(pieces[p].bytes, s.bytes.begin() + static_cast<std::ptrdiff_t>(
                                                                     pieces[p].offset - start));
            s.reach = std::max<uint64_t>(s.reach, pieces[p].offset + pieces[p].bytes.size());
          }
          seen.insert(std::move(s));
        } while (std::next_permutation(chosen.begin(), chosen.end()));
      }
      sectors.push_back(sector);
      states.emplace_back(seen.begin(), seen.end());
    }

    // One content per choice of a state for every sector and of the length rule.
    const auto content_of = [&](const std::vector<size_t>& choice, bool length_first) {
      Bytes out = base;
      uint64_t reach = durable.size();
      for (size_t k = 0; k < sectors.size(); ++k) {
        const SectorState& s = states[k][choice[k]];
        std::ranges::copy(s.bytes, out.begin() + static_cast<std::ptrdiff_t>(sectors[k] * kSector));
        reach = std::max(reach, s.reach);
      }
      if (!length_first) out.resize(static_cast<size_t>(reach));
      return out;
    };
    double combinations = 2;
    for (const auto& s : states) combinations *= static_cast<double>(s.size());
    std::vector<Bytes> out;
    std::vector<size_t> choice(sectors.size(), 0);
    if (combinations <= static_cast<double>(most)) {
      for (;;) {
        out.push_back(content_of(choice, false));
        out.push_back(content_of(choice, true));
        size_t k = 0;
        while (k < choice.size() && ++choice[k] == states[k].size()) choice[k++] = 0;
        if (k == choice.size()) break;
      }
      return out;
    }
    std::mt19937_64 rng(0x5eed'c0de);
    for (size_t n = 0; n < most; ++n) {
      for (size_t k = 0; k < choice.size(); ++k) choice[k] = rng() % states[k].size();
      out.push_back(content_of(choice, (rng() & 1) != 0));
    }
    return out;
  }

  std::string path_;
  bool unnamed_files_;
  std::map<std::string, size_t> durable_names_;  // the entries durable before any operation
  std::vector<Bytes> contents_;                  // each file's content before any operation
  std::map<int, size_t> inode_of_fd_;
  std::vector<Op> ops_;
};

}  // namespace tarnwick::testutil
