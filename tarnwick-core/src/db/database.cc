// The database object's members are defined in the *_impl.h headers and instantiated here, once,
// for the two stores. The catalog operations instantiate their own members in catalog_ops.cc.
#include "db/database.h"

#include "db/database_impl.h"
#include "db/read_impl.h"
#include "db/row_write_impl.h"

namespace tarnwick {

template class CoreDatabase<Pager>;
template class CoreDatabase<VecStore>;

}  // namespace tarnwick
