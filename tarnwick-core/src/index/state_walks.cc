// The ordered walks of the index state: the primary keys of one non-unique key, the entries
// within bounds (by primary key, or in key order with their keys), and every entry as a list.
#include "index/state.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include "index/state_words.h"
#include "util/bytes.h"

namespace tarnwick {

using index_words::as_bytes;
using index_words::key_word;
using index_words::kSignBit;
using index_words::word_key_bytes;

namespace {

constexpr uint64_t kInfinityBits = 0x7FF0000000000000;  // +inf; bits above it (sign clear) are NaNs

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The first key of a tree keyed by (slot, word, ...) past every entry of `word` in `slot`, when
// one can be made.
template <class Key>
std::optional<Key> first_past(uint32_t slot, uint64_t word) {
  if (word < std::numeric_limits<uint64_t>::max()) return Key{slot, word + 1};
  if (slot < std::numeric_limits<uint32_t>::max()) return Key{slot + 1, 0};
  return std::nullopt;
}

// The types whose keys are read back as an 8-byte word; keys are read as text for all others.
bool is_word_type(ScalarTag t) {
  return t == ScalarTag::Int64 || t == ScalarTag::Uint64 || t == ScalarTag::Float64 ||
         t == ScalarTag::Timestamp;
}

int64_t signed_of(const ScalarValue& v) {
  if (const auto* i = v.get_if<int64_t>()) return *i;
  return v.get_if<Timestamp>()->micros;
}

struct Interval {
  uint64_t lo = 0;
  uint64_t hi = 0;
};

// Up to two word intervals that hold exactly the words whose value passes both bounds. `as` is the
// type keys are read as; both given bounds are known to be of that type.
size_t word_intervals(ScalarTag as, const std::optional<ScalarValue>& lower, bool lower_inclusive,
                      const std::optional<ScalarValue>& upper, bool upper_inclusive,
                      Interval out[2]) {
  if (as == ScalarTag::Uint64) {
    uint64_t lo = 0, hi = std::numeric_limits<uint64_t>::max();
    if (lower) {
      uint64_t v = *lower->get_if<uint64_t>();
      if (!lower_inclusive && v == std::numeric_limits<uint64_t>::max()) return 0;
      lo = lower_inclusive ? v : v + 1;
    }
    if (upper) {
      uint64_t v = *upper->get_if<uint64_t>();
      if (!upper_inclusive && v == 0) return 0;
      hi = upper_inclusive ? v : v - 1;
    }
    if (lo > hi) return 0;
    out[0] = {lo, hi};
    return 1;
  }

  if (as == ScalarTag::Int64 || as == ScalarTag::Timestamp) {
    int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
    if (lower) {
      int64_t v = signed_of(*lower);
      if (!lower_inclusive && v == std::numeric_limits<int64_t>::max()) return 0;
      lo = lower_inclusive ? v : v + 1;
    }
    if (upper) {
      int64_t v = signed_of(*upper);
      if (!upper_inclusive && v == std::numeric_limits<int64_t>::min()) return 0;
      hi = upper_inclusive ? v : v - 1;
    }
    if (lo > hi) return 0;
    auto word = [](int64_t v) { return static_cast<uint64_t>(v); };
    // Negative values are the words with the sign bit set, above every non-negative one.
    if (lo >= 0 || hi < 0) {
      out[0] = {word(lo), word(hi)};
      return 1;
    }
    out[0] = {0, word(hi)};
    out[1] = {word(lo), std::numeric_limits<uint64_t>::max()};
    return 2;
  }

  // Float64. Words with the sign bit clear run from +0 up to +inf (then NaNs) in increasing
  // value; words with it set run from -0 down to -inf (then NaNs) in decreasing value. So each
  // sign gives one interval of magnitudes m, bounded on the magnitude side by the bounds'
  // absolute values. -0 and +0 are equal values and both pass a bound of either zero.
  struct Bound {
    std::optional<double> value;
    bool inclusive = false;
  };
  auto magnitudes = [](Bound lo, Bound hi) -> std::optional<Interval> {
    uint64_t start = 0, end = kInfinityBits;
    if (lo.value && *lo.value >= 0) {
      uint64_t b = std::bit_cast<uint64_t>(std::fabs(*lo.value));
      start = lo.inclusive ? b : b + 1;
    }
    if (hi.value) {
      if (*hi.value < 0) return std::nullopt;
      uint64_t b = std::bit_cast<uint64_t>(std::fabs(*hi.value));
      if (!hi.inclusive && b == 0) return std::nullopt;
      end = hi.inclusive ? b : b - 1;
    }
    if (start > end) return std::nullopt;
    return Interval{start, end};
  };
  std::optional<double> lv, uv;
  if (lower) lv = *lower->get_if<double>();
  if (upper) uv = *upper->get_if<double>();
  // NaN bounds compare with nothing.
  if ((lv && std::isnan(*lv)) || (uv && std::isnan(*uv))) return 0;
  size_t n = 0;
  if (auto pos = magnitudes({lv, lower_inclusive}, {uv, upper_inclusive})) out[n++] = *pos;
  // lo <= -m <= hi  <=>  -hi <= m <= -lo, with the inclusive flags following their bounds.
  std::optional<double> neg_lo, neg_hi;
  if (uv) neg_lo = -*uv;
  if (lv) neg_hi = -*lv;
  if (auto neg = magnitudes({neg_lo, upper_inclusive}, {neg_hi, lower_inclusive})) {
    out[n++] = {neg->lo | kSignBit, neg->hi | kSignBit};
  }
  return n;
}

// The smallest byte string above `s`.
std::string successor(std::string s) {
  s.push_back('\0');
  return s;
}

}  // namespace

namespace {

// A key visitor that collects every primary key into `out`.
auto append_to(std::vector<Bytes>& out) {
  return [&out](std::span<const uint8_t> pk) {
    out.emplace_back(pk.begin(), pk.end());
    return true;
  };
}

}  // namespace

std::optional<std::vector<Bytes>> IndexState::non_unique_get(uint32_t collection_id,
                                                             std::string_view index_name,
                                                             std::span<const uint8_t> key) const {
  std::vector<Bytes> out;
  visit_non_unique(collection_id, index_name, key, append_to(out));
  if (out.empty()) return std::nullopt;
  std::sort(out.begin(), out.end());  // from the tree's order to byte order
  return out;
}

void IndexState::visit_non_unique(uint32_t collection_id, std::string_view index_name,
                                  std::span<const uint8_t> key,
                                  const PrimaryKeyVisitor& visit) const {
  auto slot = find_slot(collection_id, index_name);
  if (!slot) return;
  if (key.size() == 8) {
    walk_word_pks(*slot, key_word(key), false,
                  [&](const KeyBytes& pk) { return visit(pk.bytes()); });
    return;
  }
  const KeyBytes k(key);
  for (auto it = non_unique_.lower_bound(SlotKeyPk{*slot, k, {}});
       it != non_unique_.end() && it->first.slot == *slot && it->first.key == k; ++it) {
    if (!visit(it->first.pk.bytes())) return;
  }
}

namespace {

// The 8 bytes of a key from its big-endian word.
std::array<char, 8> be_key_bytes(uint64_t be) {
  std::array<char, 8> out{};
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<char>(be >> (8 * (7 - i)));
  return out;
}

}  // namespace

template <class Tree, class At, class OfKey, class OnPk>
bool IndexState::walk_pks_by_bytes(const Tree& tree, At&& at, OfKey&& of_key,
                                   const std::optional<typename Tree::key_type>& past,
                                   bool descending, OnPk&& on_pk) {
  // The first 8-byte key in `pk_order` (the least signed value), and the first of the rest.
  static const KeyBytes kFirstWord(std::string_view("\0\0\0\0\0\0\0\x80", 8));
  static const KeyBytes kFirstOther(std::string_view("\0", 1));
  // The 8-byte ones as big-endian words, whose order is their bytes', put in order a few at a
  // time, twice as many each time, and all that are left once a step would take a quarter of
  // them: a walk that stops after a few sorts a few, and one that takes them all sorts them about
  // once.
  std::vector<uint64_t> words;
  for (auto it = tree.lower_bound(at(kFirstWord));
       it != tree.end() && of_key(it->first) && it->first.pk.size() == 8; ++it)
    words.push_back(big_endian_word(it->first.pk.data()));
  size_t taken = 0, sorted = 0;
  const auto next_word = [&]() -> std::optional<uint64_t> {
    if (taken == words.size()) return std::nullopt;
    if (taken == sorted) {
      const auto from = words.begin() + static_cast<ptrdiff_t>(taken);
      const size_t left = words.size() - taken, step = std::max<size_t>(16, taken);
      const auto upto = from + static_cast<ptrdiff_t>(4 * step >= left ? left : step);
      // The step's words to the front, then in order: linear, where a heap of the step's size
      // over all the rest would cost a logarithm a word.
      if (descending) {
        if (upto != words.end()) std::nth_element(from, upto, words.end(), std::greater<>());
        std::sort(from, upto, std::greater<>());
      } else {
        if (upto != words.end()) std::nth_element(from, upto, words.end());
        std::sort(from, upto);
      }
      sorted = static_cast<size_t>(upto - words.begin());
    }
    return words[taken];
  };
  const auto emit_word = [&](uint64_t w) {
    ++taken;
    const std::array<char, 8> bytes = be_key_bytes(w);
    return on_pk(KeyBytes(std::string_view(bytes.data(), bytes.size())));
  };
  // Whether the word comes before `pk` in the walk's direction.
  const auto word_first = [&](uint64_t w, const KeyBytes& pk) {
    const std::array<char, 8> bytes = be_key_bytes(w);
    const int c = std::string_view(bytes.data(), bytes.size()).compare(pk.view());
    return descending ? c > 0 : c < 0;
  };
  const bool has_empty = tree.find(at(KeyBytes())) != nullptr;
  if (!descending && has_empty && !on_pk(KeyBytes())) return false;
  // The rest, as the tree holds them: ascending from the first, or descending from the key's last.
  auto it = descending ? (past ? tree.last_below(*past) : tree.last())
                       : tree.lower_bound(at(kFirstOther));
  const auto other = [&] {
    return it != tree.end() && of_key(it->first) && it->first.pk.size() != 8 &&
           !it->first.pk.empty();
  };
  for (; other(); descending ? --it : ++it) {
    for (std::optional<uint64_t> w; (w = next_word()) && word_first(*w, it->first.pk);)
      if (!emit_word(*w)) return false;
    if (!on_pk(it->first.pk)) return false;
  }
  for (std::optional<uint64_t> w; (w = next_word());)
    if (!emit_word(*w)) return false;
  return !descending || !has_empty || on_pk(KeyBytes());
}

template <class OnPk>
bool IndexState::walk_word_pks(Slot slot, uint64_t word, bool descending, OnPk&& on_pk,
                               TieOrder ties) const {
  const auto& tree = non_unique_words_;
  const std::optional<SlotWordPk> past = first_past<SlotWordPk>(slot, word);
  if (ties == TieOrder::Bytes) {
    return walk_pks_by_bytes(
        tree, [&](const KeyBytes& pk) { return SlotWordPk{slot, word, pk}; },
        [&](const SlotWordPk& k) { return k.slot == slot && k.word == word; }, past, descending,
        on_pk);
  }
  if (!descending) {
    for (auto it = tree.lower_bound(SlotWordPk{slot, word, {}});
         it != tree.end() && it->first.slot == slot && it->first.word == word; ++it) {
      if (!on_pk(it->first.pk)) return false;
    }
    return true;
  }
  // From the last entry of the key.
  for (auto it = past ? tree.last_below(*past) : tree.last();
       it != tree.end() && it->first.slot == slot && it->first.word == word; --it) {
    if (!on_pk(it->first.pk)) return false;
  }
  return true;
}

bool IndexState::walk_words_by_bytes(Slot slot, uint64_t lo, uint64_t hi, bool descending,
                                     const KeyedVisitor& visit) const {
  const auto& tree = non_unique_words_;
  const auto in_interval = [&](const auto& it) {
    return it != tree.end() && it->first.slot == slot && it->first.word >= lo &&
           it->first.word <= hi;
  };
  const std::optional<SlotWordPk> above = first_past<SlotWordPk>(slot, hi);
  // Each key of the interval once, from its first entry (its last, descending): a key of one
  // entry, the common case of an index of many values, is taken as it stands and the walk steps
  // on; any other key's primary keys go by bytes, and a seek passes them.
  for (auto it = descending ? (above ? tree.last_below(*above) : tree.last())
                            : tree.lower_bound(SlotWordPk{slot, lo, {}});
       in_interval(it);) {
    const uint64_t word = it->first.word;
    const std::array<uint8_t, 8> key = word_key_bytes(word);
    auto next = it;
    if (descending) {
      --next;
    } else {
      ++next;
    }
    if (next == tree.end() || next->first.slot != slot || next->first.word != word) {
      if (!visit(key, it->first.pk.bytes())) return false;
      it = next;
      continue;
    }
    if (!walk_word_pks(
            slot, word, descending, [&](const KeyBytes& pk) { return visit(key, pk.bytes()); },
            TieOrder::Bytes))
      return false;
    if (word == (descending ? lo : hi)) break;
    it = descending ? tree.last_below(SlotWordPk{slot, word, {}})
                    : tree.lower_bound(SlotWordPk{slot, word + 1, {}});
  }
  return true;
}

namespace {

// The first (at most) 8 bytes of `s` as a big-endian word, zero bytes after its end.
uint64_t be_head(std::string_view s) {
  uint64_t w = 0;
  for (size_t i = 0; i < 8; ++i) w = (w << 8) | (i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
  return w;
}

}  // namespace

template <class OnKey, class OnPk>
void IndexState::walk_non_unique_bytes(Slot slot, const std::optional<std::string_view>& bound,
                                       bool descending, OnKey&& on_key, OnPk&& on_pk,
                                       TieOrder ties) const {
  constexpr uint64_t kMaxWord = std::numeric_limits<uint64_t>::max();
  const bool last_slot = slot == std::numeric_limits<Slot>::max();
  const auto& texts = non_unique_;
  const auto& keys = non_unique_word_keys_;
  // `a` walks the keys of other lengths entry by entry, `b` the distinct 8-byte keys; each key
  // goes to the walk from whichever holds the next one in byte order.
  auto a = texts.end();
  auto b = keys.end();
  if (!descending) {
    const std::string_view start = bound.value_or(std::string_view());
    a = texts.lower_bound(SlotKeyPk{slot, start, {}});
    // The first 8-byte key at or above `start`: its head padded with zeros is, unless `start` is
    // longer, in which case its head is below it and the key after the head is the first.
    const uint64_t head = be_head(start);
    if (start.size() <= 8) {
      b = keys.lower_bound(SlotWord{slot, head});
    } else if (head < kMaxWord) {
      b = keys.lower_bound(SlotWord{slot, head + 1});
    }
  } else {
    const auto last_of_slot = [&](const auto& tree, auto past) {
      return last_slot ? tree.last() : tree.last_below(past);
    };
    if (bound) {
      a = texts.last_below(SlotKeyPk{slot, *bound, {}});
      // The last 8-byte key below `bound`: below its head padded with zeros, unless `bound` is
      // longer, in which case the head itself is the last.
      const uint64_t head = be_head(*bound);
      if (bound->size() <= 8) {
        b = keys.last_below(SlotWord{slot, head});
      } else if (head < kMaxWord) {
        b = keys.last_below(SlotWord{slot, head + 1});
      } else {
        b = last_of_slot(keys, SlotWord{slot + 1, 0});
      }
    } else {
      a = last_of_slot(texts, SlotKeyPk{slot + 1, {}, {}});
      b = last_of_slot(keys, SlotWord{slot + 1, 0});
    }
  }
  const auto step = [&](auto& it) {
    if (descending) {
      --it;
    } else {
      ++it;
    }
  };
  for (;;) {
    const bool has_a = a != texts.end() && a->first.slot == slot;
    const bool has_b = b != keys.end() && b->first.slot == slot;
    if (!has_a && !has_b) return;
    std::array<char, 8> word_key{};
    if (has_b) word_key = be_key_bytes(b->first.word);
    const std::string_view b_key(word_key.data(), word_key.size());
    bool take_a = has_a;
    if (has_a && has_b)
      take_a = descending ? a->first.key.view() > b_key : a->first.key.view() < b_key;
    if (take_a) {
      const KeyBytes current = a->first.key;
      const KeyStep what = on_key(current.view());
      if (what == KeyStep::Stop) return;
      if (what == KeyStep::Skip) {
        // Past every primary key of the key at once.
        a = descending
                ? texts.last_below(SlotKeyPk{slot, current, {}})
                : texts.lower_bound(SlotKeyPk{slot, successor(std::string(current.view())), {}});
        continue;
      }
      if (ties == TieOrder::Bytes) {
        // A key of one entry is taken as it stands; any other's primary keys go by bytes.
        auto next = a;
        step(next);
        if (next == texts.end() || next->first.slot != slot || next->first.key != current) {
          if (!on_pk(current.view(), a->first.pk.view())) return;
          a = next;
          continue;
        }
        const bool more = walk_pks_by_bytes(
            texts, [&](const KeyBytes& pk) { return SlotKeyPk{slot, current, pk}; },
            [&](const SlotKeyPk& k) { return k.slot == slot && k.key == current; },
            std::optional<SlotKeyPk>(SlotKeyPk{slot, successor(std::string(current.view())), {}}),
            descending, [&](const KeyBytes& pk) { return on_pk(current.view(), pk.view()); });
        if (!more) return;
        a = descending
                ? texts.last_below(SlotKeyPk{slot, current, {}})
                : texts.lower_bound(SlotKeyPk{slot, successor(std::string(current.view())), {}});
        continue;
      }
      for (; a != texts.end() && a->first.slot == slot && a->first.key == current; step(a)) {
        if (!on_pk(current.view(), a->first.pk.view())) return;
      }
      continue;
    }
    const KeyStep what = on_key(b_key);
    if (what == KeyStep::Stop) return;
    if (what == KeyStep::Visit &&
        !walk_word_pks(
            slot, key_word(as_bytes(b_key)), descending,
            [&](const KeyBytes& pk) { return on_pk(b_key, pk.view()); }, ties))
      return;
    step(b);
  }
}

template <class Emit>
void IndexState::walk_range(Slot slot, bool unique, const std::optional<ScalarValue>& lower,
                            bool lower_inclusive, const std::optional<ScalarValue>& upper,
                            bool upper_inclusive, Emit&& emit) const {
  const std::optional<ScalarValue>& hint = lower ? lower : upper;
  ScalarTag as = hint && is_word_type(hint->tag()) ? hint->tag() : ScalarTag::String;
  // A bound of another variant than the keys are read as compares with no key.
  if ((lower && lower->tag() != as) || (upper && upper->tag() != as)) return;

  if (as != ScalarTag::String) {
    Interval intervals[2];
    size_t n = word_intervals(as, lower, lower_inclusive, upper, upper_inclusive, intervals);
    for (size_t i = 0; i < n; ++i) {
      const Interval& iv = intervals[i];
      if (unique) {
        for (auto it = unique_words_.lower_bound(SlotWord{slot, iv.lo});
             it != unique_words_.end() && it->first.slot == slot && it->first.word <= iv.hi; ++it) {
          if (!emit(it->second, true)) return;
        }
      } else {
        std::optional<uint64_t> last;
        for (auto it = non_unique_words_.lower_bound(SlotWordPk{slot, iv.lo, {}});
             it != non_unique_words_.end() && it->first.slot == slot && it->first.word <= iv.hi;
             ++it) {
          const bool new_key = last != it->first.word;
          last = it->first.word;
          if (!emit(it->first.pk, new_key)) return;
        }
      }
    }
    return;
  }

  // Text: the byte order of keys is the order of strings.
  std::string start;
  if (lower) {
    start = *lower->get_if<std::string>();
    if (!lower_inclusive) start = successor(std::move(start));
  }
  const std::string* hi = upper ? upper->get_if<std::string>() : nullptr;
  auto below_upper = [&](std::string_view key) {
    if (!hi) return true;
    int c = key.compare(*hi);
    return c < 0 || (c == 0 && upper_inclusive);
  };
  if (unique) {
    for (auto it = unique_.lower_bound(SlotKey{slot, start});
         it != unique_.end() && it->first.slot == slot; ++it) {
      if (!below_upper(it->first.key)) break;
      if (is_valid_utf8(it->first.key.bytes()) && !emit(it->second, true)) return;
    }
    return;
  }
  bool new_key = false;
  walk_non_unique_bytes(
      slot, start, false,
      [&](std::string_view key) {
        if (!below_upper(key)) return KeyStep::Stop;
        // Every primary key of a key that is not text is skipped at once.
        if (!is_valid_utf8(as_bytes(key))) return KeyStep::Skip;
        new_key = true;
        return KeyStep::Visit;
      },
      [&](std::string_view, std::string_view pk) {
        return emit(pk, std::exchange(new_key, false));
      });
}

void IndexState::visit_range(uint32_t collection_id, std::string_view index_name, bool unique,
                             const std::optional<ScalarValue>& lower, bool lower_inclusive,
                             const std::optional<ScalarValue>& upper, bool upper_inclusive,
                             const PrimaryKeyVisitor& visit) const {
  auto slot = find_slot(collection_id, index_name);
  if (!slot) return;
  walk_range(*slot, unique, lower, lower_inclusive, upper, upper_inclusive,
             [&](std::string_view pk, bool) { return visit(as_bytes(pk)); });
}

template <class Tree, class Entry>
bool IndexState::walk_words_in_order(const Tree& tree, Slot slot, uint64_t lo, uint64_t hi,
                                     bool descending, Entry&& entry, const KeyedVisitor& visit) {
  using Key = typename Tree::key_type;
  auto emit = [&](const auto& item) {
    const std::array<uint8_t, 8> key = word_key_bytes(item.first.word);
    return visit(key, as_bytes(entry(item)));
  };
  if (!descending) {
    for (auto it = tree.lower_bound(Key{slot, lo});
         it != tree.end() && it->first.slot == slot && it->first.word <= hi; ++it) {
      if (!emit(*it)) return false;
    }
    return true;
  }
  // The first key past the interval, when one can be made.
  const std::optional<Key> above = first_past<Key>(slot, hi);
  for (auto it = above ? tree.last_below(*above) : tree.last();
       it != tree.end() && it->first.slot == slot && it->first.word >= lo; --it) {
    if (!emit(*it)) return false;
  }
  return true;
}

bool IndexState::visit_range_in_key_order(uint32_t collection_id, std::string_view index_name,
                                          bool unique, const std::optional<ScalarValue>& lower,
                                          bool lower_inclusive,
                                          const std::optional<ScalarValue>& upper,
                                          bool upper_inclusive, bool descending,
                                          const KeyedVisitor& visit, TieOrder ties) const {
  const std::optional<ScalarValue>& hint = lower ? lower : upper;
  const ScalarTag as = hint && is_word_type(hint->tag()) ? hint->tag() : ScalarTag::String;
  if (as == ScalarTag::Float64) return false;
  auto slot = find_slot(collection_id, index_name);
  if (!slot) return true;
  // A bound of another variant than the keys are read as compares with no key.
  if ((lower && lower->tag() != as) || (upper && upper->tag() != as)) return true;

  if (as != ScalarTag::String) {
    Interval intervals[2];
    const size_t n = word_intervals(as, lower, lower_inclusive, upper, upper_inclusive, intervals);
    // Two intervals are the non-negative words, then the negative ones (signed types): in value
    // order the second comes first.
    size_t order[2] = {0, 1};
    if (n == 2) std::swap(order[0], order[1]);
    for (size_t k = 0; k < n; ++k) {
      const Interval& iv = intervals[descending ? order[n - 1 - k] : order[k]];
      const bool more =
          !unique && ties == TieOrder::Bytes
              ? walk_words_by_bytes(*slot, iv.lo, iv.hi, descending, visit)
          : unique ? walk_words_in_order(
                         unique_words_, *slot, iv.lo, iv.hi, descending,
                         [](const auto& item) -> std::string_view { return item.second; }, visit)
                   : walk_words_in_order(
                         non_unique_words_, *slot, iv.lo, iv.hi, descending,
                         [](const auto& item) -> std::string_view { return item.first.pk; }, visit);
      if (!more) break;
    }
    return true;
  }

  // Text: the byte order of keys is the order of strings.
  std::string start;
  if (lower) {
    start = *lower->get_if<std::string>();
    if (!lower_inclusive) start = successor(std::move(start));
  }
  const std::string* hi = upper ? upper->get_if<std::string>() : nullptr;
  // Tells whether each key is text, remembering the last key asked about.
  std::string last_key;
  bool last_valid = false;
  bool asked = false;
  auto is_text = [&](std::string_view key) {
    if (!asked || key != last_key) {
      last_key = key;
      last_valid = is_valid_utf8(as_bytes(key));
      asked = true;
    }
    return last_valid;
  };
  auto emit = [&](std::string_view key, std::string_view pk) {
    return !is_text(key) || visit(as_bytes(key), as_bytes(pk));
  };
  // The non-unique keys from `bound` on in the walk's direction while `within(key)`, those that are
  // not text passed over at once.
  const auto walk_non_unique_texts = [&](const std::optional<std::string_view>& bound,
                                         auto&& within) {
    walk_non_unique_bytes(
        *slot, bound, descending,
        [&](std::string_view key) {
          if (!within(key)) return KeyStep::Stop;
          return is_text(key) ? KeyStep::Visit : KeyStep::Skip;
        },
        [&](std::string_view key, std::string_view pk) {
          return visit(as_bytes(key), as_bytes(pk));
        },
        ties);
  };
  if (!descending) {
    auto below_upper = [&](std::string_view key) {
      if (!hi) return true;
      int c = key.compare(*hi);
      return c < 0 || (c == 0 && upper_inclusive);
    };
    if (unique) {
      for (auto it = unique_.lower_bound(SlotKey{*slot, start});
           it != unique_.end() && it->first.slot == *slot && below_upper(it->first.key); ++it) {
        if (!emit(it->first.key, it->second)) break;
      }
    } else {
      walk_non_unique_texts(start, below_upper);
    }
    return true;
  }
  // The first key past the range, when one can be made: every entry of a key at or below an
  // inclusive upper bound sorts before the bound's successor.
  std::optional<std::string> above;
  if (hi) above = upper_inclusive ? successor(*hi) : *hi;
  const bool last_slot = *slot == std::numeric_limits<Slot>::max();
  auto at_or_above_start = [&](std::string_view key) { return key.compare(start) >= 0; };
  if (unique) {
    auto it = above ? unique_.last_below(SlotKey{*slot, *above})
                    : (last_slot ? unique_.last() : unique_.last_below(SlotKey{*slot + 1, {}}));
    for (; it != unique_.end() && it->first.slot == *slot && at_or_above_start(it->first.key);
         --it) {
      if (!emit(it->first.key, it->second)) break;
    }
  } else {
    walk_non_unique_texts(above, at_or_above_start);
  }
  return true;
}

std::vector<Bytes> IndexState::unique_range(uint32_t collection_id, std::string_view index_name,
                                            const std::optional<ScalarValue>& lower,
                                            bool lower_inclusive,
                                            const std::optional<ScalarValue>& upper,
                                            bool upper_inclusive) const {
  std::vector<Bytes> out;
  visit_range(collection_id, index_name, true, lower, lower_inclusive, upper, upper_inclusive,
              append_to(out));
  return out;
}

std::vector<Bytes> IndexState::non_unique_range(uint32_t collection_id, std::string_view index_name,
                                                const std::optional<ScalarValue>& lower,
                                                bool lower_inclusive,
                                                const std::optional<ScalarValue>& upper,
                                                bool upper_inclusive) const {
  std::vector<Bytes> out;
  auto slot = find_slot(collection_id, index_name);
  if (!slot) return out;
  // Each key's primary keys from the tree's order to byte order, once the walk is past them.
  size_t key_start = 0;
  const auto sort_key = [&] {
    std::sort(out.begin() + static_cast<ptrdiff_t>(key_start), out.end());
  };
  walk_range(*slot, false, lower, lower_inclusive, upper, upper_inclusive,
             [&](std::string_view pk, bool new_key) {
               if (new_key) {
                 sort_key();
                 key_start = out.size();
               }
               out.emplace_back(pk.begin(), pk.end());
               return true;
             });
  sort_key();
  return out;
}

void IndexState::visit_entries(const IndexId& id, Slot slot, bool unique, const EntryVisitor& visit,
                               TieOrder ties) const {
  EntryView view{.collection_id = id.collection_id,
                 .kind = unique ? IndexKind::Unique : IndexKind::NonUnique,
                 .index_name = id.name};
  if (unique) {
    for (auto it = unique_.lower_bound(SlotKey{slot, {}});
         it != unique_.end() && it->first.slot == slot; ++it) {
      view.key = it->first.key.view();
      view.pk = it->second;
      visit(view);
    }
    return;
  }
  walk_non_unique_bytes(
      slot, std::nullopt, false, [](std::string_view) { return KeyStep::Visit; },
      [&](std::string_view key, std::string_view pk) {
        view.key = key;
        view.pk = pk;
        visit(view);
        return true;
      },
      ties);
}

void IndexState::for_each_entry(const EntryVisitor& visit) const {
  for_each_entry(visit, [](uint32_t) { return TieOrder::Bytes; });
}

void IndexState::for_each_entry(const EntryVisitor& visit,
                                const std::function<TieOrder(uint32_t)>& ties) const {
  for (bool unique : {true, false}) {
    for (const auto& [id, slot] : directory_)
      visit_entries(id, slot, unique, visit, ties(id.collection_id));
  }
}

namespace {

IndexState::EntryVisitor append_entry_to(std::vector<IndexEntry>& out) {
  return [&out](const IndexState::EntryView& e) {
    out.push_back(IndexEntry{.collection_id = e.collection_id,
                             .kind = e.kind,
                             .op = IndexOp::Insert,
                             .index_name = std::string(e.index_name),
                             .key = to_bytes(e.key),
                             .pk_key = to_bytes(e.pk)});
  };
}

}  // namespace

std::vector<IndexEntry> IndexState::entries() const {
  std::vector<IndexEntry> out;
  out.reserve(unique_size() + non_unique_size());
  for_each_entry(append_entry_to(out));
  return out;
}

std::vector<IndexEntry> IndexState::collection_entries(uint32_t collection_id) const {
  std::vector<IndexEntry> out;
  const EntryVisitor append = append_entry_to(out);
  for (bool unique : {true, false}) {
    for (auto it = directory_.lower_bound(IndexIdView{collection_id, {}});
         it != directory_.end() && it->first.collection_id == collection_id; ++it) {
      visit_entries(it->first, it->second, unique, append, TieOrder::Bytes);
    }
  }
  return out;
}

bool operator==(const IndexState& a, const IndexState& b) {
  if (a.unique_size() != b.unique_size() || a.non_unique_size() != b.non_unique_size())
    return false;
  return a.entries() == b.entries();
}

// ---------------------------------------------------------------------------------------------

bool key_in_range(std::span<const uint8_t> key, const std::optional<ScalarValue>& hint,
                  const std::optional<ScalarValue>& lower, bool lower_inclusive,
                  const std::optional<ScalarValue>& upper, bool upper_inclusive) {
  ScalarTag as = hint ? hint->tag() : ScalarTag::String;
  std::optional<ScalarValue> value;
  if (is_word_type(as)) {
    if (key.size() != 8) return false;
    uint64_t w = key_word(key);
    switch (as) {
      case ScalarTag::Int64: value = ScalarValue::int64(static_cast<int64_t>(w)); break;
      case ScalarTag::Uint64: value = ScalarValue::uint64(w); break;
      case ScalarTag::Float64: value = ScalarValue::float64(std::bit_cast<double>(w)); break;
      default: value = ScalarValue::timestamp(static_cast<int64_t>(w)); break;
    }
  } else {
    if (!is_valid_utf8(key)) return false;
    value = ScalarValue::string(std::string(key.begin(), key.end()));
  }
  if (lower) {
    std::partial_ordering c = compare_scalars(*value, *lower);
    if (!(c == std::partial_ordering::greater ||
          (c == std::partial_ordering::equivalent && lower_inclusive))) {
      return false;
    }
  }
  if (upper) {
    std::partial_ordering c = compare_scalars(*value, *upper);
    if (!(c == std::partial_ordering::less ||
          (c == std::partial_ordering::equivalent && upper_inclusive))) {
      return false;
    }
  }
  return true;
}

}  // namespace tarnwick
