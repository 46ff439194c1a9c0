/*
 * Pins down the exact wording and structure of engine errors: display text, detail maps,
 * diagnostic form, category and equality, then the name quoting, UTF-8 decoding and Unicode
 * property lookups beside them. Several tests walk a table of inputs with literal expected
 * strings, so a changed word in a message fails here and both must be edited together. Quoting is
 * checked on its own with quote_name and again through the errors that carry names. The UTF-8
 * tests use decode_utf8_at as the step-by-step account that is_valid_utf8 has to agree with. The
 * tests share no mutable state, so they can run in any order.
 */
#include "error/error.h"

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/unicode.h"

namespace tarnwick {
namespace {

using FK = FormatError::Kind;
using SK = SchemaError::Kind;

// One row of the table: an error with its whole display text and its whole detail map. The
// FormatError, SchemaError, TransactionError and NotImplementedError values in the rows convert
// implicitly to EngineError when a row is initialized.
struct ErrorCase {
  EngineError error;
  std::string display;
  // Values are strings even for numbers, so a version part of 65535 is expected as "65535". An
  // empty map is a real expectation, used for the i/o and not-implemented rows.
  ErrorDetails details;
};

// Builds the table anew on each call. Format, schema and transaction rows expect a "variant" key,
// while validation and query rows carry a "message" without one. A validation error with an empty
// path expects neither " at ..." in its text nor a "path" key; with the path {"a", "b"} both show
// a.b.
std::vector<ErrorCase> error_cases() {
  return {
      // Format: every variant.
      {FormatError::bad_magic(FK::BadMagic, {0x41, 0x42, 0x43, 0x44}),
       "format error: bad magic bytes: expected \"KDB0\", got [41, 42, 43, 44]",
       {{"got", "[41, 42, 43, 44]"}, {"variant", "bad_magic"}}},
      {FormatError::truncated(FK::TruncatedHeader, 7, 32),
       "format error: truncated header: got 7 bytes, expected 32",
       {{"expected", "32"}, {"got", "7"}, {"variant", "truncated_header"}}},
      {FormatError::unsupported_version(2, 65535),
       "format error: unsupported format version 2.65535",
       {{"major", "2"}, {"minor", "65535"}, {"variant", "unsupported_version"}}},
      {FormatError::truncated(FK::TruncatedSuperblock, 0, 4096),
       "format error: truncated superblock: got 0 bytes, expected 4096",
       {{"expected", "4096"}, {"got", "0"}, {"variant", "truncated_superblock"}}},
      {FormatError::bad_magic(FK::BadSuperblockMagic, {0x00, 0x01, 0xab, 0x7f}),
       "format error: bad superblock magic bytes: expected \"KSB0\", got [00, 01, ab, 7f]",
       {{"got", "[00, 01, ab, 7f]"}, {"variant", "bad_superblock_magic"}}},
      {FormatError::simple(FK::BadSuperblockChecksum),
       "format error: superblock checksum mismatch",
       {{"variant", "bad_superblock_checksum"}}},
      {FormatError::truncated(FK::TruncatedSegmentHeader, 31, 32),
       "format error: truncated segment header: got 31 bytes, expected 32",
       {{"expected", "32"}, {"got", "31"}, {"variant", "truncated_segment_header"}}},
      {FormatError::bad_magic(FK::BadSegmentMagic, {0xff, 0xfe, 0x10, 0x09}),
       "format error: bad segment magic bytes: expected \"KSG0\", got [ff, fe, 10, 09]",
       {{"got", "[ff, fe, 10, 09]"}, {"variant", "bad_segment_magic"}}},
      {FormatError::simple(FK::BadSegmentHeaderChecksum),
       "format error: segment header checksum mismatch",
       {{"variant", "bad_segment_header_checksum"}}},
      {FormatError::simple(FK::BadSegmentPayloadChecksum),
       "format error: segment payload checksum mismatch",
       {{"variant", "bad_segment_payload_checksum"}}},
      {FormatError::simple(FK::SegmentPayloadPastEof),
       "format error: segment payload extends past end of file",
       {{"variant", "segment_payload_past_eof"}}},
      {FormatError::with_message(FK::InvalidCatalogPayload,
                                 "field length 20000000 exceeds maximum 16777216"),
       "format error: invalid catalog payload: field length 20000000 exceeds maximum 16777216",
       {{"message", "field length 20000000 exceeds maximum 16777216"},
        {"variant", "invalid_catalog_payload"}}},
      {FormatError::simple(FK::TruncatedRecordPayload),
       "format error: truncated record payload",
       {{"variant", "truncated_record_payload"}}},
      {FormatError::simple(FK::RecordPayloadTypeMismatch),
       "format error: record payload type does not match schema",
       {{"variant", "record_payload_type_mismatch"}}},
      {FormatError::simple(FK::InvalidRecordUtf8),
       "format error: invalid UTF-8 in record string",
       {{"variant", "invalid_record_utf8"}}},
      {FormatError::simple(FK::RecordPayloadUnsupportedType),
       "format error: unsupported type in record payload v1",
       {{"variant", "record_payload_unsupported_type"}}},
      {FormatError::unknown_record_version(9),
       "format error: unknown record payload version 9",
       {{"got", "9"}, {"variant", "unknown_record_payload_version"}}},
      {FormatError::simple(FK::TrailingRecordPayload),
       "format error: trailing bytes in record payload",
       {{"variant", "trailing_record_payload"}}},
      {FormatError::with_message(FK::InvalidTxnPayload, "bad length"),
       "format error: invalid transaction marker payload: bad length",
       {{"message", "bad length"}, {"variant", "invalid_txn_payload"}}},
      {FormatError::with_message(FK::InvalidCheckpointPayload, "unknown version 3"),
       "format error: invalid checkpoint payload: unknown version 3",
       {{"message", "unknown version 3"}, {"variant", "invalid_checkpoint_payload"}}},
      {FormatError::unclean_log_tail(8224, "torn_tail"),
       "format error: unclean log tail (strict open): torn_tail; safe truncate end offset 8224",
       {{"reason", "torn_tail"}, {"safe_end", "8224"}, {"variant", "unclean_log_tail"}}},

      // Schema: every variant. Names are quoted in the text and unchanged in the details.
      {SchemaError::simple(SK::InvalidFieldPath),
       "schema error: invalid field path",
       {{"variant", "invalid_field_path"}}},
      {SchemaError::named(SK::DuplicateCollectionName, "say \"hi\""),
       "schema error: duplicate collection name: \"say \\\"hi\\\"\"",
       {{"name", "say \"hi\""}, {"variant", "duplicate_collection_name"}}},
      {SchemaError::unknown_collection(4294967295u),
       "schema error: unknown collection id 4294967295",
       {{"id", "4294967295"}, {"variant", "unknown_collection"}}},
      {SchemaError::named(SK::UnknownCollectionName, "users"),
       "schema error: unknown collection name \"users\"",
       {{"name", "users"}, {"variant", "unknown_collection_name"}}},
      {SchemaError::simple(SK::InvalidCollectionName),
       "schema error: invalid collection name",
       {{"variant", "invalid_collection_name"}}},
      {SchemaError::mismatch(SK::InvalidSchemaVersion, 3, 5),
       "schema error: invalid schema version: expected 3, got 5",
       {{"expected", "3"}, {"got", "5"}, {"variant", "invalid_schema_version"}}},
      {SchemaError::simple(SK::SchemaVersionExhausted),
       "schema error: schema version limit reached (u32::MAX); cannot register another schema "
       "version",
       {{"variant", "schema_version_exhausted"}}},
      {SchemaError::mismatch(SK::UnexpectedCollectionId, 2, 7),
       "schema error: unexpected collection id in catalog replay: expected 2, got 7",
       {{"expected", "2"}, {"got", "7"}, {"variant", "unexpected_collection_id"}}},
      {SchemaError::for_collection(SK::NoPrimaryKey, 12),
       "schema error: collection 12 has no primary key (upgrade catalog or re-register)",
       {{"collection_id", "12"}, {"variant", "no_primary_key"}}},
      {SchemaError::named(SK::PrimaryFieldNotFound, "id"),
       "schema error: primary field \"id\" not found as a top-level field",
       {{"name", "id"}, {"variant", "primary_field_not_found"}}},
      {SchemaError::named(SK::PrimaryFieldMissingInSchema, "id"),
       "schema error: schema update must retain top-level primary field \"id\"",
       {{"name", "id"}, {"variant", "primary_field_missing_in_schema"}}},
      {SchemaError::named(SK::RowMissingPrimary, "id"),
       "schema error: insert row missing primary key field \"id\"",
       {{"name", "id"}, {"variant", "row_missing_primary"}}},
      {SchemaError::named(SK::RowUnknownField, "a\\b"),
       "schema error: insert row has unknown field \"a\\\\b\"",
       {{"name", "a\\b"}, {"variant", "row_unknown_field"}}},
      {SchemaError::named(SK::RowMissingField, "line\nbreak"),
       "schema error: insert row missing field \"line\\nbreak\"",
       {{"name", "line\nbreak"}, {"variant", "row_missing_field"}}},
      {SchemaError::simple(SK::UniqueIndexViolation),
       "schema error: unique index violation",
       {{"variant", "unique_index_violation"}}},
      {SchemaError::with_message(SK::IncompatibleSchemaChange, "field \"age\" changed type"),
       "schema error: incompatible schema change: field \"age\" changed type",
       {{"message", "field \"age\" changed type"}, {"variant", "incompatible_schema_change"}}},
      {SchemaError::with_message(SK::MigrationRequired, "new required field email"),
       "schema error: migration required: new required field email",
       {{"message", "new required field email"}, {"variant", "migration_required"}}},
      {SchemaError::index_row_missing(3, "by_email"),
       "schema error: index \"by_email\" on collection 3 references missing row",
       {{"collection_id", "3"}, {"index_name", "by_email"}, {"variant", "index_row_missing"}}},
      {SchemaError::for_collection(SK::PrimaryKeyTypeMismatch, 8),
       "schema error: primary key type mismatch for collection 8",
       {{"collection_id", "8"}, {"variant", "primary_key_type_mismatch"}}},

      // The other categories.
      {EngineError::validation({}, "expected int"),
       "validation error: expected int",
       {{"message", "expected int"}}},
      {EngineError::validation({"a", "b"}, "expected int"),
       "validation error at a.b: expected int",
       {{"message", "expected int"}, {"path", "a.b"}}},
      {TransactionError::NestedTransaction,
       "transaction error: nested transactions are not supported",
       {{"variant", "nested_transaction"}}},
      {TransactionError::NoActiveTransaction,
       "transaction error: no active transaction",
       {{"variant", "no_active_transaction"}}},
      {EngineError::query("query limit 2000000 exceeds maximum 1048576"),
       "query error: query limit 2000000 exceeds maximum 1048576",
       {{"message", "query limit 2000000 exceeds maximum 1048576"}}},
      {EngineError::io("database opened read-only"), "i/o error: database opened read-only", {}},
      {NotImplementedError{}, "not implemented", {}},
  };
}

TEST(EngineErrorText, EveryCaseHasItsDisplayTextAndDetails) {
  for (const ErrorCase& c : error_cases()) {
    // The expected text labels every failure in this iteration, since the loop itself gives no
    // hint of which row was being checked.
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
    // The maps are compared whole, so an extra key fails as surely as a missing or altered one.
    EXPECT_EQ(engine_error_details(c.error), c.details);
  }
}

// Copies the keys into a vector in the order the range-for yields them, because a vector
// comparison is made position by position. index_row_missing suits this as it has three keys:
// collection_id, index_name, variant.
TEST(EngineErrorText, DetailsAreWalkedInAscendingKeyOrder) {
  const ErrorDetails d = engine_error_details(SchemaError::index_row_missing(3, "by_email"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : d) keys.push_back(k);
  // The extra parentheses keep the commas of the braced list from being taken as separators
  // between macro arguments.
  EXPECT_EQ(keys, (std::vector<std::string>{"collection_id", "index_name", "variant"}));
}

// No category is passed in for the first three errors; it has to come from the type of error that
// was converted. The io factory is checked beside them because it builds its error from bare text.
TEST(EngineErrorText, CategoryFollowsTheCarriedError) {
  EXPECT_EQ(EngineError(FormatError::simple(FK::BadSuperblockChecksum)).category(),
            EngineError::Category::Format);
  EXPECT_EQ(EngineError(TransactionError::NoActiveTransaction).category(),
            EngineError::Category::Transaction);
  EXPECT_EQ(EngineError(NotImplementedError{}).category(), EngineError::Category::NotImplemented);
  EXPECT_EQ(EngineError::io("x").category(), EngineError::Category::Io);
}

// The expected text is the system's own message followed by the numeric code, so the "2" is the
// value of ENOENT. The test therefore depends on a platform and locale that word ENOENT in this
// way.
TEST(EngineErrorText, OperatingSystemErrorsCarryTheSystemTextAndCode) {
  const EngineError e = EngineError::from_errno(ENOENT);
  const IoError* io = e.get_if<IoError>();
  // A fatal assertion, since the lines below dereference the pointer and get_if gives null when
  // another type is held.
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->text, "No such file or directory (os error 2)");
  EXPECT_EQ(io->kind, IoErrorKind::NotFound);
  EXPECT_EQ(io->os_code, ENOENT);
  EXPECT_EQ(e.display(), "i/o error: No such file or directory (os error 2)");
  // A second code with a different kind shows that the kind is worked out from errno and is not a
  // fixed answer.
  EXPECT_EQ(EngineError::from_errno(EACCES).get_if<IoError>()->kind, IoErrorKind::PermissionDenied);
}

// Covers i/o errors made from a kind alone, with no system code. The same NotFound kind reads
// "entity not found" here but "No such file or directory (os error 2)" when it comes from ENOENT,
// so the wording depends on how the error was made.
TEST(EngineErrorText, BareIoKindsUseTheirStandardDescription) {
  auto bare = [](IoErrorKind kind) {
    // The kind is handed over next to its description, because the text is only a string and the
    // kind must still be readable from the finished error, as the UnexpectedEof check shows.
    return EngineError::io(std::string(io_error_kind_description(kind)), kind);
  };
  EXPECT_EQ(bare(IoErrorKind::NotFound).display(), "i/o error: entity not found");
  EXPECT_EQ(bare(IoErrorKind::UnexpectedEof).get_if<IoError>()->kind, IoErrorKind::UnexpectedEof);
}

TEST(EngineErrorEquality, ComparesStructureNotText) {
  EXPECT_EQ(EngineError(SchemaError::named(SK::RowMissingField, "a")),
            EngineError(SchemaError::named(SK::RowMissingField, "a")));
  // The same name under two different kinds must compare unequal, so comparing only the carried
  // string would not be enough.
  EXPECT_NE(EngineError(SchemaError::named(SK::RowMissingField, "a")),
            EngineError(SchemaError::named(SK::RowUnknownField, "a")));
  // Same text, different category.
  EXPECT_NE(EngineError::io("not implemented"), EngineError(NotImplementedError{}));
  // Same display text, different I/O kind.
  EXPECT_NE(EngineError::io("gone", IoErrorKind::NotFound),
            EngineError::io("gone", IoErrorKind::Other));
  // Joined with dots, both paths read a.b, yet one has two segments and the other a single segment
  // that contains a dot. Equality has to compare the segment lists and not the joined text.
  EXPECT_NE(EngineError::validation({"a", "b"}, "m"), EngineError::validation({"a.b"}, "m"));
}

// ---------------------------------------------------------------------------------------------
// Quoted form

TEST(QuotedForm, EscapesWhatCannotBeShownAndKeepsTheRest) {
  // The expected string includes the surrounding quotes, so an empty name is expected as two quote
  // characters and not as nothing.
  struct Case {
    std::string name;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"users", "\"users\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\t\n\r", "\"\\t\\n\\r\""},
      {"a\x01z\x1b\x7f", "\"a\\u{1}z\\u{1b}\\u{7f}\""},
      {"single ' quote and space", "\"single ' quote and space\""},
      {"e\u0301", "\"e\\u{301}\""},                   // combining acute accent
      {"zero\u200bwidth", "\"zero\\u{200b}width\""},  // Cf
      {"no\u00a0break", "\"no\\u{a0}break\""},        // Zs other than space
      {"line\u2028sep", "\"line\\u{2028}sep\""},      // Zl
      {"\u200c", "\"\\u{200c}\""},                    // Other_Grapheme_Extend and Cf
      {"\U000E0041", "\"\\u{e0041}\""},               // tag character
      {"\U0010FFFF", "\"\\u{10ffff}\""},              // unassigned
      {"caf\u00e9 \u65e5\u672c \u0416 \U0001F600", "\"caf\u00e9 \u65e5\u672c \u0416 \U0001F600\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(quote_name(c.name), c.quoted);
  }
}

TEST(QuotedForm, InvalidUtf8BytesBecomeReplacementEscapes) {
  struct Case {
    std::string name;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"a\x80z", "\"a\\u{fffd}z\""},                        // stray continuation byte
      {"a\xe6\x97", "\"a\\u{fffd}\\u{fffd}\""},             // truncated sequence at the end
      {"\xc0\xaf", "\"\\u{fffd}\\u{fffd}\""},               // overlong slash
      {"\xed\xa0\x80", "\"\\u{fffd}\\u{fffd}\\u{fffd}\""},  // surrogate
      {"\xf4\x90\x80\x80", "\"\\u{fffd}\\u{fffd}\\u{fffd}\\u{fffd}\""},  // above U+10FFFF
      {"\xff\"", "\"\\u{fffd}\\\"\""},                                   // resumes at the next byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    const std::string quoted = quote_name(c.name);
    EXPECT_EQ(quoted, c.quoted);
    // The name is malformed but its quoted form must not be, so that it can be embedded in a
    // larger message. This holds because the replacement is spelled out as an ASCII escape.
    EXPECT_TRUE(is_valid_utf8(quoted));
  }
}

// The diagnostic form nests as Category(Variant { field: value }), and a variant without fields
// drops the braces. String fields go through quoting, so by"x appears as by\"x, whereas numbers
// stay bare and magic bytes are two-digit hex.
TEST(QuotedForm, DiagnosticRenderingsQuoteStringFields) {
  EXPECT_EQ(EngineError(SchemaError::unknown_collection(3)).diagnostic(),
            "Schema(UnknownCollection { id: 3 })");
  EXPECT_EQ(EngineError(SchemaError::index_row_missing(3, "by\"x")).diagnostic(),
            "Schema(IndexRowMissing { collection_id: 3, index_name: \"by\\\"x\" })");
  EXPECT_EQ(EngineError(FormatError::unclean_log_tail(8224, "torn_tail")).diagnostic(),
            "Format(UncleanLogTail { safe_end: 8224, reason: \"torn_tail\" })");
  EXPECT_EQ(
      EngineError(FormatError::bad_magic(FK::BadMagic, {0x41, 0x42, 0x43, 0x44})).diagnostic(),
      "Format(BadMagic { got: [41, 42, 43, 44] })");
  EXPECT_EQ(EngineError(SchemaError::simple(SK::UniqueIndexViolation)).diagnostic(),
            "Schema(UniqueIndexViolation)");
  EXPECT_EQ(EngineError(TransactionError::NestedTransaction).diagnostic(),
            "Transaction(NestedTransaction)");
  EXPECT_EQ(EngineError::validation({"a", "b"}, "m").diagnostic(),
            "Validation(ValidationError { path: [\"a\", \"b\"], message: \"m\" })");
  EXPECT_EQ(EngineError::query("q").diagnostic(), "Query(QueryError { message: \"q\" })");
  EXPECT_EQ(EngineError(NotImplementedError{}).diagnostic(), "NotImplemented");
  // The kind appears by name before the text. No system code is shown for this error, which was
  // built without one.
  EXPECT_EQ(EngineError::io("x", IoErrorKind::NotFound).diagnostic(),
            "Io(IoError { kind: NotFound, text: \"x\" })");
}

// ---------------------------------------------------------------------------------------------
// Catalog codec errors

TEST(CatalogCodecErrors, FoldIntoInvalidCatalogPayloadWithTheirDiagnostic) {
  using CK = CatalogCodecError::Kind;
  struct Case {
    // Initialized from a kind and one number. What the number means depends on the kind: it prints
    // as "got" for most rows that show it, as "max" for TypeNestingTooDeep, and not at all for
    // kinds such as UnexpectedEof, where 0 merely fills the place.
    CatalogCodecError error;
    std::string diagnostic;
  };
  // The index name length 18446744073709551615 is 2^64 - 1, so the number must be kept and printed
  // as an unsigned 64-bit value; a signed or narrower field would not reproduce it.
  const std::vector<Case> cases = {
      {{CK::UnexpectedEof, 0}, "UnexpectedEof"},
      {{CK::UnknownCatalogPayloadVersion, 5}, "UnknownCatalogPayloadVersion { got: 5 }"},
      {{CK::UnknownEntryKind, 3}, "UnknownEntryKind { got: 3 }"},
      {{CK::TrailingBytes, 0}, "TrailingBytes"},
      {{CK::TypeNestingTooDeep, 32}, "TypeNestingTooDeep { max: 32 }"},
      {{CK::InvalidUtf8, 0}, "InvalidUtf8"},
      {{CK::CollectionNameTooLong, 1024}, "CollectionNameTooLong { got: 1024 }"},
      {{CK::EmptyCollectionName, 0}, "EmptyCollectionName"},
      {{CK::IndexNameTooLong, 18446744073709551615u},
       "IndexNameTooLong { got: 18446744073709551615 }"},
      {{CK::EmptyIndexName, 0}, "EmptyIndexName"},
      {{CK::UnknownIndexKind, 255}, "UnknownIndexKind { got: 255 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.diagnostic);
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
    // Folding drops the codec error's own type: what remains is a FormatError whose message is the
    // diagnostic text. Callers can then tell codec faults apart by that message only, which is why
    // its wording is fixed above.
    const EngineError e = catalog_codec_error(c.error);
    EXPECT_EQ(e, EngineError(FormatError::with_message(FK::InvalidCatalogPayload, c.diagnostic)));
    // The message is appended as it stands, without quoting, so braces and spaces from the
    // diagnostic reach the display text unchanged.
    EXPECT_EQ(e.display(), "format error: invalid catalog payload: " + c.diagnostic);
  }
}

// Builds the codec error directly and runs no decoder, so this fixes only how that error reads
// once folded.
TEST(CatalogCodecErrors, OneBytePayloadReadsAsUnexpectedEof) {
  // What the catalog decoder reports for a payload too short to hold its version.
  const EngineError e = catalog_codec_error({CatalogCodecError::Kind::UnexpectedEof, 0});
  EXPECT_EQ(e.display(), "format error: invalid catalog payload: UnexpectedEof");
  EXPECT_EQ(engine_error_details(e),
            (ErrorDetails{{"message", "UnexpectedEof"}, {"variant", "invalid_catalog_payload"}}));
}

// ---------------------------------------------------------------------------------------------
// Unicode properties and UTF-8 decoding

TEST(UnicodeProperties, TablesAnswerAtRangeEdges) {
  // U+0020 counts as printable although the other space separators tested below, U+00A0 and
  // U+3000, do not.
  EXPECT_TRUE(is_printable(U' '));
  EXPECT_TRUE(is_printable(U'~'));
  // The next checks sit on the borders of the control ranges: 0x1F ends the first one just before
  // the space, 0x7F follows "~", and 0x9F ends the second one. U+00A1 is the first printable
  // character after U+00A0.
  EXPECT_FALSE(is_printable(0x1F));
  EXPECT_FALSE(is_printable(0x7F));
  EXPECT_FALSE(is_printable(0x9F));
  EXPECT_FALSE(is_printable(0xA0));
  EXPECT_TRUE(is_printable(0xA1));
  EXPECT_FALSE(is_printable(0xAD));  // soft hyphen, Cf
  EXPECT_TRUE(is_printable(0x301));  // marks are printable, only escaped as combining marks
  EXPECT_FALSE(is_printable(0xD800));
  EXPECT_FALSE(is_printable(0xE000));  // private use
  EXPECT_FALSE(is_printable(0x3000));  // ideographic space
  EXPECT_TRUE(is_printable(0x1F600));
  EXPECT_FALSE(is_printable(0x10FFFF));
  // One past the last code point. The lookup has to answer false for any char32_t value, including
  // those that are not Unicode at all.
  EXPECT_FALSE(is_printable(0x110000));

  EXPECT_FALSE(is_grapheme_extend(U'a'));
  // U+0300 and U+036F are the two ends of one range of combining marks, and U+0370 just after it
  // must be out, which catches a range that is off by one at its end.
  EXPECT_TRUE(is_grapheme_extend(0x300));
  EXPECT_TRUE(is_grapheme_extend(0x36F));
  EXPECT_FALSE(is_grapheme_extend(0x370));
  EXPECT_TRUE(is_grapheme_extend(0x20DD));   // enclosing circle, Me
  EXPECT_TRUE(is_grapheme_extend(0x09BE));   // Other_Grapheme_Extend, Mc
  EXPECT_FALSE(is_grapheme_extend(0x0903));  // Mc without the property
  EXPECT_TRUE(is_grapheme_extend(0xFE0F));   // variation selector
  EXPECT_TRUE(is_grapheme_extend(0xE007F));
  EXPECT_TRUE(is_grapheme_extend(0xE01EF));
  EXPECT_FALSE(is_grapheme_extend(0x10FFFF));
}

TEST(Utf8, DecodesWellFormedSequencesAndRoundTrips) {
  // The values straddle each change of encoded length: 0x7F and 0x80 for one and two bytes, 0x7FF
  // and 0x800 for two and three, 0xFFFF and 0x10000 for three and four. 0xD7FF and 0xE000 are the
  // neighbours of the surrogate gap, and 0x10FFFF is the upper limit.
  for (char32_t cp : {U'\0', U'A', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                      char32_t{0xD7FF}, char32_t{0xE000}, char32_t{0xFFFF}, char32_t{0x10000},
                      char32_t{0x10FFFF}}) {
    std::string s;
    append_utf8(s, cp);
    const Utf8Step step = decode_utf8_at(s, 0);
    // The cast makes a failure print the number; C++20 deletes the stream operator of a narrow
    // stream for char32_t.
    EXPECT_TRUE(step.valid) << static_cast<uint32_t>(cp);
    EXPECT_EQ(step.code_point, cp);
    // The string holds exactly one character, so the step must consume all of it. For U+0000 that
    // is one zero byte, which must not be mistaken for the end of the text.
    EXPECT_EQ(step.length, s.size());
  }
  std::string s;
  // A surrogate has no UTF-8 form, so append_utf8 writes U+FFFD in its place and the string stays
  // well formed.
  append_utf8(s, 0xD800);
  EXPECT_EQ(s, "\uFFFD");
}

TEST(Utf8, RejectsMalformedInput) {
  // Among these are a lone continuation byte, a lead byte with nothing after it, overlong forms,
  // the surrogate U+DFFF, a five-byte form, and a value above U+10FFFF. Every fault starts at byte
  // 0, and a new entry must do the same, because the decode below looks only there.
  for (std::string bad : {"\x80", "\xc2", "\xe0\x80\x80", "\xf0\x80\x80\x80", "\xed\xbf\xbf",
                          "\xf8\x88\x80\x80\x80", "\xc2\x41", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad));
    const Utf8Step step = decode_utf8_at(bad, 0);
    EXPECT_FALSE(step.valid);
    // A bad step is always one byte long, however many bytes the lead byte announced. In c2 41 the
    // "A" is therefore left to be read by itself on the next step.
    EXPECT_EQ(step.length, 1);
    EXPECT_EQ(step.code_point, 0xFFFD);
  }
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("caf\u00e9"));
}

