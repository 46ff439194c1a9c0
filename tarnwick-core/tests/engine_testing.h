// Helpers of the database-object tests: the two store kinds behind one interface, a small "users"
// collection registered the way the catalog operations write a collection, and its rows.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "db/database.h"
#include "error/error.h"
#include "format/segment.h"
#include "record/row_value.h"
#include "record/scalar.h"
#include "stored_rows.h"

namespace tarnwick::enginetest {

inline FieldSpec field(std::string name, FieldType type, std::vector<Constraint> constraints = {}) {
  return FieldSpec{FieldPath{std::move(name)}, std::move(type), std::move(constraints)};
}

// users: id (Int64, primary), email (String, unique "by_email"), team (String, non-unique
// "by_team"), nick (Optional String).
inline std::vector<FieldSpec> users_fields() {
  return {field("id", FieldType::int64()),
          field("email", FieldType::string(), {Constraint::min_length(3)}),
          field("team", FieldType::string()),
          field("nick", FieldType::optional(FieldType::string()))};
}
inline std::vector<IndexDef> users_indexes() {
  return {IndexDef{"by_email", FieldPath{"email"}, IndexKind::Unique},
          IndexDef{"by_team", FieldPath{"team"}, IndexKind::NonUnique}};
}

// Registers a collection as a CreateCollection catalog change with the next id; returns the id.
template <class Db>
Result<uint32_t> register_collection_entry(Db& db, std::string name, std::vector<FieldSpec> fields,
                                           std::vector<IndexDef> indexes, std::string primary) {
  const uint32_t id = db.write_state().catalog.next_collection_id();
  CatalogEntry entry = CatalogEntry::CreateCollection{.collection_id = id,
                                                      .name = std::move(name),
                                                      .schema_version = 1,
                                                      .fields = std::move(fields),
                                                      .indexes = std::move(indexes),
                                                      .primary_field = std::move(primary)};
  if (auto r = db.write_catalog_change(std::move(entry)); !r) return fail(std::move(r.error()));
  return id;
}

template <class Db>
Result<uint32_t> register_users(Db& db, std::string name = "users") {
  return register_collection_entry(db, std::move(name), users_fields(), users_indexes(), "id");
}

inline Row user(int64_t id, std::string email, std::string team = "core",
                std::optional<std::string> nick = std::nullopt) {
  Row row;
  row.insert("id", ScalarValue::int64(id));
  row.insert("email", ScalarValue::string(std::move(email)));
  row.insert("team", ScalarValue::string(std::move(team)));
  if (nick) row.insert("nick", ScalarValue::string(std::move(*nick)));
  return row;
}

// The row as stored: an absent nick is an explicit Null.
inline Row stored_user(int64_t id, std::string email, std::string team = "core",
                       std::optional<std::string> nick = std::nullopt) {
  Row row = user(id, std::move(email), std::move(team), nick);
  if (!nick) row.insert("nick", RowValue::null());
  return row;
}

inline Bytes key_of(int64_t id) { return scalar_key_bytes(ScalarValue::int64(id)); }
inline Bytes key_of(std::string s) { return scalar_key_bytes(ScalarValue::string(std::move(s))); }

// The kinds and ops of the segments of an image's log, walked from the log start.
struct LoggedSegment {
  SegmentKind kind;
  Bytes payload;
};
inline std::vector<LoggedSegment> logged_segments(const Bytes& image) {
  std::vector<LoggedSegment> out;
  uint64_t at = kLogStart;
  while (at + kSegmentHeaderSize <= image.size()) {
    auto header = decode_segment_header(std::span(image).subspan(at, kSegmentHeaderSize));
    if (!header) break;
    const uint64_t begin = at + kSegmentHeaderSize;
    if (header->payload_length > image.size() - begin) break;
    out.push_back(LoggedSegment{
        header->kind,
        Bytes(image.begin() + static_cast<std::ptrdiff_t>(begin),
              image.begin() + static_cast<std::ptrdiff_t>(begin + header->payload_length))});
    at = begin + header->payload_length;
  }
  return out;
}

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-engine-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The two store kinds. `open` gives a new writable database; `reopen` destroys the database and
// opens what it wrote (the file again, or the image's bytes).
struct FileKind {
  using Db = CoreDatabase<Pager>;
  TempDir dir;
  [[nodiscard]] std::string db_path() const { return dir.path() + "/db.tarnwick"; }
  Result<Db> open() { return Db::open(db_path(), RecoveryMode::AutoTruncate, true); }
  Result<Db> reopen(std::optional<Db>& db) {
    db.reset();
    return open();
  }
  static Bytes image(const Db& db) {
    auto len = db.store().len();
    Bytes out(len ? static_cast<size_t>(*len) : 0);
    (void)db.store().read_at(0, out);
    return out;
  }
};

struct MemoryKind {
  using Db = CoreDatabase<VecStore>;
  Result<Db> open() { return Db::open_in_memory(); }
  Result<Db> reopen(std::optional<Db>& db) {
    Bytes bytes = db->snapshot_bytes();
    db.reset();
    return Db::open_snapshot_bytes(std::move(bytes));
  }
  static Bytes image(const Db& db) { return db.snapshot_bytes(); }
};

inline const SchemaError* schema_error(const EngineError& e) { return e.get_if<SchemaError>(); }
inline bool is_schema(const EngineError& e, SchemaError::Kind k) {
  const SchemaError* s = schema_error(e);
  return s != nullptr && s->kind == k;
}

}  // namespace tarnwick::enginetest
