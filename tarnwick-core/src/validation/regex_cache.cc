#include "validation/regex_cache.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <limits>
#include <new>

namespace tarnwick {

Result<void> check_regex_pattern(std::string_view pattern) {
  if (pattern.size() > kMaxRegexPatternBytes) {
    return fail(
        EngineError::validation({}, fmt::format("regex pattern length {} exceeds maximum {}",
                                                pattern.size(), kMaxRegexPatternBytes)));
  }
  // Walking bytes is walking characters here: the bytes that count ( ) * + ? are ASCII and never
  // occur inside a multi-byte UTF-8 sequence, and any other character only clears the flag.
  size_t depth = 0;
  bool after_quantifier = false;
  for (char ch : pattern) {
    switch (ch) {
      case '(':
        if (depth != std::numeric_limits<size_t>::max()) ++depth;
        break;
      case ')':
        if (depth != 0) --depth;
        break;
      case '*':
      case '+':
      case '?':
        if (after_quantifier) {
          return fail(EngineError::validation({}, "regex pattern contains nested quantifiers"));
        }
        after_quantifier = true;
        break;
      default: after_quantifier = false; break;
    }
  }
  if (depth != 0)
    return fail(EngineError::validation({}, "regex pattern has unbalanced parentheses"));
  return {};
}

std::expected<std::shared_ptr<const re2::RE2>, std::string> compile_regex(
    std::string_view pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re =
      std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return std::unexpected(re->error());
  return re;
}

bool regex_search(const re2::RE2& re, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

RegexCache& RegexCache::process() {
  static RegexCache* const cache = new RegexCache();  // intentionally never destroyed
  return *cache;
}

std::expected<std::shared_ptr<const re2::RE2>, std::string> RegexCache::get_or_compile(
    std::string_view pattern) {
  if (!poisoned()) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(pattern); it != entries_.end()) return it->second;
  }

  auto compiled = compile_regex(pattern);  // without the lock: compiling may take a while
  if (!compiled || poisoned()) return compiled;

  std::lock_guard lock(mutex_);
  try {
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.try_emplace(std::string(pattern), *compiled);  // an entry another thread stored stays
  } catch (const std::bad_alloc&) {
    // The one catch of an allocation failure in the engine (error/error.h): the pattern just
    // compiled is used all the same, and the cache, whose state is in doubt, is left alone.
    poisoned_.store(true, std::memory_order_release);
  }
  return compiled;
}

size_t RegexCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool RegexCache::contains(std::string_view pattern) const {
  std::lock_guard lock(mutex_);
  return entries_.find(pattern) != entries_.end();
}

void RegexCache::poison() { poisoned_.store(true, std::memory_order_release); }

}  // namespace tarnwick