TEST(Utf8, JudgesEveryPlaceOfAFaultAmongRunsOfAscii) {
  // A fault before, inside and after whole words of ASCII, and in a short tail.
  const std::string ascii = "abcdefghijklmnopq";
  // The bound is inclusive so that the piece is also put after the last letter, where \xc3 is cut
  // off by the end of the text and not by a following letter. The seventeen letters make two
  // 8-byte words and one left over.
  for (size_t at = 0; at <= ascii.size(); ++at) {
    for (std::string_view piece : {"\x80", "\xc3", "\xc3\xa9"}) {
      std::string text = ascii;
      text.insert(at, piece);
      // The length stands in for validity: the only two-byte piece is the well-formed \xc3\xa9,
      // and both one-byte pieces are malformed. Adding a malformed piece of two bytes would need
      // another way to state the expected answer.
      EXPECT_EQ(is_valid_utf8(text), piece.size() == 2) << at << " " << piece.size();
    }
  }
}

// Text of every length up to a few words, mostly ASCII with now and then a byte above it, judged
// as a walk of `decode_utf8_at` from the first byte judges it.
TEST(Utf8, JudgesTextOfEveryLengthAsAWalkOfItsCharacters) {
  // The slow reference answer: step from the first byte and stop at the first bad step. The loop
  // header has no increment because each character moves the position by its own length; empty
  // text never enters the loop and counts as valid.
  const auto walked = [](std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
      const Utf8Step step = decode_utf8_at(text, pos);
      if (!step.valid) return false;
      pos += step.length;
    }
    return true;
  };
  // The seed is fixed and the draws use the raw generator with %, so the same texts come up on
  // every run and with every standard library, and a reported failure can be repeated.
  std::mt19937 rng(20261216);
  // Pieces can combine: \xc3 followed by \x80 is a well-formed character although neither is valid
  // alone. Validity therefore cannot be told from the pieces drawn, and the expected answer has to
  // come from the walk.
  const std::string_view pieces[] = {"\x80", "\xc3", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                     "\xff", "\x7f"};
  for (size_t length = 0; length <= 40; ++length) {
    for (int round = 0; round < 50; ++round) {
      std::string text;
      // The last piece may overshoot the wanted length by up to three bytes, as when a four-byte
      // piece is added to a text one byte short. For length 0 the text stays empty in all rounds.
      while (text.size() < length) {
        if (rng() % 8 == 0) {
          text += pieces[rng() % std::size(pieces)];
        } else {
          // Gives 0x20 to 0x7e, since the remainder is at most 0x5e. The remaining ASCII byte
          // above this range, 0x7f, comes in through the list of pieces.
          text += static_cast<char>(0x20 + rng() % 0x5f);
        }
      }
      EXPECT_EQ(is_valid_utf8(text), walked(text)) << length << " " << round;
    }
  }
}

}  // namespace
}  // namespace tarnwick
