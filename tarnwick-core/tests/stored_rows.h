// The rows of a row table as a comparable list, for the tests and the fuzz targets (no test
// framework needed).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "record/row_value.h"
#include "state/row_table.h"
#include "util/bytes.h"

namespace tarnwick::enginetest {

// Every (collection id, key, decoded row) of a row table, in key order: comparable across opens.
struct TableRow {
  uint32_t collection_id;
  Bytes pk;
  Row row;
  friend bool operator==(const TableRow&, const TableRow&) = default;
};
inline std::vector<TableRow> all_rows(const RowTable& rows) {
  std::vector<TableRow> out;
  rows.for_each([&](uint32_t id, std::span<const uint8_t> pk, const StoredRow& row) {
    out.push_back(TableRow{id, Bytes(pk.begin(), pk.end()), row.decode()});
  });
  return out;
}

}  // namespace tarnwick::enginetest
