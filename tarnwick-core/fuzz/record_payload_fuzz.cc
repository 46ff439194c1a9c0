// Record payloads of every layout (tags 1, 2 and 3), read against a catalog the input describes.
// Input: a u16-length-prefixed CreateCollection catalog payload, a u16-length-prefixed catalog
// payload applied after it (a CreateSchemaVersion; empty for none), then the record payload.
//
// A record of the collection's current version re-encodes to a payload that reads back to the same
// record (not always to its input: any non-zero byte reads as a true Bool, and tag-3 paths may come
// in any order). Not when an Object type names two members alike: the decoder keeps the later
// member's value under the name, which the earlier member's type may not take. The record is then
// applied to an empty row table, which validates the merged row.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/codec.h"
#include "fuzz_support.h"
#include "log/replay.h"
#include "record/payload.h"
#include "record/payload_v2.h"
#include "record/row_materialize.h"
#include "state/row_table.h"
#include "test_entry_points.h"

using namespace tarnwick;

namespace {

bool apply(Catalog& catalog, std::span<const uint8_t> bytes) {
  auto entry = decode_catalog_entry(bytes);
  return entry && apply_catalog_entry(catalog, std::move(*entry));
}

// The fields a record of the current version carries, in the order the writers pass them.
std::vector<FieldSpec> value_fields(const CollectionDef& def, bool nested) {
  const std::string& primary = *def.primary_field;
  std::vector<FieldSpec> out;
  if (nested) {
    for (const FieldSpec& f : def.fields)
      if (!(f.path.size() == 1 && f.path.first() == primary)) out.push_back(f);
  } else {
    for (const FieldSpec* f : positional_fields(def.fields, primary)) out.push_back(*f);
  }
  return out;
}

// Whether every Object type under `type` names its members apart.
bool distinct_members(const FieldType& type) {
  switch (type.tag()) {
    case FieldTypeTag::Optional:
    case FieldTypeTag::List: return distinct_members(type.inner());
    case FieldTypeTag::Object: {
      std::set<std::string_view> names;
      for (const FieldSpec& m : type.members()) {
        if (!names.insert(m.path.first()).second || !distinct_members(m.type)) return false;
      }
      return true;
    }
    default: return true;
  }
}

void check_round_trip(const Catalog& catalog, const CatalogRecord& read) {
  const CollectionDef& def = *read.def;
  const RecordPayload& record = read.record;
  if (record.schema_version != def.current_version) return;
  if (!std::ranges::all_of(def.fields, [](const FieldSpec& f) { return distinct_members(f.type); }))
    return;
  const FieldSpec* primary = primary_field_spec(def.fields, *def.primary_field);
  const bool nested = is_nested_schema(def.fields);
  std::vector<RecordFieldValue> values;
  if (record.op != RecordOp::Delete) {
    auto listed = materialize_row(record.values, value_fields(def, nested));
    fuzz::check(listed.has_value(), "a decoded record holds every value field");
    values = std::move(*listed);
  }
  auto encoded =
      nested ? encode_record_payload_paths(def.collection_id, record.schema_version, record.op,
                                           record.key, primary->type, values)
             : encode_record_payload_positional(def.collection_id, record.schema_version, record.op,
                                                record.key, primary->type, values);
  fuzz::check(encoded.has_value(), "a decoded record re-encodes");
  auto again = decode_catalog_record(*encoded, catalog);
  fuzz::check(again && again->record == record, "re-encoded record decodes to the same record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputReader in({data, size});
  const auto create = in.part();
  const auto change = in.part();
  const auto payload = in.rest();
  auto first = decode_catalog_entry(create);
  if (!first || first->kind() != 1) return 0;
  Catalog catalog = EngineTesting::catalog_with_next_id(first->collection_id());
  if (!apply_catalog_entry(catalog, std::move(*first))) return 0;
  if (!change.empty() && !apply(catalog, change)) return 0;

  auto read = decode_catalog_record(payload, catalog);
  if (!read) return 0;
  check_round_trip(catalog, *read);
  RowTable rows;
  (void)apply_record_segment(payload, catalog, rows);
  return 0;
}
