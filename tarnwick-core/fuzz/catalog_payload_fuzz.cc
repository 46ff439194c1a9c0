// The catalog payload decoder. A decoded entry re-encodes (as version 4) to bytes that decode to
// the same entry; an entry read from version 4 re-encodes to exactly its input. The entry is then
// applied to an empty catalog whose next id is the entry's, which runs the catalog's own checks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "catalog/catalog.h"
#include "catalog/codec.h"
#include "fuzz_support.h"
#include "test_entry_points.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  auto entry = decode_catalog_entry(input);
  if (!entry) return 0;
  const Bytes encoded = encode_catalog_entry(*entry);
  auto again = decode_catalog_entry(encoded);
  fuzz::check(again && *again == *entry, "re-encoded entry decodes to the same entry");
  if (fuzz::get_le(input, 2) == kCatalogPayloadVersion)
    fuzz::check(std::ranges::equal(encoded, input), "version-4 entry re-encodes to its bytes");

  Catalog catalog = EngineTesting::catalog_with_next_id(entry->collection_id());
  if (apply_catalog_entry(catalog, *entry)) {
    const CollectionDef* def = catalog.find(entry->collection_id());
    fuzz::check(def != nullptr, "an applied entry's collection is in the catalog");
  }
  return 0;
}
