// Placeholder: the display texts, codes and details are being filled in.
#include "error.h"

#include <cstring>

#include <fmt/format.h>

namespace tarnwick {

std::string CatalogCodecError::diagnostic() const { return "CatalogCodecError"; }
EngineError EngineError::from_errno(int err) {
  return IoError{.kind = IoErrorKind::Other, .text = fmt::format("{} (os error {})", std::strerror(err), err), .os_code = err};
}
std::string EngineError::display() const { return "error"; }
std::string EngineError::diagnostic() const { return "error"; }
bool operator==(const EngineError& a, const EngineError& b) { return a.display() == b.display(); }
ErrorDetails engine_error_details(const EngineError&) { return {}; }
EngineError catalog_codec_error(const CatalogCodecError& e) {
  return FormatError::with_message(FormatError::Kind::InvalidCatalogPayload, e.diagnostic());
}
std::string quote_name(std::string_view name) { return fmt::format("\"{}\"", name); }

}  // namespace tarnwick
