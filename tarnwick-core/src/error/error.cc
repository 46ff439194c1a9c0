// Display texts, codes, details maps and diagnostic renderings of the engine's errors. The texts,
// codes and detail keys reach Python callers unchanged and are compared by them, so each one here
// is part of the external interface: change none of them lightly.
#include "error/error.h"

#include <cerrno>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "util/unicode.h"

namespace tarnwick {
namespace {

// One named field of a variant, in the order the variant lists its fields. `text` marks a string
// field: the diagnostic rendering shows it in quoted form, the details map holds it unchanged.
struct Field {
  std::string_view name;
  std::string value;
  bool text = false;
};
using Fields = std::vector<Field>;

std::string dec(uint64_t v) { return fmt::format("{}", v); }

Fields format_fields(const FormatError& e) {
  using K = FormatError::Kind;
  switch (e.kind) {
    case K::BadMagic:
    case K::BadSuperblockMagic:
    case K::BadSegmentMagic:
      return {{"got", magic_list(e.magic)}};
    case K::TruncatedHeader:
    case K::TruncatedSuperblock:
    case K::TruncatedSegmentHeader:
      return {{"got", dec(e.got)}, {"expected", dec(e.expected)}};
    case K::UnsupportedVersion:
      return {{"major", dec(e.major)}, {"minor", dec(e.minor)}};
    case K::UnknownRecordPayloadVersion:
      return {{"got", dec(e.got)}};
    case K::InvalidCatalogPayload:
    case K::InvalidTxnPayload:
    case K::InvalidCheckpointPayload:
      return {{"message", e.message, true}};
    case K::UncleanLogTail:
      return {{"safe_end", dec(e.safe_end)}, {"reason", e.message, true}};
    case K::BadSuperblockChecksum:
    case K::BadSegmentHeaderChecksum:
    case K::BadSegmentPayloadChecksum:
    case K::SegmentPayloadPastEof:
    case K::TruncatedRecordPayload:
    case K::RecordPayloadTypeMismatch:
    case K::InvalidRecordUtf8:
    case K::RecordPayloadUnsupportedType:
    case K::TrailingRecordPayload:
      return {};
  }
  return {};
}

Fields schema_fields(const SchemaError& e) {
  using K = SchemaError::Kind;
  switch (e.kind) {
    case K::DuplicateCollectionName:
    case K::UnknownCollectionName:
    case K::PrimaryFieldNotFound:
    case K::PrimaryFieldMissingInSchema:
    case K::RowMissingPrimary:
    case K::RowUnknownField:
    case K::RowMissingField:
      return {{"name", e.name, true}};
    case K::UnknownCollection:
      return {{"id", dec(e.id)}};
    case K::InvalidSchemaVersion:
    case K::UnexpectedCollectionId:
      return {{"expected", dec(e.expected)}, {"got", dec(e.got)}};
    case K::NoPrimaryKey:
    case K::PrimaryKeyTypeMismatch:
      return {{"collection_id", dec(e.collection_id)}};
    case K::IndexRowMissing:
      return {{"collection_id", dec(e.collection_id)}, {"index_name", e.index_name, true}};
    case K::IncompatibleSchemaChange:
    case K::MigrationRequired:
      return {{"message", e.message, true}};
    case K::InvalidFieldPath:
    case K::InvalidCollectionName:
    case K::SchemaVersionExhausted:
    case K::UniqueIndexViolation:
      return {};
  }
  return {};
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
    out += fields[i].text ? quote_name(fields[i].value) : fields[i].value;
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

std::string_view io_kind_name(IoErrorKind k) {
  switch (k) {
    case IoErrorKind::Other: return "Other";
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::WriteZero: return "WriteZero";
  }
  return "Other";
}

std::string_view codec_variant_name(CatalogCodecError::Kind k) {
  using K = CatalogCodecError::Kind;
  switch (k) {
    case K::UnexpectedEof: return "UnexpectedEof";
    case K::UnknownCatalogPayloadVersion: return "UnknownCatalogPayloadVersion";
    case K::UnknownEntryKind: return "UnknownEntryKind";
    case K::TrailingBytes: return "TrailingBytes";
    case K::TypeNestingTooDeep: return "TypeNestingTooDeep";
    case K::InvalidUtf8: return "InvalidUtf8";
    case K::CollectionNameTooLong: return "CollectionNameTooLong";
    case K::EmptyCollectionName: return "EmptyCollectionName";
    case K::IndexNameTooLong: return "IndexNameTooLong";
    case K::EmptyIndexName: return "EmptyIndexName";
    case K::UnknownIndexKind: return "UnknownIndexKind";
  }
  return "UnexpectedEof";
}

// The field of a codec variant that has one, or an empty name.
std::string_view codec_field_name(CatalogCodecError::Kind k) {
  using K = CatalogCodecError::Kind;
  switch (k) {
    case K::UnknownCatalogPayloadVersion:
    case K::UnknownEntryKind:
    case K::CollectionNameTooLong:
    case K::IndexNameTooLong:
    case K::UnknownIndexKind:
      return "got";
    case K::TypeNestingTooDeep:
      return "max";
    case K::UnexpectedEof:
    case K::TrailingBytes:
    case K::InvalidUtf8:
    case K::EmptyCollectionName:
    case K::EmptyIndexName:
      return {};
  }
  return {};
}

// strerror_r comes in two shapes (GNU returns the text, XSI fills the buffer); accept either.
[[maybe_unused]] const char* strerror_text(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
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

std::string_view io_error_kind_description(IoErrorKind k) {
  switch (k) {
    case IoErrorKind::Other: return "other error";
    case IoErrorKind::NotFound: return "entity not found";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::AlreadyExists: return "entity already exists";
    case IoErrorKind::WouldBlock: return "operation would block";
    case IoErrorKind::InvalidInput: return "invalid input parameter";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::WriteZero: return "write zero";
  }
  return "other error";
}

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
  using K = FormatError::Kind;
  switch (k) {
    case K::BadMagic: return "bad_magic";
    case K::TruncatedHeader: return "truncated_header";
    case K::UnsupportedVersion: return "unsupported_version";
    case K::TruncatedSuperblock: return "truncated_superblock";
    case K::BadSuperblockMagic: return "bad_superblock_magic";
    case K::BadSuperblockChecksum: return "bad_superblock_checksum";
    case K::TruncatedSegmentHeader: return "truncated_segment_header";
    case K::BadSegmentMagic: return "bad_segment_magic";
    case K::BadSegmentHeaderChecksum: return "bad_segment_header_checksum";
    case K::BadSegmentPayloadChecksum: return "bad_segment_payload_checksum";
    case K::SegmentPayloadPastEof: return "segment_payload_past_eof";
    case K::InvalidCatalogPayload: return "invalid_catalog_payload";
    case K::TruncatedRecordPayload: return "truncated_record_payload";
    case K::RecordPayloadTypeMismatch: return "record_payload_type_mismatch";
    case K::InvalidRecordUtf8: return "invalid_record_utf8";
    case K::RecordPayloadUnsupportedType: return "record_payload_unsupported_type";
    case K::UnknownRecordPayloadVersion: return "unknown_record_payload_version";
    case K::TrailingRecordPayload: return "trailing_record_payload";
    case K::InvalidTxnPayload: return "invalid_txn_payload";
    case K::InvalidCheckpointPayload: return "invalid_checkpoint_payload";
    case K::UncleanLogTail: return "unclean_log_tail";
  }
  return "unknown";
}

std::string_view format_error_variant_name(FormatError::Kind k) {
  using K = FormatError::Kind;
  switch (k) {
    case K::BadMagic: return "BadMagic";
    case K::TruncatedHeader: return "TruncatedHeader";
    case K::UnsupportedVersion: return "UnsupportedVersion";
    case K::TruncatedSuperblock: return "TruncatedSuperblock";
    case K::BadSuperblockMagic: return "BadSuperblockMagic";
    case K::BadSuperblockChecksum: return "BadSuperblockChecksum";
    case K::TruncatedSegmentHeader: return "TruncatedSegmentHeader";
    case K::BadSegmentMagic: return "BadSegmentMagic";
    case K::BadSegmentHeaderChecksum: return "BadSegmentHeaderChecksum";
    case K::BadSegmentPayloadChecksum: return "BadSegmentPayloadChecksum";
    case K::SegmentPayloadPastEof: return "SegmentPayloadPastEof";
    case K::InvalidCatalogPayload: return "InvalidCatalogPayload";
    case K::TruncatedRecordPayload: return "TruncatedRecordPayload";
    case K::RecordPayloadTypeMismatch: return "RecordPayloadTypeMismatch";
    case K::InvalidRecordUtf8: return "InvalidRecordUtf8";
    case K::RecordPayloadUnsupportedType: return "RecordPayloadUnsupportedType";
    case K::UnknownRecordPayloadVersion: return "UnknownRecordPayloadVersion";
    case K::TrailingRecordPayload: return "TrailingRecordPayload";
    case K::InvalidTxnPayload: return "InvalidTxnPayload";
    case K::InvalidCheckpointPayload: return "InvalidCheckpointPayload";
    case K::UncleanLogTail: return "UncleanLogTail";
  }
  return "Unknown";
}

std::string format_error_text(const FormatError& e) {
  using K = FormatError::Kind;
  switch (e.kind) {
    case K::BadMagic:
      return fmt::format("bad magic bytes: expected \"KDB0\", got {}", magic_list(e.magic));
    case K::TruncatedHeader:
      return fmt::format("truncated header: got {} bytes, expected {}", e.got, e.expected);
    case K::UnsupportedVersion:
      return fmt::format("unsupported format version {}.{}", e.major, e.minor);
    case K::TruncatedSuperblock:
      return fmt::format("truncated superblock: got {} bytes, expected {}", e.got, e.expected);
    case K::BadSuperblockMagic:
      return fmt::format("bad superblock magic bytes: expected \"KSB0\", got {}", magic_list(e.magic));
    case K::BadSuperblockChecksum:
      return "superblock checksum mismatch";
    case K::TruncatedSegmentHeader:
      return fmt::format("truncated segment header: got {} bytes, expected {}", e.got, e.expected);
    case K::BadSegmentMagic:
      return fmt::format("bad segment magic bytes: expected \"KSG0\", got {}", magic_list(e.magic));
    case K::BadSegmentHeaderChecksum:
      return "segment header checksum mismatch";
    case K::BadSegmentPayloadChecksum:
      return "segment payload checksum mismatch";
    case K::SegmentPayloadPastEof:
      return "segment payload extends past end of file";
    case K::InvalidCatalogPayload:
      return "invalid catalog payload: " + e.message;
    case K::TruncatedRecordPayload:
      return "truncated record payload";
    case K::RecordPayloadTypeMismatch:
      return "record payload type does not match schema";
    case K::InvalidRecordUtf8:
      return "invalid UTF-8 in record string";
    case K::RecordPayloadUnsupportedType:
      return "unsupported type in record payload v1";
    case K::UnknownRecordPayloadVersion:
      return fmt::format("unknown record payload version {}", e.got);
    case K::TrailingRecordPayload:
      return "trailing bytes in record payload";
    case K::InvalidTxnPayload:
      return "invalid transaction marker payload: " + e.message;
    case K::InvalidCheckpointPayload:
      return "invalid checkpoint payload: " + e.message;
    case K::UncleanLogTail:
      return fmt::format("unclean log tail (strict open): {}; safe truncate end offset {}", e.message,
                         e.safe_end);
  }
  return "unknown format error";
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
  using K = SchemaError::Kind;
  switch (k) {
    case K::InvalidFieldPath: return "invalid_field_path";
    case K::DuplicateCollectionName: return "duplicate_collection_name";
    case K::UnknownCollection: return "unknown_collection";
    case K::UnknownCollectionName: return "unknown_collection_name";
    case K::InvalidCollectionName: return "invalid_collection_name";
    case K::InvalidSchemaVersion: return "invalid_schema_version";
    case K::SchemaVersionExhausted: return "schema_version_exhausted";
    case K::UnexpectedCollectionId: return "unexpected_collection_id";
    case K::NoPrimaryKey: return "no_primary_key";
    case K::PrimaryFieldNotFound: return "primary_field_not_found";
    case K::PrimaryFieldMissingInSchema: return "primary_field_missing_in_schema";
    case K::RowMissingPrimary: return "row_missing_primary";
    case K::RowUnknownField: return "row_unknown_field";
    case K::RowMissingField: return "row_missing_field";
    case K::UniqueIndexViolation: return "unique_index_violation";
    case K::IncompatibleSchemaChange: return "incompatible_schema_change";
    case K::MigrationRequired: return "migration_required";
    case K::IndexRowMissing: return "index_row_missing";
    case K::PrimaryKeyTypeMismatch: return "primary_key_type_mismatch";
  }
  return "unknown";
}

std::string_view schema_error_variant_name(SchemaError::Kind k) {
  using K = SchemaError::Kind;
  switch (k) {
    case K::InvalidFieldPath: return "InvalidFieldPath";
    case K::DuplicateCollectionName: return "DuplicateCollectionName";
    case K::UnknownCollection: return "UnknownCollection";
    case K::UnknownCollectionName: return "UnknownCollectionName";
    case K::InvalidCollectionName: return "InvalidCollectionName";
    case K::InvalidSchemaVersion: return "InvalidSchemaVersion";
    case K::SchemaVersionExhausted: return "SchemaVersionExhausted";
    case K::UnexpectedCollectionId: return "UnexpectedCollectionId";
    case K::NoPrimaryKey: return "NoPrimaryKey";
    case K::PrimaryFieldNotFound: return "PrimaryFieldNotFound";
    case K::PrimaryFieldMissingInSchema: return "PrimaryFieldMissingInSchema";
    case K::RowMissingPrimary: return "RowMissingPrimary";
    case K::RowUnknownField: return "RowUnknownField";
    case K::RowMissingField: return "RowMissingField";
    case K::UniqueIndexViolation: return "UniqueIndexViolation";
    case K::IncompatibleSchemaChange: return "IncompatibleSchemaChange";
    case K::MigrationRequired: return "MigrationRequired";
    case K::IndexRowMissing: return "IndexRowMissing";
    case K::PrimaryKeyTypeMismatch: return "PrimaryKeyTypeMismatch";
  }
  return "Unknown";
}

std::string schema_error_text(const SchemaError& e) {
  using K = SchemaError::Kind;
  switch (e.kind) {
    case K::InvalidFieldPath:
      return "invalid field path";
    case K::DuplicateCollectionName:
      return "duplicate collection name: " + quote_name(e.name);
    case K::UnknownCollection:
      return fmt::format("unknown collection id {}", e.id);
    case K::UnknownCollectionName:
      return "unknown collection name " + quote_name(e.name);
    case K::InvalidCollectionName:
      return "invalid collection name";
    case K::InvalidSchemaVersion:
      return fmt::format("invalid schema version: expected {}, got {}", e.expected, e.got);
    case K::SchemaVersionExhausted:
      return "schema version limit reached (u32::MAX); cannot register another schema version";
    case K::UnexpectedCollectionId:
      return fmt::format("unexpected collection id in catalog replay: expected {}, got {}", e.expected,
                         e.got);
    case K::NoPrimaryKey:
      return fmt::format("collection {} has no primary key (upgrade catalog or re-register)",
                         e.collection_id);
    case K::PrimaryFieldNotFound:
      return fmt::format("primary field {} not found as a top-level field", quote_name(e.name));
    case K::PrimaryFieldMissingInSchema:
      return "schema update must retain top-level primary field " + quote_name(e.name);
    case K::RowMissingPrimary:
      return "insert row missing primary key field " + quote_name(e.name);
    case K::RowUnknownField:
      return "insert row has unknown field " + quote_name(e.name);
    case K::RowMissingField:
      return "insert row missing field " + quote_name(e.name);
    case K::UniqueIndexViolation:
      return "unique index violation";
    case K::IncompatibleSchemaChange:
      return "incompatible schema change: " + e.message;
    case K::MigrationRequired:
      return "migration required: " + e.message;
    case K::IndexRowMissing:
      return fmt::format("index {} on collection {} references missing row", quote_name(e.index_name),
                         e.collection_id);
    case K::PrimaryKeyTypeMismatch:
      return fmt::format("primary key type mismatch for collection {}", e.collection_id);
  }
  return "unknown schema error";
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
  switch (e) {
    case TransactionError::NestedTransaction: return "nested transactions are not supported";
    case TransactionError::NoActiveTransaction: return "no active transaction";
  }
  return "unknown transaction error";
}

std::string_view transaction_error_code(TransactionError e) {
  switch (e) {
    case TransactionError::NestedTransaction: return "nested_transaction";
    case TransactionError::NoActiveTransaction: return "no_active_transaction";
  }
  return "unknown";
}

std::string_view transaction_error_variant_name(TransactionError e) {
  switch (e) {
    case TransactionError::NestedTransaction: return "NestedTransaction";
    case TransactionError::NoActiveTransaction: return "NoActiveTransaction";
  }
  return "Unknown";
}

// ---------------------------------------------------------------------------------------------
// Catalog codec

std::string CatalogCodecError::diagnostic() const {
  const std::string_view field = codec_field_name(kind);
  if (field.empty()) return std::string(codec_variant_name(kind));
  return fmt::format("{} {{ {}: {} }}", codec_variant_name(kind), field, value);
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
          Fields fields{{"kind", std::string(io_kind_name(e.kind))}, {"text", e.text, true}};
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
                 render_variant("ValidationError", {{"path", path}, {"message", e.message, true}}) + ")";
        } else if constexpr (std::is_same_v<T, TransactionError>) {
          return fmt::format("Transaction({})", transaction_error_variant_name(e));
        } else if constexpr (std::is_same_v<T, QueryError>) {
          return "Query(" + render_variant("QueryError", {{"message", e.message, true}}) + ")";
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
