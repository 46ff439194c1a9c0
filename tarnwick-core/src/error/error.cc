// Display texts, codes, details maps and diagnostic renderings of the engine's errors: one row per
// kind of each category, read by every rendering. The texts, codes and detail keys reach Python
// callers unchanged and are compared by them, so each one here is part of the external interface:
// change none of them lightly.
#include "error/error.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <type_traits>

#include <fmt/format.h>

#include "util/unicode.h"

namespace tarnwick {
namespace {

// One named field of a variant, in the order the variant lists its fields. `shown` says how the
// value appears: as it is (`Plain`); a name, quoted in the display text and in the diagnostic
// rendering (`Name`); a message text, as it is in the display text and quoted in the diagnostic
// rendering (`Text`). The details map holds every value as it is.
enum class Shown : uint8_t { Plain, Name, Text };
struct Field {
  std::string_view name;
  std::string value;
  Shown shown = Shown::Plain;
};
using Fields = std::vector<Field>;

std::string dec(uint64_t v) { return fmt::format("{}", v); }

// The display text of a kind: its message with {0} and {1} standing for its fields in order.
std::string message_text(std::string_view message, const Fields& fields) {
  std::string args[2];
  for (size_t i = 0; i < fields.size() && i < 2; ++i)
    args[i] = fields[i].shown == Shown::Name ? quote_name(fields[i].value) : fields[i].value;
  return fmt::format(fmt::runtime(message), args[0], args[1]);
}

// The row of `kind` in a table that lists every kind of an enum once, in the enum's order.
template <class Row, size_t N, class Kind>
const Row* row_of(const Row (&rows)[N], Kind kind) {
  const auto i = static_cast<size_t>(kind);
  return i < N ? &rows[i] : nullptr;
}
template <class Row, size_t N>
constexpr bool in_kind_order(const Row (&rows)[N]) {
  for (size_t i = 0; i < N; ++i)
    if (static_cast<size_t>(rows[i].kind) != i) return false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// The kinds of each category: one row each, giving its variant name (diagnostic renderings), its
// code (the details map's "variant"), the fields it carries and its display text.

// The fields a Format kind carries.
enum class FormatShape : uint8_t {
  None,
  Magic,
  Truncated,
  Version,
  RecordVersion,
  Message,
  LogTail
};

struct FormatKindRow {
  FormatError::Kind kind;
  std::string_view variant;
  std::string_view code;
  FormatShape shape;
  std::string_view message;
};

constexpr FormatKindRow kFormatKinds[] = {
    {FormatError::Kind::BadMagic, "BadMagic", "bad_magic", FormatShape::Magic,
     "bad magic bytes: expected \"KDB0\", got {0}"},
    {FormatError::Kind::TruncatedHeader, "TruncatedHeader", "truncated_header",
     FormatShape::Truncated, "truncated header: got {0} bytes, expected {1}"},
    {FormatError::Kind::UnsupportedVersion, "UnsupportedVersion", "unsupported_version",
     FormatShape::Version, "unsupported format version {0}.{1}"},
    {FormatError::Kind::TruncatedSuperblock, "TruncatedSuperblock", "truncated_superblock",
     FormatShape::Truncated, "truncated superblock: got {0} bytes, expected {1}"},
    {FormatError::Kind::BadSuperblockMagic, "BadSuperblockMagic", "bad_superblock_magic",
     FormatShape::Magic, "bad superblock magic bytes: expected \"KSB0\", got {0}"},
    {FormatError::Kind::BadSuperblockChecksum, "BadSuperblockChecksum", "bad_superblock_checksum",
     FormatShape::None, "superblock checksum mismatch"},
    {FormatError::Kind::TruncatedSegmentHeader, "TruncatedSegmentHeader",
     "truncated_segment_header", FormatShape::Truncated,
     "truncated segment header: got {0} bytes, expected {1}"},
    {FormatError::Kind::BadSegmentMagic, "BadSegmentMagic", "bad_segment_magic", FormatShape::Magic,
     "bad segment magic bytes: expected \"KSG0\", got {0}"},
    {FormatError::Kind::BadSegmentHeaderChecksum, "BadSegmentHeaderChecksum",
     "bad_segment_header_checksum", FormatShape::None, "segment header checksum mismatch"},
    {FormatError::Kind::BadSegmentPayloadChecksum, "BadSegmentPayloadChecksum",
     "bad_segment_payload_checksum", FormatShape::None, "segment payload checksum mismatch"},
    {FormatError::Kind::SegmentPayloadPastEof, "SegmentPayloadPastEof", "segment_payload_past_eof",
     FormatShape::None, "segment payload extends past end of file"},
    {FormatError::Kind::InvalidCatalogPayload, "InvalidCatalogPayload", "invalid_catalog_payload",
     FormatShape::Message, "invalid catalog payload: {0}"},
    {FormatError::Kind::TruncatedRecordPayload, "TruncatedRecordPayload",
     "truncated_record_payload", FormatShape::None, "truncated record payload"},
    {FormatError::Kind::RecordPayloadTypeMismatch, "RecordPayloadTypeMismatch",
     "record_payload_type_mismatch", FormatShape::None,
     "record payload type does not match schema"},
    {FormatError::Kind::InvalidRecordUtf8, "InvalidRecordUtf8", "invalid_record_utf8",
     FormatShape::None, "invalid UTF-8 in record string"},
    {FormatError::Kind::RecordPayloadUnsupportedType, "RecordPayloadUnsupportedType",
     "record_payload_unsupported_type", FormatShape::None, "unsupported type in record payload v1"},
    {FormatError::Kind::UnknownRecordPayloadVersion, "UnknownRecordPayloadVersion",
     "unknown_record_payload_version", FormatShape::RecordVersion,
     "unknown record payload version {0}"},
    {FormatError::Kind::TrailingRecordPayload, "TrailingRecordPayload", "trailing_record_payload",
     FormatShape::None, "trailing bytes in record payload"},
    {FormatError::Kind::InvalidTxnPayload, "InvalidTxnPayload", "invalid_txn_payload",
     FormatShape::Message, "invalid transaction marker payload: {0}"},
    {FormatError::Kind::InvalidCheckpointPayload, "InvalidCheckpointPayload",
     "invalid_checkpoint_payload", FormatShape::Message, "invalid checkpoint payload: {0}"},
    {FormatError::Kind::UncleanLogTail, "UncleanLogTail", "unclean_log_tail", FormatShape::LogTail,
     "unclean log tail (strict open): {1}; safe truncate end offset {0}"},
};
static_assert(in_kind_order(kFormatKinds) &&
              std::size(kFormatKinds) ==
                  static_cast<size_t>(FormatError::Kind::UncleanLogTail) + 1);

Fields format_fields(const FormatError& e) {
  const FormatKindRow* row = row_of(kFormatKinds, e.kind);
  switch (row ? row->shape : FormatShape::None) {
    case FormatShape::None: return {};
    case FormatShape::Magic: return {{"got", magic_list(e.magic)}};
    case FormatShape::Truncated: return {{"got", dec(e.got)}, {"expected", dec(e.expected)}};
    case FormatShape::Version: return {{"major", dec(e.major)}, {"minor", dec(e.minor)}};
    case FormatShape::RecordVersion: return {{"got", dec(e.got)}};
    case FormatShape::Message: return {{"message", e.message, Shown::Text}};
    case FormatShape::LogTail:
      return {{"safe_end", dec(e.safe_end)}, {"reason", e.message, Shown::Text}};
  }
  return {};
}

// The fields a Schema kind carries.
enum class SchemaShape : uint8_t { None, Name, Id, Mismatch, Collection, IndexRow, Message };

struct SchemaKindRow {
  SchemaError::Kind kind;
  std::string_view variant;
  std::string_view code;
  SchemaShape shape;
  std::string_view message;
};

constexpr SchemaKindRow kSchemaKinds[] = {
    {SchemaError::Kind::InvalidFieldPath, "InvalidFieldPath", "invalid_field_path",
     SchemaShape::None, "invalid field path"},
    {SchemaError::Kind::DuplicateCollectionName, "DuplicateCollectionName",
     "duplicate_collection_name", SchemaShape::Name, "duplicate collection name: {0}"},
    {SchemaError::Kind::UnknownCollection, "UnknownCollection", "unknown_collection",
     SchemaShape::Id, "unknown collection id {0}"},
    {SchemaError::Kind::UnknownCollectionName, "UnknownCollectionName", "unknown_collection_name",
     SchemaShape::Name, "unknown collection name {0}"},
    {SchemaError::Kind::InvalidCollectionName, "InvalidCollectionName", "invalid_collection_name",
     SchemaShape::None, "invalid collection name"},
    {SchemaError::Kind::InvalidSchemaVersion, "InvalidSchemaVersion", "invalid_schema_version",
     SchemaShape::Mismatch, "invalid schema version: expected {0}, got {1}"},
    {SchemaError::Kind::SchemaVersionExhausted, "SchemaVersionExhausted",
     "schema_version_exhausted", SchemaShape::None,
     "schema version limit reached (u32::MAX); cannot register another schema version"},
    {SchemaError::Kind::UnexpectedCollectionId, "UnexpectedCollectionId",
     "unexpected_collection_id", SchemaShape::Mismatch,
     "unexpected collection id in catalog replay: expected {0}, got {1}"},
    {SchemaError::Kind::NoPrimaryKey, "NoPrimaryKey", "no_primary_key", SchemaShape::Collection,
     "collection {0} has no primary key (upgrade catalog or re-register)"},
    {SchemaError::Kind::PrimaryFieldNotFound, "PrimaryFieldNotFound", "primary_field_not_found",
     SchemaShape::Name, "primary field {0} not found as a top-level field"},
    {SchemaError::Kind::PrimaryFieldMissingInSchema, "PrimaryFieldMissingInSchema",
     "primary_field_missing_in_schema", SchemaShape::Name,
     "schema update must retain top-level primary field {0}"},
    {SchemaError::Kind::RowMissingPrimary, "RowMissingPrimary", "row_missing_primary",
     SchemaShape::Name, "insert row missing primary key field {0}"},
    {SchemaError::Kind::RowUnknownField, "RowUnknownField", "row_unknown_field", SchemaShape::Name,
     "insert row has unknown field {0}"},
    {SchemaError::Kind::RowMissingField, "RowMissingField", "row_missing_field", SchemaShape::Name,
     "insert row missing field {0}"},
    {SchemaError::Kind::UniqueIndexViolation, "UniqueIndexViolation", "unique_index_violation",
     SchemaShape::None, "unique index violation"},
    {SchemaError::Kind::IncompatibleSchemaChange, "IncompatibleSchemaChange",
     "incompatible_schema_change", SchemaShape::Message, "incompatible schema change: {0}"},
    {SchemaError::Kind::MigrationRequired, "MigrationRequired", "migration_required",
     SchemaShape::Message, "migration required: {0}"},
    {SchemaError::Kind::IndexRowMissing, "IndexRowMissing", "index_row_missing",
     SchemaShape::IndexRow, "index {1} on collection {0} references missing row"},
    {SchemaError::Kind::PrimaryKeyTypeMismatch, "PrimaryKeyTypeMismatch",
     "primary_key_type_mismatch", SchemaShape::Collection,
     "primary key type mismatch for collection {0}"},
};
static_assert(in_kind_order(kSchemaKinds) &&
              std::size(kSchemaKinds) ==
                  static_cast<size_t>(SchemaError::Kind::PrimaryKeyTypeMismatch) + 1);

Fields schema_fields(const SchemaError& e) {
  const SchemaKindRow* row = row_of(kSchemaKinds, e.kind);
  switch (row ? row->shape : SchemaShape::None) {
    case SchemaShape::None: return {};
    case SchemaShape::Name: return {{"name", e.name, Shown::Name}};
    case SchemaShape::Id: return {{"id", dec(e.id)}};
    case SchemaShape::Mismatch: return {{"expected", dec(e.expected)}, {"got", dec(e.got)}};
    case SchemaShape::Collection: return {{"collection_id", dec(e.collection_id)}};
    case SchemaShape::IndexRow:
      return {{"collection_id", dec(e.collection_id)}, {"index_name", e.index_name, Shown::Name}};
    case SchemaShape::Message: return {{"message", e.message, Shown::Text}};
  }
  return {};
}

struct TransactionKindRow {
  TransactionError kind;
  std::string_view variant;
  std::string_view code;
  std::string_view message;
};

constexpr TransactionKindRow kTransactionKinds[] = {
    {TransactionError::NestedTransaction, "NestedTransaction", "nested_transaction",
     "nested transactions are not supported"},
    {TransactionError::NoActiveTransaction, "NoActiveTransaction", "no_active_transaction",
     "no active transaction"},
};
static_assert(in_kind_order(kTransactionKinds) &&
              std::size(kTransactionKinds) ==
                  static_cast<size_t>(TransactionError::NoActiveTransaction) + 1);

// An I/O kind's name in diagnostic renderings and its standard description.
struct IoKindRow {
  IoErrorKind kind;
  std::string_view name;
  std::string_view description;
};

constexpr IoKindRow kIoKinds[] = {
    {IoErrorKind::Other, "Other", "other error"},
    {IoErrorKind::NotFound, "NotFound", "entity not found"},
    {IoErrorKind::PermissionDenied, "PermissionDenied", "permission denied"},
    {IoErrorKind::AlreadyExists, "AlreadyExists", "entity already exists"},
    {IoErrorKind::WouldBlock, "WouldBlock", "operation would block"},
    {IoErrorKind::InvalidInput, "InvalidInput", "invalid input parameter"},
    {IoErrorKind::UnexpectedEof, "UnexpectedEof", "unexpected end of file"},
    {IoErrorKind::WriteZero, "WriteZero", "write zero"},
};
static_assert(in_kind_order(kIoKinds) &&
              std::size(kIoKinds) == static_cast<size_t>(IoErrorKind::WriteZero) + 1);

const IoKindRow& io_kind_row(IoErrorKind k) {
  const IoKindRow* row = row_of(kIoKinds, k);
  return row ? *row : kIoKinds[0];
}

// A catalog codec kind's variant name and the name of its one field, or an empty name.
struct CodecKindRow {
  CatalogCodecError::Kind kind;
  std::string_view variant;
  std::string_view field;
};

constexpr CodecKindRow kCodecKinds[] = {
    {CatalogCodecError::Kind::UnexpectedEof, "UnexpectedEof", {}},
    {CatalogCodecError::Kind::UnknownCatalogPayloadVersion, "UnknownCatalogPayloadVersion", "got"},
    {CatalogCodecError::Kind::UnknownEntryKind, "UnknownEntryKind", "got"},
    {CatalogCodecError::Kind::TrailingBytes, "TrailingBytes", {}},
    {CatalogCodecError::Kind::TypeNestingTooDeep, "TypeNestingTooDeep", "max"},
    {CatalogCodecError::Kind::InvalidUtf8, "InvalidUtf8", {}},
    {CatalogCodecError::Kind::CollectionNameTooLong, "CollectionNameTooLong", "got"},
    {CatalogCodecError::Kind::EmptyCollectionName, "EmptyCollectionName", {}},
    {CatalogCodecError::Kind::IndexNameTooLong, "IndexNameTooLong", "got"},
    {CatalogCodecError::Kind::EmptyIndexName, "EmptyIndexName", {}},
    {CatalogCodecError::Kind::UnknownIndexKind, "UnknownIndexKind", "got"},
};
static_assert(in_kind_order(kCodecKinds) &&
              std::size(kCodecKinds) ==
                  static_cast<size_t>(CatalogCodecError::Kind::UnknownIndexKind) + 1);

const CodecKindRow& codec_kind_row(CatalogCodecError::Kind k) {
  const CodecKindRow* row = row_of(kCodecKinds, k);
  return row ? *row : kCodecKinds[0];
}

// "Name" or "Name { a: 1, b: "x" }".
std::string render_variant(std::string_view name, const Fields& fields) {
  std::string out(name);
  if (fields.empty()) return out;
  out += " {";
  for (size_t i = 0; i < fields.size(); ++i) {
    out += i == 0 ? " " : ", ";
    out += fields[i].name;
    out += ": ";
    out += fields[i].shown == Shown::Plain ? fields[i].value : quote_name(fields[i].value);
  }
  out += " }";
  return out;
}

ErrorDetails details_with_variant(std::string_view code, Fields fields) {
  ErrorDetails out;
  out.emplace("variant", std::string(code));
  for (Field& f : fields) out.emplace(std::string(f.name), std::move(f.value));
  return out;
}

std::string join_path(const std::vector<std::string>& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i != 0) out += '.';
    out += path[i];
  }
  return out;
}

// strerror_r comes in two shapes (GNU returns the text, XSI fills the buffer); accept either.
[[maybe_unused]] const char* strerror_text(int rc, const char* buf) {
  return rc == 0 ? buf : nullptr;
}
[[maybe_unused]] const char* strerror_text(const char* text, const char*) { return text; }

std::string system_error_description(int err) {
  char buf[256] = {};
  const char* text = strerror_text(strerror_r(err, buf, sizeof buf), buf);
  if (text == nullptr || *text == '\0') return fmt::format("Unknown error {}", err);
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Io

std::string_view io_error_kind_description(IoErrorKind k) { return io_kind_row(k).description; }

IoErrorKind io_error_kind_of_errno(int err) {
  switch (err) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EAGAIN: return IoErrorKind::WouldBlock;  // EWOULDBLOCK has the same value on Linux
    case EINVAL: return IoErrorKind::InvalidInput;
    default: return IoErrorKind::Other;
  }
}

EngineError EngineError::from_errno(int err) {
  return IoError{.kind = io_error_kind_of_errno(err),
                 .text = fmt::format("{} (os error {})", system_error_description(err), err),
                 .os_code = err};
}

// ---------------------------------------------------------------------------------------------
// Format

std::string_view format_error_code(FormatError::Kind k) {
  const FormatKindRow* row = row_of(kFormatKinds, k);
  return row ? row->code : "unknown";
}

std::string_view format_error_variant_name(FormatError::Kind k) {
  const FormatKindRow* row = row_of(kFormatKinds, k);
  return row ? row->variant : "Unknown";
}

std::string format_error_text(const FormatError& e) {
  const FormatKindRow* row = row_of(kFormatKinds, e.kind);
  return row ? message_text(row->message, format_fields(e)) : "unknown format error";
}

ErrorDetails format_error_details(const FormatError& e) {
  return details_with_variant(format_error_code(e.kind), format_fields(e));
}

std::string format_error_diagnostic(const FormatError& e) {
  return render_variant(format_error_variant_name(e.kind), format_fields(e));
}

// ---------------------------------------------------------------------------------------------
// Schema

std::string_view schema_error_code(SchemaError::Kind k) {
  const SchemaKindRow* row = row_of(kSchemaKinds, k);
  return row ? row->code : "unknown";
}

std::string_view schema_error_variant_name(SchemaError::Kind k) {
  const SchemaKindRow* row = row_of(kSchemaKinds, k);
  return row ? row->variant : "Unknown";
}

std::string schema_error_text(const SchemaError& e) {
  const SchemaKindRow* row = row_of(kSchemaKinds, e.kind);
  return row ? message_text(row->message, schema_fields(e)) : "unknown schema error";
}

ErrorDetails schema_error_details(const SchemaError& e) {
  return details_with_variant(schema_error_code(e.kind), schema_fields(e));
}

std::string schema_error_diagnostic(const SchemaError& e) {
  return render_variant(schema_error_variant_name(e.kind), schema_fields(e));
}

// ---------------------------------------------------------------------------------------------
// Validation, Transaction

std::string validation_error_text(const ValidationError& e) {
  if (e.path.empty()) return "validation error: " + e.message;
  return fmt::format("validation error at {}: {}", join_path(e.path), e.message);
}

std::string_view transaction_error_text(TransactionError e) {
  const TransactionKindRow* row = row_of(kTransactionKinds, e);
  return row ? row->message : "unknown transaction error";
}

std::string_view transaction_error_code(TransactionError e) {
  const TransactionKindRow* row = row_of(kTransactionKinds, e);
  return row ? row->code : "unknown";
}

std::string_view transaction_error_variant_name(TransactionError e) {
  const TransactionKindRow* row = row_of(kTransactionKinds, e);
  return row ? row->variant : "Unknown";
}

// ---------------------------------------------------------------------------------------------
// Catalog codec

std::string CatalogCodecError::diagnostic() const {
  const CodecKindRow& row = codec_kind_row(kind);
  if (row.field.empty()) return std::string(row.variant);
  return fmt::format("{} {{ {}: {} }}", row.variant, row.field, value);
}

EngineError catalog_codec_error(const CatalogCodecError& e) {
  return FormatError::with_message(FormatError::Kind::InvalidCatalogPayload, e.diagnostic());
}

// ---------------------------------------------------------------------------------------------
// EngineError

std::string EngineError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, IoError>) {
          return "i/o error: " + e.text;
        } else if constexpr (std::is_same_v<T, FormatError>) {
          return "format error: " + format_error_text(e);
        } else if constexpr (std::is_same_v<T, SchemaError>) {
          return "schema error: " + schema_error_text(e);
        } else if constexpr (std::is_same_v<T, ValidationError>) {
          return validation_error_text(e);
        } else if constexpr (std::is_same_v<T, TransactionError>) {
          return fmt::format("transaction error: {}", transaction_error_text(e));
        } else if constexpr (std::is_same_v<T, QueryError>) {
          return "query error: " + e.message;
        } else {
          static_assert(std::is_same_v<T, NotImplementedError>);
          return "not implemented";
        }
      },
      value_);
}

