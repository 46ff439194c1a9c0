// The rows of a row table, walked or as a comparable list, for the tests and the fuzz targets (no
// test framework needed).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "record/row_value.h"
#include "state/row_table.h"
#include "util/bytes.h"

namespace tarnwick {

// Calls fn(collection_id, pk_bytes, row) for every row of every collection, in key order.
template <class Fn>
void for_each_row(const RowTable& rows, Fn&& fn) {
  for (auto it = rows.tree().begin(); it != rows.tree().end(); ++it) {
    const std::string& key = it.key();
    const auto* bytes = reinterpret_cast<const uint8_t*>(key.data()) + 4;
    fn(RowTable::collection_of_key(key), std::span<const uint8_t>(bytes, key.size() - 4),
       *it.value());
  }
}

}  // namespace tarnwick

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
  for_each_row(rows, [&](uint32_t id, std::span<const uint8_t> pk, const StoredRow& row) {
    out.push_back(TableRow{id, Bytes(pk.begin(), pk.end()), row.decode()});
  });
  return out;
}

}  // namespace tarnwick::enginetest
