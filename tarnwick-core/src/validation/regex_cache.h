// Regular-expression patterns of `Regex` constraints: their sanity test and the process-wide cache
// of compiled patterns.
//
// Engine: RE2. Patterns come from callers and run against strings of up to 16 MiB, so matching
// must take time linear in the text whatever the pattern; RE2 guarantees that (no backtracking).
// How the pattern semantics map onto RE2:
//   - The pattern is handed over unchanged with RE2's default syntax (Perl-like: groups,
//     alternation, classes, escapes, quantifiers, ^ and $), UTF-8 text and pattern, case
//     sensitive, ^ and $ at the ends of the text only (no multi-line mode unless the pattern
//     itself says (?m)), . not matching a line feed unless (?s). No option is set except
//     `log_errors(false)`: the system keeps no log, so RE2 must not write to stderr.
//   - "Matches anywhere" is an unanchored search (RE2::PartialMatch); a pattern that wants the
//     whole string anchors itself with ^ and $.
//   - A pattern RE2 refuses (bad syntax, backreferences and look-around, which RE2 does not
//     support, or a program above RE2's memory budget) is reported with RE2's error text.
//
// The cache: a map from the exact pattern bytes to the compiled pattern, at most 256 entries,
// emptied completely when a pattern is about to be stored while 256 or more are held. Compiled
// patterns are shared by `shared_ptr`, so a pattern dropped from the cache stays usable by whoever
// holds it; an `RE2` object is safe to match from several threads at once.
//
// Locking: `mutex_` guards `entries_` and is held only for a lookup or an insertion (with its
// clearing); never while a pattern compiles or a string is matched, and no other lock is taken
// under it. Two threads may therefore compile the same pattern at once; the first insertion wins.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "error/error.h"

namespace re2 {
class RE2;
}

namespace tarnwick {

inline constexpr size_t kMaxRegexPatternBytes = 512;

// The sanity test of a pattern, run before it is compiled and when a schema is registered:
// longer than 512 bytes, two quantifiers (*, +, ?) with only parentheses between them, or
// unbalanced parentheses are refused with a Validation error with an empty path. Escapes and
// character classes get no special treatment; a surplus ")" is left to the compiler.
[[nodiscard]] Result<void> check_regex_pattern(std::string_view pattern);

// Compiles a pattern with the options above; the error is RE2's description of the fault.
[[nodiscard]] std::expected<std::shared_ptr<const re2::RE2>, std::string> compile_regex(
    std::string_view pattern);

// True when the compiled pattern matches anywhere in `text`.
[[nodiscard]] bool regex_search(const re2::RE2& re, std::string_view text);

class RegexCache {
 public:
  static constexpr size_t kMaxEntries = 256;

  RegexCache() = default;
  RegexCache(const RegexCache&) = delete;
  RegexCache& operator=(const RegexCache&) = delete;

  // The one cache of the process: created on first use, never destroyed (so checks running while
  // the process exits never meet a dead cache).
  static RegexCache& process();

  // The compiled pattern, from the cache or compiled now and stored; the error is RE2's text for
  // a pattern that does not compile (nothing is stored then). The sanity test is not run here.
  [[nodiscard]] std::expected<std::shared_ptr<const re2::RE2>, std::string> get_or_compile(
      std::string_view pattern);

  [[nodiscard]] size_t size() const;
  [[nodiscard]] bool contains(std::string_view pattern) const;

  // Bypass from now on: every lookup compiles and nothing is stored. Entered when an insertion
  // fails half-way (memory exhausted while the lock is held), since the map's state is then in
  // doubt; also callable by tests.
  void poison();
  [[nodiscard]] bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>, Hash, std::equal_to<>>
      entries_;  // guarded by mutex_
  std::atomic<bool> poisoned_{false};
};

}  // namespace tarnwick