std::string EngineError::diagnostic() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, IoError>) {
          Fields fields{{"kind", std::string(io_kind_row(e.kind).name)},
                        {"text", e.text, Shown::Text}};
          if (e.os_code != 0) fields.push_back({"os_code", fmt::format("{}", e.os_code)});
          return "Io(" + render_variant("IoError", fields) + ")";
        } else if constexpr (std::is_same_v<T, FormatError>) {
          return "Format(" + format_error_diagnostic(e) + ")";
        } else if constexpr (std::is_same_v<T, SchemaError>) {
          return "Schema(" + schema_error_diagnostic(e) + ")";
        } else if constexpr (std::is_same_v<T, ValidationError>) {
          std::string path = "[";
          for (size_t i = 0; i < e.path.size(); ++i) {
            if (i != 0) path += ", ";
            path += quote_name(e.path[i]);
          }
          path += "]";
          return "Validation(" +
                 render_variant("ValidationError",
                                {{"path", path}, {"message", e.message, Shown::Text}}) +
                 ")";
        } else if constexpr (std::is_same_v<T, TransactionError>) {
          return fmt::format("Transaction({})", transaction_error_variant_name(e));
        } else if constexpr (std::is_same_v<T, QueryError>) {
          return "Query(" + render_variant("QueryError", {{"message", e.message, Shown::Text}}) +
                 ")";
        } else {
          static_assert(std::is_same_v<T, NotImplementedError>);
          return "NotImplemented";
        }
      },
      value_);
}

