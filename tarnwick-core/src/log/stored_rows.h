// The schema version a stored row is written back under, by the writers of whole images (a
// checkpoint, a compacted file).
//
// A stored row is what its last write or replay left, under the schema version current then. A
// forced schema version does not touch the rows already stored: after one that drops a field, a
// row still holds it; after one that adds a field, a row still lacks it. A read returns the row as
// stored, so an image must give back the same row when it is read: the row is written as a record
// of the newest version whose layout it fills exactly, which replay and checkpoint load decode
// with that version's own field list. Only a row that fills no version's layout (a state that no
// write or replay produces) is written under the current version, as a write of it would store it.
//
// A row fills the layout of a version exactly when its record, decoded, rebuilds the same row:
//   - the row holds the primary key and one value at the path of every value field of the version
//     (none absent, not even an Optional one, which a record would bring back as Null), and
//     nothing else;
//   - every value has its field's type at every depth: Null only under Optional, a scalar of the
//     type's own tag, a String for an Enum, and an Object with exactly the members its type names
//     (the record codec writes no others).
//
// Not thread-safe; one per image being written. Borrows the collection definition, which must
// outlive it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "record/row_value.h"
#include "schema/schema.h"

namespace tarnwick {

// The field list of version `v` of a collection: its own, or the current one for a version the
// collection does not keep (the catalog keeps every one; a decoder reads a record of a missing
// version with the current fields too).
[[nodiscard]] const std::vector<FieldSpec>& version_fields(const CollectionDef& def, uint32_t v);

class StoredRowVersions {
 public:
  // What a record of one version carries besides the key, in schema order: the positional fields
  // of a flat version, every field except the primary one of a nested version (payload tag 3).
  struct Layout {
    std::vector<FieldSpec> value_fields;
    bool nested = false;
  };

  // Precondition: `def` has a primary field (the callers refuse a collection without one first).
  explicit StoredRowVersions(const CollectionDef& def) : def_(&def) {}

  // The newest version whose layout `row` fills exactly; none when no version's layout fits.
  [[nodiscard]] std::optional<uint32_t> version_of(const Row& row);

  // The layout of version `v`, from `version_fields`.
  [[nodiscard]] const Layout& layout(uint32_t v);

 private:
  [[nodiscard]] bool fills(const Layout& layout, const Row& row) const;

  const CollectionDef* def_;
  std::map<uint32_t, Layout> layouts_;
};

}  // namespace tarnwick
