// Writes the seed corpora of the fuzz targets, made by the engine itself: an in-memory database
// with a collection of every scalar type, one nested with lists, objects, empty objects and
// optionals, one of plain scalars (whose records are also written in the oldest record format),
// schema versions, deletes, a transaction, and checkpoints in one segment and in several, with
// writes after them. Each target's seeds are cut from the images and their segments. Usage:
// seed_generator <corpus directory>.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "catalog/codec.h"
#include "db/database.h"
#include "format/image_layout.h"
#include "format/markers.h"
#include "format/segment.h"
#include "log/tail_scan.h"
#include "record/payload.h"
#include "record/row_value.h"
#include "record/scalar.h"
#include "schema/schema.h"
#include "segments_testing.h"
#include "store/vec_store.h"

using namespace tarnwick;

namespace {

namespace fs = std::filesystem;

// Ends the process with status 1, so callers need no error path after it. The precision argument
// bounds the print to the view's length, since a string_view need not end in a zero byte.
[[noreturn]] void die(std::string_view what) {
  std::fprintf(stderr, "seed_generator: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

// Unwraps a Result or ends the run with the name of the step and the error text. Seeds written
// before the failure stay on disk.
template <class T>
T must(Result<T> r, std::string_view what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().display()));
  // A void Result holds no value to move out, so this line is dropped at compile time for it. That
  // lets the helper serve calls that only succeed or fail.
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

class Corpus {
 public:
  explicit Corpus(fs::path root) : root_(std::move(root)) {}

  // Makes the target's directory when it is first needed. An existing file of that name is
  // truncated, so two seeds of one target must differ in name or the later one replaces the
  // earlier.
  void add(const std::string& target, const std::string& name, std::span<const uint8_t> bytes) {
    fs::create_directories(root_ / target);
    std::ofstream out(root_ / target / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) die("cannot write " + (root_ / target / name).string());
  }
  // The same behind a mode byte.
  void add_with_mode(const std::string& target, const std::string& name, uint8_t mode,
                     std::span<const uint8_t> bytes) {
    // The mode byte goes first because a target reads it before it takes the rest as input:
    // segment_walk, for one, reads bit 0 as a request to repair checksums and bit 1 as an older
    // format minor.
    Bytes framed{mode};
    framed.insert(framed.end(), bytes.begin(), bytes.end());
    add(target, name, framed);
  }

 private:
  fs::path root_;
};

// A u16 length and the bytes, the framing of the fuzz inputs' parts.
void append_part(Bytes& out, std::span<const uint8_t> part) {
  // Low byte first: a part of 300 bytes gets the length bytes 44 and 1, as 1 * 256 + 44 = 300. A
  // part must be at most 65535 bytes, because higher bits of its size are not written.
  out.push_back(static_cast<uint8_t>(part.size()));
  out.push_back(static_cast<uint8_t>(part.size() >> 8));
  out.insert(out.end(), part.begin(), part.end());
}

FieldSpec field(FieldPath path, FieldType type, std::vector<Constraint> constraints = {}) {
  return FieldSpec{std::move(path), std::move(type), std::move(constraints)};
}

// The values made by scalar_row have to meet these constraints, since a row the database refuses
// ends the run through must. A tighter bound here needs a look at that function too.
std::vector<FieldSpec> scalar_fields() {
  return {
      field({"id"}, FieldType::int64()),
      field({"flag"}, FieldType::boolean()),
      field({"count"}, FieldType::int64(), {Constraint::min_i64(-5), Constraint::max_i64(1000)}),
      field({"size"}, FieldType::uint64(), {Constraint::min_u64(1), Constraint::max_u64(1u << 20)}),
      field({"ratio"}, FieldType::float64(), {Constraint::min_f64(-1.5), Constraint::max_f64(2.5)}),
      field({"email"}, FieldType::string(), {Constraint::email(), Constraint::max_length(64)}),
      field({"site"}, FieldType::string(), {Constraint::url(), Constraint::min_length(3)}),
      field({"code"}, FieldType::string(),
            {Constraint::regex("^[a-z]+[0-9]*$"), Constraint::non_empty()}),
      field({"blob"}, FieldType::bytes()),
      field({"ref"}, FieldType::uuid()),
      field({"at"}, FieldType::timestamp()),
      field({"nick"}, FieldType::optional(FieldType::string())),
      field({"color"}, FieldType::enumeration({"red", "green", "blue"})),
      field({"tags"}, FieldType::list(FieldType::string()))};
}

// Every value is fixed or follows from id, so each run makes the same rows. Ids 0 to 10 keep the
// numbers inside the bounds of scalar_fields: id 0 gives count -5, the lowest allowed, and id 10
// gives ratio 2.5, the highest, while id 11 would give 2.75.
Row scalar_row(int64_t id) {
  Row row;
  row.insert("id", ScalarValue::int64(id));
  row.insert("flag", ScalarValue::boolean(id % 2 == 0));
  row.insert("count", ScalarValue::int64(id * 7 - 5));
  row.insert("size", ScalarValue::uint64(static_cast<uint64_t>(id) + 1));
  row.insert("ratio", ScalarValue::float64(0.25 * static_cast<double>(id)));
  row.insert("email", ScalarValue::string(fmt::format("u{}@example.org", id)));
  row.insert("site", ScalarValue::string(fmt::format("https://example.org/{}", id)));
  row.insert("code", ScalarValue::string(fmt::format("ab{}", id)));
  row.insert("blob", ScalarValue::bytes(Bytes{0, 1, static_cast<uint8_t>(id)}));
  // The bytes are zero except the last, which is the low byte of id, so ids 0 to 255 give distinct
  // uuids.
  UuidBytes ref{};
  ref[15] = static_cast<uint8_t>(id);
  row.insert("ref", ScalarValue::uuid(ref));
  row.insert("at", ScalarValue::timestamp(1700000000000000 + id));
  // Odd ids carry a nick and even ids leave the key out, so the optional field is seen both set
  // and absent: rows 1 and 3 have it, rows 2 and 4 do not.
  if (id % 2) row.insert("nick", ScalarValue::string("n" + std::to_string(id)));
  // The string must be one of the variants declared for color. Id 3 gives red; ids 1, 2 and 4 give
  // blue.
  row.insert("color", ScalarValue::string(id % 3 == 0 ? "red" : "blue"));
  row.insert("tags",
             RowValue::list({ScalarValue::string("x"), ScalarValue::string(std::to_string(id))}));
  return row;
}

std::vector<FieldSpec> nested_fields() {
  const FieldType point =
      FieldType::object({field({"x"}, FieldType::float64()),
                         field({"y"}, FieldType::optional(FieldType::boolean()))});
  // A path of several segments places a field inside nested objects: a.b and a.c share one object
  // under a, and deep.er.est sits two objects down. nested_row has to build the same shape.
  return {field({"key"}, FieldType::string()),
          field({"a", "b"}, FieldType::int64()),
          field({"a", "c"}, FieldType::optional(FieldType::list(point))),
          field({"empty"}, FieldType::object({})),
          field({"grid"}, FieldType::list(FieldType::list(FieldType::uint64()))),
          field({"maybe"}, FieldType::optional(FieldType::optional(FieldType::bytes()))),
          field({"deep", "er", "est"}, FieldType::enumeration({"on", "off"}))};
}

// Odd rows have a.c and maybe, even rows leave both out. Within an odd row y depends on i % 3: i =
// 1 gives true and i = 3 gives null, so both states of the optional member occur among rows 1 to
// 4.
Row nested_row(int i) {
  RowValue::Object a;
  a.insert("b", ScalarValue::int64(i));
  if (i % 2) {
    RowValue::Object p;
    p.insert("x", ScalarValue::float64(i / 3.0));
    p.insert("y", i % 3 ? RowValue(ScalarValue::boolean(true)) : RowValue::null());
    a.insert("c", RowValue::list({RowValue::object(std::move(p))}));
  }
  // The innermost object is built first because each level is moved into the one around it: est
  // goes into er, and er into the row under deep. A moved object must not be read again.
  RowValue::Object est;
  est.insert("est", ScalarValue::string(i % 2 ? "on" : "off"));
  RowValue::Object er;
  er.insert("er", RowValue::object(std::move(est)));
  Row row;
  row.insert("key", ScalarValue::string("k" + std::to_string(i)));
  row.insert("a", RowValue::object(std::move(a)));
  row.insert("empty", RowValue::object({}));
  // The second inner list is empty, so one row covers a list with elements and a list without.
  row.insert("grid",
             RowValue::list({RowValue::list({ScalarValue::uint64(1), ScalarValue::uint64(2)}),
                             RowValue::list({})}));
  // The declared type is an optional of an optional, yet the value is given as plain bytes with no
  // wrapper for either layer.
  if (i % 2) row.insert("maybe", ScalarValue::bytes(Bytes{9}));
  row.insert("deep", RowValue::object(std::move(er)));
  return row;
}

// Each type here must stay a bare scalar, with no optional, list or object: add_oldest_records
// changes just the tag byte of these records, and the result matches the old format under that
// condition alone.
std::vector<FieldSpec> plain_fields() {
  return {field({"name"}, FieldType::string()), field({"n"}, FieldType::uint64()),
          field({"ok"}, FieldType::boolean())};
}

Row plain_row(int i) {
  Row row;
  row.insert("name", ScalarValue::string("p" + std::to_string(i)));
  row.insert("n", ScalarValue::uint64(static_cast<uint64_t>(i)));
  row.insert("ok", ScalarValue::boolean(i % 2 == 1));
  return row;
}

// One segment cut out of an image. Header and payload are copies, so they outlive the store they
// were read from. The offset counts from the start of the image and serves to name the seeds.
struct LoggedSegment {
  uint64_t offset;
  SegmentKind kind;
  Bytes header;
  Bytes payload;
};

std::vector<LoggedSegment> segments_of(const Bytes& image) {
  VecStore store(image);
  std::vector<LoggedSegment> out;
  for (const SegmentEntry& e :
       must(testutil::index_log_segments(store, kLogStart), "index the log")) {
    const auto at = image.begin() + static_cast<std::ptrdiff_t>(e.offset);
    out.push_back(LoggedSegment{e.offset, e.kind, Bytes(at, at + kSegmentHeaderSize),
                                must(read_segment_payload(store, e), "read a payload")});
  }
  return out;
}

// Reads four bytes as little-endian: 1, 2, 0, 0 gives 1 + 2 * 256 = 513. Each byte is widened
// before its shift, so a top byte of 128 or more does not reach the sign bit of an int. The caller
// must see to it that at + 3 lies inside the span.
uint32_t u32_at(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The seeds cut from one image: the image itself, its header and slots, and every segment.
void add_image_seeds(Corpus& corpus, const std::string& name, const Bytes& image) {
  corpus.add_with_mode("image_open", name, 0, image);
  corpus.add_with_mode("image_open", name + ".strict", 2, image);
  corpus.add("file_header", name, std::span(image).first(kFileHeaderSize));
  // The two slots lie side by side, so one span takes both, in the order in which the superblock
  // target splits them. Mode 0 leaves their checksums as written.
  corpus.add_with_mode("superblock", name, 0,
                       std::span(image).subspan(kSuperblockSlotA, 2 * kSuperblockSize));
  // The first publish marker is left out because the segment_walk target puts its input after a
  // new empty image, which already has one.
  corpus.add_with_mode("segment_walk", name, 0,
                       std::span(image).subspan(kLogStart + kPublishMarkerSegmentLength));

  // Catalog payloads by collection, in log order, to read each record against.
  std::map<uint32_t, std::vector<Bytes>> catalog;
  // Counts what this image has given so far. The prefixes header and marker keep the two uses of
  // one segment kind apart.
  std::map<std::string, int> seen;
  for (const LoggedSegment& s : segments_of(image)) {
    const std::string base = fmt::format("{}.{}", name, s.offset);
    const int kind = static_cast<int>(s.kind);
    // The post-increment yields 0 the first time, so an image gives one header seed for each kind
    // it holds, named after the first such segment's offset.
    if (seen[fmt::format("header{}", kind)]++ == 0)
      corpus.add_with_mode("segment_header", base, 0, s.header);
    switch (s.kind) {
      case SegmentKind::CatalogChange:
        corpus.add("catalog_payload", base, s.payload);
        // A catalog payload has its collection id at bytes 4 to 7, a record payload at bytes 2 to
        // 5, hence the different offsets for the same key.
        catalog[u32_at(s.payload, 4)].push_back(s.payload);
        break;
      case SegmentKind::Record: {
        // The front() below needs a list that is not empty. This rests on a collection's catalog
        // entry standing before its records in the log, as indexing the map with an unknown id
        // would just add an empty list.
        const auto& entries = catalog[u32_at(s.payload, 2)];
        Bytes input;
        append_part(input, entries.front());
        // The second part is the newest catalog entry when there is more than one so far, and
        // empty otherwise. Row 4 of scalars is logged after schema version 2, so it gets both
        // entries; rows 1 to 3 were logged before it and get an empty second part.
        append_part(input, entries.size() > 1 ? std::span<const uint8_t>(entries.back())
                                              : std::span<const uint8_t>());
        input.insert(input.end(), s.payload.begin(), s.payload.end());
        corpus.add("record_payload", base, input);
        break;
      }
      case SegmentKind::Index: corpus.add("index_payload", base, s.payload); break;
      case SegmentKind::Checkpoint: corpus.add("checkpoint_payload", base, s.payload); break;
      case SegmentKind::Publish:
      case SegmentKind::TxnBegin:
      case SegmentKind::TxnCommit:
        if (seen[fmt::format("marker{}", kind)]++ == 0)
          corpus.add_with_mode("markers", base, 0, s.payload);
        break;
      default: break;
    }
  }
}

// Records of the plain collection in the oldest format: its positional fields are all bare
// scalars, so a tag-2 record read as tag 1 is the same record.
void add_oldest_records(Corpus& corpus, const Bytes& image, uint32_t plain_id) {
  std::vector<Bytes> entries;
  int n = 0;
  for (const LoggedSegment& s : segments_of(image)) {
    if (s.kind == SegmentKind::CatalogChange && u32_at(s.payload, 4) == plain_id)
      entries.push_back(s.payload);
    // Records of other collections are passed over, and so are records met before the collection's
    // first catalog entry, which keeps front() below valid.
    if (s.kind != SegmentKind::Record || u32_at(s.payload, 2) != plain_id || entries.empty())
      continue;
    Bytes input;
    append_part(input, entries.front());
    // An empty part still writes its two length bytes, both zero, so these inputs have the same
    // layout as the record seeds of add_image_seeds.
    append_part(input, {});
    const size_t at = input.size();
    input.insert(input.end(), s.payload.begin(), s.payload.end());
    // The tag is the first byte of the record payload, which starts at this index after the two
    // framed parts. The change is made in the seed's copy, so the segment keeps its own tag.
    input[at] = static_cast<uint8_t>(kRecordTagScalars);
    corpus.add("record_payload", fmt::format("tag1.{}", n++), input);
  }
}

void add_schema_json_seeds(Corpus& corpus) {
  // Each pair is the fields text and the index text of one input. Between them they spell an index
  // kind in three ways, unique, index and non_unique, and the last pair has an empty index list.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {R"([{"path": ["id"], "type": "int64"}, {"path": ["name"], "type": "string",
           "constraints": [{"min_length": 1}, {"max_length": 40}, {"regex": "^[A-Z]"}]},
          {"path": ["mail"], "type": "string", "constraints": [{"email": true}, {"nonempty": true}]},
          {"path": ["home"], "type": {"optional": "string"}, "constraints": [{"url": true}]},
          {"path": ["age"], "type": "uint64", "constraints": [{"min_u64": 1}, {"max_u64": 200}]},
          {"path": ["t"], "type": "int64", "constraints": [{"min_i64": -3}, {"max_i64": 3}]},
          {"path": ["f"], "type": "float64", "constraints": [{"min_f64": -0.5}, {"max_f64": 1e9}]}])",
       R"([{"name": "by_name", "path": ["name"], "kind": "unique"},
           {"name": "by_age", "path": ["age"], "kind": "index"}])"},
      {R"([{"path": ["k"], "type": "uuid"}, {"path": ["a", "b"], "type": "timestamp"},
          {"path": ["l"], "type": {"list": {"list": {"object": [{"path": ["x"], "type": "bool"}]}}}},
          {"path": ["e"], "type": {"enum": ["a", "b"]}}, {"path": ["o"], "type": {"object": []}},
          {"path": ["y"], "type": "bytes"}])",
       R"([{"name": "by_b", "path": ["a", "b"], "kind": "non_unique"}])"},
      {R"([{"path": ["x"], "type": {"optional": {"optional": {"list": "float64"}}}}])", "[]"},
  };
  int n = 0;
  for (const auto& [fields, indexes] : texts) {
    Bytes input;
    // The fields text is framed by its length and the index text runs to the end of the input, so
    // the border needs no separator.
    append_part(input, std::span(reinterpret_cast<const uint8_t*>(fields.data()), fields.size()));
    input.insert(input.end(), indexes.begin(), indexes.end());
    corpus.add("schema_json", fmt::format("schema.{}", n++), input);
  }
}

