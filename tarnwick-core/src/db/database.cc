// The database object's opens, each for its own store, and the instantiation of the object's
// members (database_impl.h, read_impl.h, row_write_impl.h), once, for the two stores. The catalog
// operations instantiate their own members in catalog_ops.cc, maintenance in maintenance.cc.
#include "db/database.h"

#include <string>
#include <utility>

#include "db/database_impl.h"
#include "db/read_impl.h"
#include "db/row_write_impl.h"
#include "store/file_storage.h"

namespace tarnwick {

// ---------------------------------------------------------------------------------------------
// Opens

template <Store S>
Result<CoreDatabase<S>> CoreDatabase<S>::open(std::string path, RecoveryMode recovery,
                                              bool writable)
  requires std::same_as<S, Pager>
{
  // Attach: in the writer's own process, a read-only open reads the writer's published state, and
  // nothing of the file (whose log the writer may be appending to at this moment).
  if (!writable && is_writer_registered(path)) {
    if (SharedStatePtr shared = lookup_shared_state(path)) {
      auto snapshot = shared->current();
      if (!snapshot) return fail(std::move(snapshot.error()));
      auto store = open_file_storage(path, false);
      if (!store) return fail(std::move(store.error()));
      const LiveSnapshot& s = **snapshot;
      CoreDatabase db(OpenedDatabase<Pager>{.store = std::move(*store),
                                            .path = std::move(path),
                                            .recovery_info = {},
                                            .live = s.state,
                                            .log_start = s.log_start,
                                            .last_txn_id = 0,
                                            .format_minor = s.format_minor,
                                            .superblock = {}});
      db.shared_ = std::move(shared);
      db.read_only_ = true;
      return db;
    }
    // Registered, but its shared state is gone: an ordinary read-only open.
  }

  auto store = open_file_storage(path, writable);
  if (!store) return fail(std::move(store.error()));
  auto opened = open_database_file(path, std::move(*store), recovery,
                                   writable ? EmptyStore::CreateImage : EmptyStore::Refuse);
  if (!opened) return fail(std::move(opened.error()));
  CoreDatabase db(std::move(*opened));
  if (!writable) return db;

  // On either failure below `db` is destroyed: file closed, locks and registration released.
  auto registration = register_writer(db.path_);
  if (!registration) return fail(std::move(registration.error()));
  db.writer_registration_.emplace(std::move(*registration));

  auto shared = publish_shared_state(db.path_, LiveSnapshot{.state = db.live_,
                                                            .log_start = db.log_start_,
                                                            .generation = 0,
                                                            .format_minor = db.format_minor_});
  if (!shared) return fail(std::move(shared.error()));
  db.shared_ = std::move(*shared);
  return db;
}

template <Store S>
Result<CoreDatabase<S>> CoreDatabase<S>::open_in_memory()
  requires std::same_as<S, VecStore>
{
  auto opened =
      open_vec_store_database(std::string(kMemoryPath), Bytes{}, RecoveryMode::AutoTruncate);
  if (!opened) return fail(std::move(opened.error()));
  return CoreDatabase(std::move(*opened));
}

template <Store S>
Result<CoreDatabase<S>> CoreDatabase<S>::open_snapshot_bytes(Bytes bytes)
  requires std::same_as<S, VecStore>
{
  auto opened = open_vec_store_database(std::string(kMemoryPath), std::move(bytes),
                                        RecoveryMode::AutoTruncate, EmptyStore::Refuse);
  if (!opened) return fail(std::move(opened.error()));
  return CoreDatabase(std::move(*opened));
}

template <Store S>
Bytes CoreDatabase<S>::snapshot_bytes() const
  requires std::same_as<S, VecStore>
{
  return store_.bytes();
}

template class CoreDatabase<Pager>;
template class CoreDatabase<VecStore>;

}  // namespace tarnwick
