// The schema JSON reader. Input: a u16-length-prefixed fields text, then the indexes text.
//
// Every refusal is valid UTF-8, whatever bytes the text holds. A schema that parses and passes the
// registration checks stores a catalog payload that decodes to the same entry: registration never
// writes what the next open would refuse.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "catalog/catalog.h"
#include "catalog/codec.h"
#include "convert/schema_json.h"
#include "fuzz_support.h"
#include "util/unicode.h"

using namespace tarnwick;

namespace {
std::string_view text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputReader in({data, size});
  const auto fields_text = in.part();
  auto fields = py::parse_fields_json(text(fields_text));
  if (!fields) {
    fuzz::check(is_valid_utf8(fields.error().message), "a refusal of fields is valid UTF-8");
    return 0;
  }
  auto indexes = py::parse_indexes_json(text(in.rest()), *fields);
  if (!indexes) {
    fuzz::check(is_valid_utf8(indexes.error().message), "a refusal of indexes is valid UTF-8");
    return 0;
  }

  CatalogEntry entry = CatalogEntry::CreateCollection{
      .collection_id = 1, .name = "c", .schema_version = 1, .fields = *fields, .indexes = *indexes};
  if (!prepare_registration_entry(entry)) return 0;
  auto decoded = decode_catalog_entry(encode_catalog_entry(entry));
  fuzz::check(decoded && *decoded == entry,
              "a registered schema's payload decodes to the same entry");
  Catalog catalog;
  if (check_catalog_entry(catalog, entry))
    fuzz::check(apply_catalog_entry(catalog, entry).has_value(), "a checked entry applies");
  return 0;
}
