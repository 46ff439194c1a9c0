// The row write path: turning one `Row` into the record payload that goes to the log, the row as
// the row table stores it, and the index entries that keep the index state in step.
//
// `prepare_row_write` runs the checks of a row write in a fixed order of precedence:
//   1. the collection exists (UnknownCollection), 2. it has a primary field (NoPrimaryKey),
//   3. the field is a top-level field (PrimaryFieldNotFound), then the steps of the collection's
//   write plan (catalog/write_plan.h): 4. of a scalar type (Validation), 5. the row holds a value
//   for it (RowMissingPrimary), 6. the value fits the field, 7. a Float64 key is finite, 8. and 9.
//   the whole row fits the schema (flat or nested form),
// so a row without a primary-key value fails with RowMissingPrimary even when other fields are
// wrong too. It reads the catalog only; `CoreDatabase::insert` and `CoreDatabase::delete_row`
// (row_write_impl.h) add the lookup of the stored row, the unique check and the write.
//
// The stored row holds the primary field under its name and one value for every other field of
// the current schema at its path: the input's value, or Null for an absent Optional field.
#pragma once

#include <cstdint>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/write_plan.h"
#include "db/database.h"
#include "error/error.h"
#include "index/payload.h"

namespace tarnwick {

// Prepares `row` for the collection against `catalog` (the staged catalog inside a transaction,
// else the live one): steps 1 to 3 here, the rest by the collection's `RowWritePlan`, which makes
// the index entries in `entries` (see `RowWritePlan::prepare`).
[[nodiscard]] Result<PreparedRowWrite> prepare_row_write(const Catalog& catalog,
                                                         uint32_t collection_id, Row row,
                                                         std::vector<IndexEntry> entries = {});

}  // namespace tarnwick
