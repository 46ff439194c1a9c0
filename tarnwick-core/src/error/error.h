// The single error value of every engine operation.
//
// Every engine function returns `Result<T>` = `std::expected<T, EngineError>`; the engine throws
// nothing of its own. An `EngineError` is one of seven categories (Io, Format, Schema, Validation,
// Transaction, Query, NotImplemented). For each variant this header fixes the data; error.cc fixes,
// in one table row per kind, the display text, the snake_case code and the details map, which are
// part of the system's external interface and reach Python callers character for character.
//
// Errors are plain owned values: they can move between threads and outlive what they describe.
//
// Running out of memory is not an error value. `std::bad_alloc` (from `new`, a container, or the
// large-block allocator, util/large_block.h) leaves the engine call it happened in: whatever it
// passed through may hold a half-made change and is not used again (a registry it leaves is
// poisoned, platform/locks.h; the binding poisons the handle lock it leaves and raises
// MemoryError). Where it cannot leave, in a task on a worker thread (util/parallel.h) or a
// noexcept function, the process ends. The one place that catches it is the regex cache
// (validation/regex_cache.h), whose store only saves work: a pattern it could not store is used
// all the same, and the cache stores nothing from then on.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwick {

// ---------------------------------------------------------------------------------------------
// Io

enum class IoErrorKind : uint8_t {
  Other,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  UnexpectedEof,
  WriteZero,  // a write that the operating system accepted with zero bytes
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string text;  // the whole message the caller sees (no "i/o error: " prefix)
  int os_code = 0;   // errno when the operating system reported it, else 0

  friend bool operator==(const IoError&, const IoError&) = default;
};

// The platform's standard description of a bare error kind ("entity not found").
[[nodiscard]] std::string_view io_error_kind_description(IoErrorKind k);
// The kind an operating-system error code belongs to (Other when none fits).
[[nodiscard]] IoErrorKind io_error_kind_of_errno(int err);

// ---------------------------------------------------------------------------------------------
// Format

struct FormatError {
  enum class Kind : uint8_t {
    BadMagic,                      // got (magic)
    TruncatedHeader,               // got, expected
    UnsupportedVersion,            // major, minor
    TruncatedSuperblock,           // got, expected
    BadSuperblockMagic,            // got (magic)
    BadSuperblockChecksum,         // -
    TruncatedSegmentHeader,        // got, expected
    BadSegmentMagic,               // got (magic)
    BadSegmentHeaderChecksum,      // -
    BadSegmentPayloadChecksum,     // -
    SegmentPayloadPastEof,         // -
    InvalidCatalogPayload,         // message
    TruncatedRecordPayload,        // -
    RecordPayloadTypeMismatch,     // -
    InvalidRecordUtf8,             // -
    RecordPayloadUnsupportedType,  // -
    UnknownRecordPayloadVersion,   // got (u16)
    TrailingRecordPayload,         // -
    InvalidTxnPayload,             // message
    InvalidCheckpointPayload,      // message
    UncleanLogTail,                // safe_end, reason (in `message`)
  };

  // Which of the decoders' limits (format/decode_limits.h) an InvalidCatalogPayload error reports,
  // for the engine's own use: a writer that refuses what could not be read back tells that refusal
  // from a damaged input by it, never by the text. Not part of the error's value: the texts, codes,
  // details and equality ignore it.
  enum class Limit : uint8_t { None, FieldLength, EntryCount, PayloadLength, RecordValueCount };

  Kind kind = Kind::BadSuperblockChecksum;
  std::array<uint8_t, 4> magic{};  // `got` of the three magic variants
  uint64_t got = 0;                // truncation variants: bytes present; record version: u16 value
  uint64_t expected = 0;           // truncation variants: bytes required
  uint16_t major = 0;
  uint16_t minor = 0;
  uint64_t safe_end = 0;
  std::string message;  // `message`, or `reason` of UncleanLogTail
  Limit limit = Limit::None;

  static FormatError simple(Kind k) { return FormatError{.kind = k}; }
  static FormatError bad_magic(Kind k, std::array<uint8_t, 4> got) {
    return FormatError{.kind = k, .magic = got};
  }
  static FormatError truncated(Kind k, uint64_t got, uint64_t expected) {
    return FormatError{.kind = k, .got = got, .expected = expected};
  }
  static FormatError unsupported_version(uint16_t major, uint16_t minor) {
    return FormatError{.kind = Kind::UnsupportedVersion, .major = major, .minor = minor};
  }
  static FormatError unknown_record_version(uint16_t got) {
    return FormatError{.kind = Kind::UnknownRecordPayloadVersion, .got = got};
  }
  static FormatError with_message(Kind k, std::string message) {
    return FormatError{.kind = k, .message = std::move(message)};
  }
  static FormatError unclean_log_tail(uint64_t safe_end, std::string reason) {
    return FormatError{
        .kind = Kind::UncleanLogTail, .safe_end = safe_end, .message = std::move(reason)};
  }
  // InvalidCatalogPayload `message` for a value over one of the decoders' limits.
  static FormatError over_limit(Limit limit, std::string message) {
    return FormatError{
        .kind = Kind::InvalidCatalogPayload, .message = std::move(message), .limit = limit};
  }

