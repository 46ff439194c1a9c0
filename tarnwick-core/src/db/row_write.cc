#include "db/row_write.h"

#include "db/row_write_impl.h"

namespace tarnwick {

using row_write_detail::find_primary_field;

Result<PreparedRowWrite> prepare_row_write(const Catalog& catalog, uint32_t collection_id, Row row,
                                           std::vector<IndexEntry> entries) {
  auto primary = find_primary_field(catalog, collection_id);
  if (!primary) return fail(std::move(primary.error()));
  return primary->collection->write_plan->prepare(std::move(row), std::move(entries));
}

}  // namespace tarnwick