bool operator==(const EngineError& a, const EngineError& b) { return a.value_ == b.value_; }

ErrorDetails engine_error_details(const EngineError& e) {
  return std::visit(
      [](const auto& v) -> ErrorDetails {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, FormatError>) {
          return format_error_details(v);
        } else if constexpr (std::is_same_v<T, SchemaError>) {
          return schema_error_details(v);
        } else if constexpr (std::is_same_v<T, ValidationError>) {
          ErrorDetails out{{"message", v.message}};
          if (!v.path.empty()) out.emplace("path", join_path(v.path));
          return out;
        } else if constexpr (std::is_same_v<T, TransactionError>) {
          return {{"variant", std::string(transaction_error_code(v))}};
        } else if constexpr (std::is_same_v<T, QueryError>) {
          return {{"message", v.message}};
        } else {
          static_assert(std::is_same_v<T, IoError> || std::is_same_v<T, NotImplementedError>);
          return {};
        }
      },
      e.value());
}

// ---------------------------------------------------------------------------------------------
// Value renderings

std::string quote_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  for (size_t pos = 0; pos < name.size();) {
    const Utf8Step step = decode_utf8_at(name, pos);
    const char32_t cp = step.code_point;
    if (!step.valid) {
      out += "\\u{fffd}";
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == 0) {
      out += "\\0";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (!is_printable(cp) || is_grapheme_extend(cp)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
    } else {
      out.append(name.substr(pos, step.length));
    }
    pos += step.length;
  }
  out += '"';
  return out;
}

std::string quote_name_list(std::span<const std::string> names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += quote_name(names[i]);
  }
  out += ']';
  return out;
}

std::string magic_list(std::array<uint8_t, 4> bytes) {
  return fmt::format("[{:02x}, {:02x}, {:02x}, {:02x}]", bytes[0], bytes[1], bytes[2], bytes[3]);
}

}  // namespace tarnwick
