// AsyncDatabase and AsyncTransaction.
#include "runtime/classes.h"

namespace tarnwick::py {
namespace {

// The shared handle state and the worker-pool operations arrive with the asynchronous API.
struct AsyncDatabaseObject {};
struct AsyncTransactionObject {};

const ClassDef kAsyncDatabase = make_class_def<AsyncDatabaseObject>(
    "builtins.AsyncDatabase",
    "The asyncio ``Database`` handle: the same engine as ``Database``, with every operation run on a "
    "thread pool.");
const ClassDef kAsyncTransaction = make_class_def<AsyncTransactionObject>(
    "builtins.AsyncTransaction", "Async context manager for ``AsyncDatabase.transaction()``.");

}  // namespace

const ClassDef& async_database_class() { return kAsyncDatabase; }
const ClassDef& async_transaction_class() { return kAsyncTransaction; }

}  // namespace tarnwick::py
