#include "db/row_write.h"

namespace tarnwick {

using row_write_detail::find_primary_field;

void mark_record_as_update(Bytes& record_payload) {
  // The op byte follows tag, collection id and schema version (record/payload.h).
  if (record_payload.size() > kRecordFixedHeaderBytes - 1)
    record_payload[kRecordFixedHeaderBytes - 1] = static_cast<uint8_t>(RecordOp::Update);
}

Result<PreparedRowWrite> prepare_row_write(const Catalog& catalog, uint32_t collection_id, Row row,
                                           std::vector<IndexEntry> entries) {
  auto primary = find_primary_field(catalog, collection_id);
  if (!primary) return fail(std::move(primary.error()));
  return primary->collection->write_plan->prepare(std::move(row), std::move(entries));
}

}  // namespace tarnwick
