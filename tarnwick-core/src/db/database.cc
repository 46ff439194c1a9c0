// The database object's members defined in database.h, read.h and row_write.h, instantiated here,
// once, for the two stores. The catalog operations instantiate their own members in catalog_ops.cc,
// maintenance in maintenance.cc.
#include "db/database.h"

#include "db/read.h"
#include "db/row_write.h"

namespace tarnwick {

template class CoreDatabase<Pager>;
template class CoreDatabase<VecStore>;

}  // namespace tarnwick
