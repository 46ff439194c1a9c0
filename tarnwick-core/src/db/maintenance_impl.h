// The checkpoint member of the database object (db/maintenance.h), over any store: included by
// maintenance.cc, which instantiates it for the two stores, and by a test that runs it over a
// store of its own.
#pragma once

#include "db/database.h"
#include "db/maintenance.h"
#include "log/checkpoint_impl.h"

namespace tarnwick {

template <Store S>
Result<void> CoreDatabase<S>::checkpoint(const CheckpointLimits& limits) {
  if (staging_) return fail(TransactionError::NestedTransaction);
  if (read_only_) return fail(read_only_error());
  if (auto r = check_store_usable(); !r) return r;
  const uint16_t minor_before = format_minor_;
  auto written = write_checkpoint(store_, live_, log_start_, format_minor_, superblock_, limits);
  // A raised header is part of what attached readers see, whatever happened after it.
  if (format_minor_ != minor_before) publish_live_snapshot();
  if (!written) return fail(note_write_failure(std::move(written.error())));
  superblock_ = *written;
  slot_sync_pending_.set(false);  // a checkpoint syncs its slot
  return {};
}

}  // namespace tarnwick
