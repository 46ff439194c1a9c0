// What the benchmarks of a file database at several sizes share: the database in a temporary
// directory of its own, filled once per size and kept for the rest of the run.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "db/database.h"

namespace tarnwick {

namespace bench {
// The value of a result that must succeed; a failure ends the run with its message.
template <class T>
T must(Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().display().c_str());
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The flat user row of the commit and engine benchmarks: id, email (unique), score, team.
inline Row flat_user(int64_t id) {
  Row row;
  row.insert("email", ScalarValue::string("user" + std::to_string(id) + "@example.org"));
  row.insert("id", ScalarValue::int64(id));
  row.insert("score", ScalarValue::int64(id % 1000));
  row.insert("team", ScalarValue::string("team" + std::to_string(id % 64)));
  return row;
}
}  // namespace bench

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when absent.
inline uint64_t proc_status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) return std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
  }
  return 0;
}

struct FileDbFixture {
  using FileDb = CoreDatabase<Pager>;

  // A new, empty database "db.tarnwick" in a new directory named after `name`.
  explicit FileDbFixture(const char* name) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    path = dir + "/db.tarnwick";
    auto opened = FileDb::open(path, RecoveryMode::AutoTruncate, true);
    if (!opened) std::abort();
    db.emplace(std::move(*opened));
  }
  ~FileDbFixture() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
  FileDbFixture(const FileDbFixture&) = delete;
  FileDbFixture& operator=(const FileDbFixture&) = delete;

  // Inserts row(0) .. row(rows - 1) into the collection in one transaction.
  template <class MakeRow>
  void fill(uint32_t collection_id, int64_t rows, MakeRow&& row) {
    if (!db->begin_staging()) std::abort();
    for (int64_t id = 0; id < rows; ++id)
      if (!db->insert(collection_id, row(id))) std::abort();
    if (!db->commit_staging()) std::abort();
    next_id = rows;
  }

  std::string dir, path;
  std::optional<FileDb> db;
  int64_t next_id = 0;  // the id of the next row a benchmark inserts
};

// The fixture of `rows` rows, built on its first use.
template <class Fixture>
Fixture& fixture_of(int64_t rows) {
  static std::map<int64_t, std::unique_ptr<Fixture>> fixtures;
  auto& f = fixtures[rows];
  if (!f) f = std::make_unique<Fixture>(rows);
  return *f;
}

}  // namespace tarnwick
