// Database and Transaction.
#include "classes.h"

namespace tarnwick::py {
namespace {

// The handle state and its operations arrive with the database operations.
struct DatabaseObject {};
struct TransactionObject {};

const ClassDef kDatabase = make_class_def<DatabaseObject>(
    "builtins.Database", "Python `Database`: Tarnwick engine with concurrent reads and exclusive writes.");
const ClassDef kTransaction = make_class_def<TransactionObject>(
    "builtins.Transaction",
    "Context manager returned by ``Database.transaction()`` (``with`` / ``__enter__`` / ``__exit__``).");

}  // namespace

const ClassDef& database_class() { return kDatabase; }
const ClassDef& transaction_class() { return kTransaction; }

}  // namespace tarnwick::py
