// The read operations of the database object: members of `CoreDatabase` (db/database.h), defined
// in read_impl.h and instantiated in database.cc for the two stores, and the part of them that
// works on a chosen state (defined in read.cc).
#pragma once

#include <cstdint>

#include "catalog/catalog.h"
#include "db/database.h"
#include "error/error.h"
#include "record/row_value.h"
#include "record/scalar.h"
#include "state/row_table.h"

namespace tarnwick {

// The stored row of `key` in the collection, shared with the row table (rows are never changed in
// place); null when there is no such row. Errors:
// UnknownCollection, NoPrimaryKey, PrimaryFieldNotFound, and PrimaryKeyTypeMismatch when the key's
// scalar type is not exactly the primary field's type.
[[nodiscard]] Result<RowPtr> lookup_row_by_primary_key(const Catalog& catalog, const RowTable& rows,
                                                       uint32_t collection_id,
                                                       const ScalarValue& key);

}  // namespace tarnwick
