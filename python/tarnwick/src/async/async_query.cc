// AsyncCollection and AsyncQuery.
#include "runtime/classes.h"

namespace tarnwick::py {
namespace {

struct AsyncCollectionObject {};
struct AsyncQueryObject {};

const ClassDef kAsyncCollection = make_class_def<AsyncCollectionObject>("builtins.AsyncCollection", nullptr);
const ClassDef kAsyncQuery = make_class_def<AsyncQueryObject>("builtins.AsyncQuery", nullptr);

}  // namespace

const ClassDef& async_collection_class() { return kAsyncCollection; }
const ClassDef& async_query_class() { return kAsyncQuery; }

}  // namespace tarnwick::py