void add_sql_seeds(Corpus& corpus) {
  // The sql target takes its whole input as statement text, so no mode byte or length is added.
  // The last limit is 10^20 - 1, above the largest unsigned 64-bit value of about 1.8 * 10^19.
  const std::vector<std::string> texts = {
      "SELECT * FROM people",
      "select id, address.city from people where age >= ? order by age desc limit 10",
      "SELECT a.b.c FROM t WHERE (x = ? OR y < ?) AND z <= ? AND w > ? ORDER BY a ASC LIMIT 0",
      "SELECT id FROM t WHERE ((a = ?)) OR b = ? LIMIT 1048576",
      "SELECT * FROM t WHERE a = 'x'",
      "SELECT * FROM t LIMIT 99999999999999999999",
  };
  int n = 0;
  for (const std::string& text : texts)
    corpus.add("sql", fmt::format("sql.{}", n++),
               std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace

// One database grows through the whole run and each snapshot shows it at that moment, so the order
// of the calls decides what the images hold. Moving a write across an add_image_seeds call changes
// the seeds.
int main(int argc, char** argv) {
  if (argc != 2) die("usage: seed_generator <corpus directory>");
  Corpus corpus{fs::path(argv[1])};

  auto db = must(MemoryDatabase::open_in_memory(), "open");
  add_image_seeds(corpus, "empty", db.snapshot_bytes());

  const auto [flat_id, flat_version] =
      must(db.register_collection("scalars", scalar_fields(),
                                  {IndexDef{"by_email", FieldPath{"email"}, IndexKind::Unique},
                                   IndexDef{"by_count", FieldPath{"count"}, IndexKind::NonUnique}},
                                  "id"),
           "register scalars");
  const auto [nested_id, nested_version] = must(
      db.register_collection("nested", nested_fields(),
                             {IndexDef{"by_b", FieldPath{"a", "b"}, IndexKind::NonUnique}}, "key"),
      "register nested");
  const auto [plain_id, plain_version] =
      must(db.register_collection("plain", plain_fields(), {}, "name"), "register plain");
  (void)flat_version, (void)nested_version, (void)plain_version;
  for (int64_t i = 1; i <= 3; ++i) must(db.insert(flat_id, scalar_row(i)), "insert scalars");
  for (int i = 1; i <= 3; ++i) must(db.insert(nested_id, nested_row(i)), "insert nested");
  for (int i = 1; i <= 2; ++i) must(db.insert(plain_id, plain_row(i)), "insert plain");
  // Rows 1 and 3 of scalars are left after this. Row 1 is deleted further down, after the first
  // checkpoint, so it has to stay until then.
  must(db.delete_row(flat_id, ScalarValue::int64(2)), "delete");
  add_image_seeds(corpus, "rows", db.snapshot_bytes());
  add_oldest_records(corpus, db.snapshot_bytes(), plain_id);

  // A second schema version (a new optional field), rows under it, one transaction, a checkpoint,
  // then writes after the checkpoint.
  std::vector<FieldSpec> v2 = scalar_fields();
  v2.push_back(field({"note"}, FieldType::optional(FieldType::string())));
  // The new version brings its full index list: by_email is repeated, and by_count, which is not,
  // is no longer among the collection's current indexes.
  must(db.register_schema_version(flat_id, v2,
                                  {IndexDef{"by_email", FieldPath{"email"}, IndexKind::Unique}}),
       "schema version 2");
  Row later = scalar_row(4);
  later.insert("note", ScalarValue::string("v2"));
  must(db.insert(flat_id, later), "insert v2");
  // The insert of k4 and the delete of k1 are staged together. The next snapshot comes after the
  // commit, so it holds the finished transaction.
  must(db.begin_staging(), "begin");
  must(db.insert(nested_id, nested_row(4)), "insert in transaction");
  must(db.delete_row(nested_id, ScalarValue::string("k1")), "delete in transaction");
  must(db.commit_staging(), "commit");
  add_image_seeds(corpus, "versions", db.snapshot_bytes());
  must(db.checkpoint(), "checkpoint");
  must(db.insert(plain_id, plain_row(7)), "insert after checkpoint");
  must(db.delete_row(flat_id, ScalarValue::int64(1)), "delete after checkpoint");
  add_image_seeds(corpus, "checkpoint", db.snapshot_bytes());
  // A checkpoint of several parts (two entries a list at most), then a write after it.
  must(db.checkpoint({.entries_per_list = 2, .bytes_per_payload = kMaxSegmentPayloadLength}),
       "checkpoint in parts");
  must(db.insert(plain_id, plain_row(8)), "insert after the checkpoint in parts");
  add_image_seeds(corpus, "checkpoint_parts", db.snapshot_bytes());

  // The oldest readable form: a header alone, format minor 2.
  Bytes oldest = db.snapshot_bytes();
  // The image is a copy, so cutting it down to the header leaves the database as it was.
  oldest.resize(kFileHeaderSize);
  oldest[6] = 2;
  corpus.add_with_mode("image_open", "minor2", 0, oldest);
  add_schema_json_seeds(corpus);
  add_sql_seeds(corpus);
  return 0;
}
