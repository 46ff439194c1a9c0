// Helpers shared by the engine's tests: hex byte literals and structural comparison of engine
// errors (kind and fields, never display text).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "error/error.h"
#include "util/bytes.h"

namespace tarnwick::testing_util {

// "01 ff 0a" -> {0x01, 0xff, 0x0a}; blanks are ignored.
inline Bytes hex(std::string_view text) {
  Bytes out;
  int pending = -1;
  for (char ch : text) {
    int v;
    if (ch >= '0' && ch <= '9')
      v = ch - '0';
    else if (ch >= 'a' && ch <= 'f')
      v = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F')
      v = ch - 'A' + 10;
    else
      continue;
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<uint8_t>(pending * 16 + v));
      pending = -1;
    }
  }
  return out;
}

// The text and kind of an I/O error; a placeholder text and Other for any other error.
inline std::string io_text(const EngineError& e) {
  const IoError* io = e.get_if<IoError>();
  return io ? io->text : "<not an i/o error>";
}
inline IoErrorKind io_kind(const EngineError& e) {
  const IoError* io = e.get_if<IoError>();
  return io ? io->kind : IoErrorKind::Other;
}

inline std::string describe(const EngineError& e) {
  if (const auto* f = e.get_if<FormatError>()) {
    return "Format kind " + std::to_string(static_cast<int>(f->kind)) + " message \"" + f->message +
           "\"";
  }
  if (const auto* s = e.get_if<SchemaError>()) {
    return "Schema kind " + std::to_string(static_cast<int>(s->kind)) + " name \"" + s->name + "\"";
  }
  return "category " + std::to_string(static_cast<int>(e.category()));
}

inline bool same_error(const EngineError& got, const EngineError& want) {
  if (got.category() != want.category()) return false;
  if (const auto* f = want.get_if<FormatError>()) return *got.get_if<FormatError>() == *f;
  if (const auto* s = want.get_if<SchemaError>()) return *got.get_if<SchemaError>() == *s;
  return false;  // the value tests never expect other categories
}

template <class T>
::testing::AssertionResult fails_with(const Result<T>& r, const EngineError& want) {
  if (r) return ::testing::AssertionFailure() << "succeeded, expected " << describe(want);
  if (!same_error(r.error(), want)) {
    return ::testing::AssertionFailure()
           << "got " << describe(r.error()) << ", expected " << describe(want);
  }
  return ::testing::AssertionSuccess();
}

inline EngineError format(FormatError::Kind k) { return FormatError::simple(k); }
inline EngineError invalid_catalog_payload(std::string message) {
  return FormatError::with_message(FormatError::Kind::InvalidCatalogPayload, std::move(message));
}

}  // namespace tarnwick::testing_util