  friend bool operator==(const FormatError& a, const FormatError& b) {
    return std::tie(a.kind, a.magic, a.got, a.expected, a.major, a.minor, a.safe_end, a.message) ==
           std::tie(b.kind, b.magic, b.got, b.expected, b.major, b.minor, b.safe_end, b.message);
  }
};

// ---------------------------------------------------------------------------------------------
// Schema

struct SchemaError {
  enum class Kind : uint8_t {
    InvalidFieldPath,             // -
    DuplicateCollectionName,      // name
    UnknownCollection,            // id
    UnknownCollectionName,        // name
    InvalidCollectionName,        // -
    InvalidSchemaVersion,         // expected, got
    SchemaVersionExhausted,       // -
    UnexpectedCollectionId,       // expected, got
    NoPrimaryKey,                 // collection_id
    PrimaryFieldNotFound,         // name
    PrimaryFieldMissingInSchema,  // name
    RowMissingPrimary,            // name
    RowUnknownField,              // name
    RowMissingField,              // name
    UniqueIndexViolation,         // -
    IncompatibleSchemaChange,     // message
    MigrationRequired,            // message
    IndexRowMissing,              // collection_id, index_name
    PrimaryKeyTypeMismatch,       // collection_id
  };

  Kind kind = Kind::InvalidFieldPath;
  std::string name;       // a collection, field or primary-field name
  uint32_t id = 0;        // UnknownCollection
  uint32_t expected = 0;  // InvalidSchemaVersion, UnexpectedCollectionId
  uint32_t got = 0;       // InvalidSchemaVersion, UnexpectedCollectionId
  uint32_t collection_id = 0;
  std::string index_name;  // IndexRowMissing
  std::string message;     // IncompatibleSchemaChange, MigrationRequired

  static SchemaError simple(Kind k) { return SchemaError{.kind = k}; }
  static SchemaError named(Kind k, std::string name) {
    return SchemaError{.kind = k, .name = std::move(name)};
  }
  static SchemaError unknown_collection(uint32_t id) {
    return SchemaError{.kind = Kind::UnknownCollection, .id = id};
  }
  static SchemaError mismatch(Kind k, uint32_t expected, uint32_t got) {
    return SchemaError{.kind = k, .expected = expected, .got = got};
  }
  static SchemaError for_collection(Kind k, uint32_t collection_id) {
    return SchemaError{.kind = k, .collection_id = collection_id};
  }
  static SchemaError index_row_missing(uint32_t collection_id, std::string index_name) {
    return SchemaError{.kind = Kind::IndexRowMissing,
                       .collection_id = collection_id,
                       .index_name = std::move(index_name)};
  }
  static SchemaError with_message(Kind k, std::string message) {
    return SchemaError{.kind = k, .message = std::move(message)};
  }

  friend bool operator==(const SchemaError&, const SchemaError&) = default;
};

// ---------------------------------------------------------------------------------------------
// Validation, Transaction, Query, NotImplemented

struct ValidationError {
  std::vector<std::string> path;  // outermost segment first; may be empty
  std::string message;
  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

enum class TransactionError : uint8_t { NestedTransaction, NoActiveTransaction };

struct QueryError {
  std::string message;
  friend bool operator==(const QueryError&, const QueryError&) = default;
};

struct NotImplementedError {
  friend bool operator==(const NotImplementedError&, const NotImplementedError&) = default;
};

// ---------------------------------------------------------------------------------------------
// The catalog payload decoder's own errors. They never leave the engine as such:
// `catalog_codec_error` folds them into Format / InvalidCatalogPayload at once.

struct CatalogCodecError {
  enum class Kind : uint8_t {
    UnexpectedEof,
    UnknownCatalogPayloadVersion,  // got: u16
    UnknownEntryKind,              // got: u16
    TrailingBytes,
    TypeNestingTooDeep,  // max: u32 (always 32)
    InvalidUtf8,
    CollectionNameTooLong,  // got: u64
    EmptyCollectionName,
    IndexNameTooLong,  // got: u64
    EmptyIndexName,
    UnknownIndexKind,  // got: u8
  };
  Kind kind = Kind::UnexpectedEof;
  uint64_t value = 0;  // `got` or `max`, by kind

  // "UnknownEntryKind { got: 3 }", "UnexpectedEof", ...
  [[nodiscard]] std::string diagnostic() const;

