// Collection and Query: the synchronous query classes, over the query values and builders of
// ops/query.h. Their methods are those of ops/query_methods.h; `all` and `explain` run on the
// calling thread, under read access taken as a Python thread takes it (handle.h), and touch
// nothing of Python while they hold it.
#pragma once

#include <string>

#include "handle/handle.h"
#include "ops/query.h"
#include "runtime/py_ref.h"

namespace tarnwick::py {

// Database.collection: proves that the collection exists (`resolve_collection_def`), then a new
// `Collection` holding the name exactly as passed.
[[nodiscard]] PyRef database_collection(HandleState& state, const PyRef& db,
                                        const std::string& name);

}  // namespace tarnwick::py
