// Functions of the test-only module for the error mapping and the argument parser: they let the
// Python tests reach code paths that ordinary use reaches only through the engine.
//
//   _raise_engine_error(category, variant=None, *, ...fields)
//       raises what `map_engine_error` makes of the engine error described by the arguments:
//       category is "io", "format", "schema", "validation", "transaction", "query" or
//       "not_implemented"; variant names the variant ("BadSegmentMagic", "NoActiveTransaction");
//       the keywords give the variant's fields (an "io" error takes `text`, or `errno` for an
//       operating-system error).
//   _argument_probe(a, /, b, c=None, *, d, e=None)
//       returns (a, b, c, d, e) as bound by the shared argument parser (None where absent).

#include <array>
#include <string_view>

#include "runtime/args.h"
#include "runtime/errors.h"
#include "testing/test_hooks.h"

namespace tarnwick::py {
namespace {

// Compares names exactly, so "badmagic" finds nothing. A miss returns an empty optional without
// setting a Python exception: the caller has to raise its own ValueError before it returns.
template <class Kind, size_t N>
std::optional<Kind> lookup(const std::array<std::pair<std::string_view, Kind>, N>& table,
                           std::string_view name) {
  for (const auto& [n, k] : table) {
    if (n == name) return k;
  }
  return std::nullopt;
}

using FK = FormatError::Kind;
// The count has to grow with the list. One entry too many fails to compile, but a count larger
// than the list leaves trailing entries whose name is "", and an absent variant, looked up as "",
// would then match one of them instead of being refused.
constexpr std::array<std::pair<std::string_view, FK>, 21> kFormatKinds = {{
    {"BadMagic", FK::BadMagic},
    {"TruncatedHeader", FK::TruncatedHeader},
    {"UnsupportedVersion", FK::UnsupportedVersion},
    {"TruncatedSuperblock", FK::TruncatedSuperblock},
    {"BadSuperblockMagic", FK::BadSuperblockMagic},
    {"BadSuperblockChecksum", FK::BadSuperblockChecksum},
    {"TruncatedSegmentHeader", FK::TruncatedSegmentHeader},
    {"BadSegmentMagic", FK::BadSegmentMagic},
    {"BadSegmentHeaderChecksum", FK::BadSegmentHeaderChecksum},
    {"BadSegmentPayloadChecksum", FK::BadSegmentPayloadChecksum},
    {"SegmentPayloadPastEof", FK::SegmentPayloadPastEof},
    {"InvalidCatalogPayload", FK::InvalidCatalogPayload},
    {"TruncatedRecordPayload", FK::TruncatedRecordPayload},
    {"RecordPayloadTypeMismatch", FK::RecordPayloadTypeMismatch},
    {"InvalidRecordUtf8", FK::InvalidRecordUtf8},
    {"RecordPayloadUnsupportedType", FK::RecordPayloadUnsupportedType},
    {"UnknownRecordPayloadVersion", FK::UnknownRecordPayloadVersion},
    {"TrailingRecordPayload", FK::TrailingRecordPayload},
    {"InvalidTxnPayload", FK::InvalidTxnPayload},
    {"InvalidCheckpointPayload", FK::InvalidCheckpointPayload},
    {"UncleanLogTail", FK::UncleanLogTail},
}};

using SK = SchemaError::Kind;
// The count follows the same rule as that of kFormatKinds: keep it equal to the number of entries,
// or an absent variant finds a blank one.
constexpr std::array<std::pair<std::string_view, SK>, 19> kSchemaKinds = {{
    {"InvalidFieldPath", SK::InvalidFieldPath},
    {"DuplicateCollectionName", SK::DuplicateCollectionName},
    {"UnknownCollection", SK::UnknownCollection},
    {"UnknownCollectionName", SK::UnknownCollectionName},
    {"InvalidCollectionName", SK::InvalidCollectionName},
    {"InvalidSchemaVersion", SK::InvalidSchemaVersion},
    {"SchemaVersionExhausted", SK::SchemaVersionExhausted},
    {"UnexpectedCollectionId", SK::UnexpectedCollectionId},
    {"NoPrimaryKey", SK::NoPrimaryKey},
    {"PrimaryFieldNotFound", SK::PrimaryFieldNotFound},
    {"PrimaryFieldMissingInSchema", SK::PrimaryFieldMissingInSchema},
    {"RowMissingPrimary", SK::RowMissingPrimary},
    {"RowUnknownField", SK::RowUnknownField},
    {"RowMissingField", SK::RowMissingField},
    {"UniqueIndexViolation", SK::UniqueIndexViolation},
    {"IncompatibleSchemaChange", SK::IncompatibleSchemaChange},
    {"MigrationRequired", SK::MigrationRequired},
    {"IndexRowMissing", SK::IndexRowMissing},
    {"PrimaryKeyTypeMismatch", SK::PrimaryKeyTypeMismatch},
}};

// Positions in the signature of kRaiseEngineError, in the same order: category is 0, variant 1,
// and so on up to safe_end at 15. `describe` reads its arguments by these numbers, so a parameter
// added to one list and not to the other makes the later reads pick up a neighbour's value. The
// enum is unscoped so that its values serve as indices without a cast.
enum Param : size_t {
  kCategory,
  kVariant,
  kText,
  kErrno,
  kPath,
  kMessage,
  kName,
  kId,
  kExpected,
  kGot,
  kCollectionId,
  kIndexName,
  kMagic,
  kMajor,
  kMinor,
  kSafeEnd,
};

// The parameter names stand here alone; the code below knows them by their Param position.
constexpr FunctionSpec kRaiseEngineError{
    "", "_raise_engine_error",
    TW_DOC_TEXT("_raise_engine_error(category, variant=None, *, text=None, errno=None, path=None, "
                "message=None, "
                "name=None, id=None, expected=None, got=None, collection_id=None, index_name=None, "
                "magic=None, "
                "major=None, minor=None, safe_end=None)",
                "Test only: raises the exception of the described engine error.")};

// Covers each way of passing an argument: `a` by position, `b` and `c` either way, `d` and `e` by
// keyword, with defaults for `c` and `e`.
constexpr FunctionSpec kArgumentProbe{"", "_argument_probe",
                                      TW_DOC_TEXT("_argument_probe(a, /, b, c=None, *, d, e=None)",
                                                  "Test only: returns its arguments as bound.")};

// The engine error the arguments describe, or empty with an exception set.
std::optional<EngineError> describe(const Args& a) {
  // Two layers of optional: the outer one is empty when the conversion failed and an exception is
  // set, the inner one when there is no string to use. The check below looks at the outer layer,
  // so an omitted text passes it.
  std::optional<std::string> category = a.str(kCategory);
  std::optional<std::optional<std::string>> variant = a.optional_str(kVariant);
  std::optional<std::optional<std::string>> text = a.optional_str(kText);
  std::optional<std::optional<std::string>> message = a.optional_str(kMessage);
  std::optional<std::optional<std::string>> name = a.optional_str(kName);
  std::optional<std::optional<std::string>> index_name = a.optional_str(kIndexName);
  if (!category || !variant || !text || !message || !name || !index_name) return std::nullopt;
  // An omitted number reads as 0 and cannot be told from a 0 that was passed. Where the difference
  // matters, as for errno, the code asks `given` instead.
  std::optional<uint64_t> err = a.u64(kErrno, 0), id = a.u64(kId, 0),
                          expected = a.u64(kExpected, 0), got = a.u64(kGot, 0),
                          collection_id = a.u64(kCollectionId, 0), major = a.u64(kMajor, 0),
                          minor = a.u64(kMinor, 0), safe_end = a.u64(kSafeEnd, 0);
  if (!err || !id || !expected || !got || !collection_id || !major || !minor || !safe_end)
    return std::nullopt;
  std::string msg = message->value_or("");

  if (*category == "io") {
    // An errno takes precedence over text, and asking `given` lets an explicit errno of 0 through
    // to from_errno as well.
    if (a.given(kErrno)) return EngineError::from_errno(static_cast<int>(*err));
    return EngineError::io(text->value_or(""));
  }
  if (*category == "not_implemented") return EngineError(NotImplementedError{});
  if (*category == "query") return EngineError::query(msg);
  if (*category == "validation") {
    std::vector<std::string> path;
    // An omitted path and None both leave the path empty, which is a valid description.
    if (PyObject* p = a[kPath]; p != nullptr && p != Py_None) {
      // The two failures differ in who raises: NotStrings gets its ValueError here, while Failed
      // returns at once so that the exception already set is kept.
      switch (read_str_sequence(p, path)) {
        case SequenceShape::Strings: break;
        case SequenceShape::NotStrings:
          raise_value_error("path must be a list of str");
          return std::nullopt;
        case SequenceShape::Failed: return std::nullopt;
      }
    }
    return EngineError::validation(std::move(path), msg);
  }
  if (*category == "transaction") {
    // An absent variant is an empty optional and equals neither name, so it ends in the ValueError
    // below.
    if (*variant == "NestedTransaction") return EngineError(TransactionError::NestedTransaction);
    if (*variant == "NoActiveTransaction")
      return EngineError(TransactionError::NoActiveTransaction);
    raise_value_error("unknown transaction variant");
    return std::nullopt;
  }
  if (*category == "format") {
    // An absent variant is looked up as "", which no entry carries, and is refused like a misspelt
    // one.
    std::optional<FK> kind = lookup(kFormatKinds, variant->value_or(""));
    if (!kind) {
      raise_value_error("unknown format variant");
      return std::nullopt;
    }
    FormatError e{.kind = *kind};
    if (PyObject* m = a[kMagic]; m != nullptr && m != Py_None) {
      char* bytes = nullptr;
      Py_ssize_t size = 0;
      // Sets the exception itself when the argument is not a bytes object. Since the size is asked
      // for, zero bytes inside the magic are accepted. The pointer leads into the bytes object's
      // own buffer, hence the copy below.
      if (PyBytes_AsStringAndSize(m, &bytes, &size) < 0) return std::nullopt;
      if (size != 4) {
        raise_value_error("magic must be 4 bytes");
        return std::nullopt;
      }
      for (size_t i = 0; i < 4; ++i) e.magic[i] = static_cast<uint8_t>(bytes[i]);
    }
    // Filled in whatever the kind is, so a test need pass just the fields its variant shows; the
    // others stay 0 or empty.
    e.got = *got;
    e.expected = *expected;
    // Narrowed to 16 bits without a range check: a major of 65537 arrives as 1.
    e.major = static_cast<uint16_t>(*major);
    e.minor = static_cast<uint16_t>(*minor);
    e.safe_end = *safe_end;
    e.message = msg;
    return EngineError(std::move(e));
  }
  if (*category == "schema") {
    std::optional<SK> kind = lookup(kSchemaKinds, variant->value_or(""));
    if (!kind) {
      raise_value_error("unknown schema variant");
      return std::nullopt;
    }
    // The numbers are cut to 32 bits, so an id of 4294967296 arrives as 0. Designated initialisers
    // have to keep the order in which SchemaError declares its members.
    return EngineError(SchemaError{.kind = *kind,
                                   .name = name->value_or(""),
                                   .id = static_cast<uint32_t>(*id),
                                   .expected = static_cast<uint32_t>(*expected),
                                   .got = static_cast<uint32_t>(*got),
                                   .collection_id = static_cast<uint32_t>(*collection_id),
                                   .index_name = index_name->value_or(""),
                                   .message = msg});
  }
  raise_value_error("unknown category");
  return std::nullopt;
}

// A description that makes no sense surfaces as the exception `describe` set; otherwise the error
// goes through the mapping under test.
PyRef raise_engine_error_impl(PyObject*, const Args& args) {
  std::optional<EngineError> error = describe(args);
  if (!error) return {};
  return raise_engine_error(std::move(*error));
}

// An absent argument has to become Py_None, since PyTuple_Pack takes no null pointers: a call with
// (1, 2, d=4) returns (1, 2, None, 4, None). The tuple takes references of its own, so the
// borrowed items need no extra count.
PyRef argument_probe_impl(PyObject*, const Args& args) {
  auto item = [&](size_t i) { return args.given(i) ? args[i] : Py_None; };
  return PyRef::steal(PyTuple_Pack(5, item(0), item(1), item(2), item(3), item(4)));
}

// The loop that adds the functions to the module stops at the entry with a null name, so that
// entry must stay last. The table has static storage because the function objects keep pointing at
// their definitions.
PyMethodDef test_functions[] = {
    method_def<kRaiseEngineError, raise_engine_error_impl>(),
    method_def<kArgumentProbe, argument_probe_impl>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* engine_error_test_functions() { return test_functions; }

}  // namespace tarnwick::py