  friend bool operator==(const CatalogCodecError&, const CatalogCodecError&) = default;
};

// ---------------------------------------------------------------------------------------------
// EngineError

class EngineError {
 public:
  enum class Category : uint8_t {
    Io,
    Format,
    Schema,
    Validation,
    Transaction,
    Query,
    NotImplemented
  };
  using Value = std::variant<IoError, FormatError, SchemaError, ValidationError, TransactionError,
                             QueryError, NotImplementedError>;

  EngineError(IoError e) : value_(std::move(e)) {}          // NOLINT: implicit by design
  EngineError(FormatError e) : value_(std::move(e)) {}      // NOLINT
  EngineError(SchemaError e) : value_(std::move(e)) {}      // NOLINT
  EngineError(ValidationError e) : value_(std::move(e)) {}  // NOLINT
  EngineError(TransactionError e) : value_(e) {}            // NOLINT
  EngineError(QueryError e) : value_(std::move(e)) {}       // NOLINT
  EngineError(NotImplementedError e) : value_(e) {}         // NOLINT

  // An I/O error whose text the engine made itself ("database opened read-only"), with the
  // operating system's error code when one stands behind it (a lock refused with EAGAIN).
  static EngineError io(std::string text, IoErrorKind kind = IoErrorKind::Other, int os_code = 0) {
    return IoError{.kind = kind, .text = std::move(text), .os_code = os_code};
  }
  // An I/O error the operating system reported: "<strerror text> (os error N)".
  static EngineError from_errno(int err);
  static EngineError validation(std::vector<std::string> path, std::string message) {
    return ValidationError{.path = std::move(path), .message = std::move(message)};
  }
  static EngineError query(std::string message) {
    return QueryError{.message = std::move(message)};
  }

  [[nodiscard]] Category category() const { return static_cast<Category>(value_.index()); }
  [[nodiscard]] const Value& value() const { return value_; }

  template <class T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // The display text, category prefix included ("schema error: unknown collection id 3").
  [[nodiscard]] std::string display() const;
  // The variant-level diagnostic rendering ("Schema(UnknownCollection { id: 3 })").
  [[nodiscard]] std::string diagnostic() const;

  friend bool operator==(const EngineError&, const EngineError&);

 private:
  Value value_;
};

template <class T>
using Result = std::expected<T, EngineError>;

// `return fail(SchemaError::...)` inside a function returning Result<T>.
inline std::unexpected<EngineError> fail(EngineError e) {
  return std::unexpected<EngineError>(std::move(e));
}

// Details map: ordered by key in ascending byte order.
using ErrorDetails = std::map<std::string, std::string>;

[[nodiscard]] ErrorDetails engine_error_details(const EngineError& e);
[[nodiscard]] ErrorDetails format_error_details(const FormatError& e);
[[nodiscard]] ErrorDetails schema_error_details(const SchemaError& e);

[[nodiscard]] std::string format_error_text(const FormatError& e);
[[nodiscard]] std::string schema_error_text(const SchemaError& e);
[[nodiscard]] std::string validation_error_text(const ValidationError& e);
[[nodiscard]] std::string_view transaction_error_text(TransactionError e);

[[nodiscard]] std::string_view format_error_code(FormatError::Kind k);
[[nodiscard]] std::string_view schema_error_code(SchemaError::Kind k);
[[nodiscard]] std::string_view transaction_error_code(TransactionError e);

// Variant names as the diagnostic renderings show them ("BadSegmentMagic").
[[nodiscard]] std::string_view format_error_variant_name(FormatError::Kind k);
[[nodiscard]] std::string_view schema_error_variant_name(SchemaError::Kind k);
[[nodiscard]] std::string_view transaction_error_variant_name(TransactionError e);

// Diagnostic renderings of one category's content: "UncleanLogTail { safe_end: 8224, reason:
// "torn_tail" }", "RowMissingField { name: "age" }", "UniqueIndexViolation".
[[nodiscard]] std::string format_error_diagnostic(const FormatError& e);
[[nodiscard]] std::string schema_error_diagnostic(const SchemaError& e);

[[nodiscard]] EngineError catalog_codec_error(const CatalogCodecError& e);

// Quoted form of a name in error and explain texts: "users", with \" \\ \0 \t \n \r escapes and
// \u{h..} (lowercase hex, no leading zeros) for non-printable characters and combining marks;
// everything else is copied unchanged. Names are validated UTF-8, but should a byte not begin a
// well-formed UTF-8 sequence, it is written as \u{fffd} and the walk resumes at the next byte, so
// the result is always valid UTF-8.
[[nodiscard]] std::string quote_name(std::string_view name);
// A path's segments, each quoted as above, as a list: "[\"a\", \"b\"]" ("[]" for none).
[[nodiscard]] std::string quote_name_list(std::span<const std::string> names);

// "[41, 42, 43, 44]"
[[nodiscard]] std::string magic_list(std::array<uint8_t, 4> bytes);

}  // namespace tarnwick
