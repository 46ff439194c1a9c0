#include "index/state.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>
#include <tuple>

#include "util/bytes.h"
#include "util/parallel.h"
#include "util/word_sort.h"

namespace tarnwick {

namespace {

constexpr uint64_t kSignBit = uint64_t{1} << 63;
constexpr uint64_t kInfinityBits = 0x7FF0000000000000;  // +inf; bits above it (sign clear) are NaNs

std::string to_string(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The little-endian word of an 8-byte key.
uint64_t key_word(std::span<const uint8_t> key) {
  uint64_t w = 0;
  for (size_t i = 0; i < 8; ++i) w |= static_cast<uint64_t>(key[i]) << (8 * i);
  return w;
}

// The 8 bytes of a word key as the entry stored them.
std::array<uint8_t, 8> word_key_bytes(uint64_t w) {
  std::array<uint8_t, 8> out{};
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(w >> (8 * i));
  return out;
}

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
  return t == ScalarTag::Int64 || t == ScalarTag::Uint64 || t == ScalarTag::Float64 || t == ScalarTag::Timestamp;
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
                      const std::optional<ScalarValue>& upper, bool upper_inclusive, Interval out[2]) {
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

// ---------------------------------------------------------------------------------------------

std::optional<IndexState::Slot> IndexState::find_slot(uint32_t collection_id, std::string_view name) const {
  const Slot* slot = directory_.find(IndexIdView{collection_id, name});
  if (!slot) return std::nullopt;
  return *slot;
}

IndexState::Slot IndexState::slot_for_insert(uint32_t collection_id, std::string_view name) {
  if (auto slot = find_slot(collection_id, name)) return *slot;
  Slot slot = next_slot_++;
  directory_.insert_or_assign(IndexId{collection_id, std::string(name)}, slot);
  return slot;
}

Result<void> IndexState::apply(const IndexEntry& entry) {
  const std::span<const uint8_t> key(entry.key);
  const std::string_view pk(reinterpret_cast<const char*>(entry.pk_key.data()), entry.pk_key.size());
  std::optional<uint64_t> word;
  if (key.size() == 8) word = key_word(key);

  if (entry.kind == IndexKind::Unique) {
    if (entry.op == IndexOp::Insert) {
      Slot slot = slot_for_insert(entry.collection_id, entry.index_name);
      // One descent when the key is new, which it is for nearly every insert.
      if (!unique_.insert_if_absent(SlotKey{slot, key}, std::string(pk))) {
        if (*unique_.find(SlotKey{slot, key}) == pk) return {};
        return fail(SchemaError::simple(SchemaError::Kind::UniqueIndexViolation));
      }
      if (word) unique_words_.insert_or_assign(SlotWord{slot, *word}, std::string(pk));
      return {};
    }
    auto slot = find_slot(entry.collection_id, entry.index_name);
    if (!slot) return {};
    SlotKey at{*slot, key};
    const std::string* held = unique_.find(at);
    if (!held) return {};
    if (*held != pk) {
      // The log or checkpoint disagrees with the state it is replayed into.
      return fail(FormatError::with_message(FormatError::Kind::InvalidCatalogPayload,
                                            "unique index delete pk_key mismatch"));
    }
    unique_.erase(at);
    if (word) unique_words_.erase(SlotWord{*slot, *word});
    return {};
  }

  if (entry.op == IndexOp::Insert) {
    Slot slot = slot_for_insert(entry.collection_id, entry.index_name);
    // Re-adding a present pair changes nothing and copies no path of a shared tree.
    if (!word) {
      non_unique_.insert_if_absent(SlotKeyPk{slot, key, pk}, Nothing{});
    } else if (non_unique_words_.insert_if_absent(SlotWordPk{slot, *word, pk}, Nothing{})) {
      non_unique_word_keys_.insert_if_absent(SlotWord{slot, std::byteswap(*word)}, Nothing{});
    }
    return {};
  }
  auto slot = find_slot(entry.collection_id, entry.index_name);
  if (!slot) return {};
  if (!word) {
    non_unique_.erase(SlotKeyPk{*slot, key, pk});
  } else if (non_unique_words_.erase(SlotWordPk{*slot, *word, pk})) {
    // The key goes from the byte order with its last row.
    auto next = non_unique_words_.lower_bound(SlotWordPk{*slot, *word, {}});
    if (next == non_unique_words_.end() || next->first.slot != *slot || next->first.word != *word)
      non_unique_word_keys_.erase(SlotWord{*slot, std::byteswap(*word)});
  }
  return {};
}

void IndexState::defer_non_unique_insert(const IndexEntry& entry, NonUniqueBatch& batch) {
  const Slot slot = slot_for_insert(entry.collection_id, entry.index_name);
  const std::span<const uint8_t> key(entry.key);
  const std::string_view pk(reinterpret_cast<const char*>(entry.pk_key.data()), entry.pk_key.size());
  if (key.size() == 8) {
    batch.words_.push_back(NonUniqueBatch::Word{.slot = slot, .word = key_word(key), .pk = pk});
  } else {
    batch.keys_.push_back(NonUniqueBatch::Key{.slot = slot, .key = key, .pk = pk});
  }
}

void IndexState::apply_batch(NonUniqueBatch& batch) {
  // The trees' own orders, so that each next entry goes to the leaf the last one went to or past it.
  auto by_word = [](const NonUniqueBatch::Word& a, const NonUniqueBatch::Word& b) {
    if (a.slot != b.slot) return a.slot < b.slot;
    if (a.word != b.word) return a.word < b.word;
    return pk_order(a.pk, b.pk) < 0;
  };
  std::sort(batch.words_.begin(), batch.words_.end(), by_word);
  for (size_t i = 0; i < batch.words_.size(); ++i) {
    NonUniqueBatch::Word& e = batch.words_[i];
    non_unique_words_.insert_if_absent(SlotWordPk{e.slot, e.word, std::move(e.pk)}, Nothing{});
    // The key's entry in the byte order, once per key of the batch (a key with pairs has one).
    const bool last_of_key = i + 1 == batch.words_.size() || batch.words_[i + 1].slot != e.slot ||
                             batch.words_[i + 1].word != e.word;
    if (last_of_key) non_unique_word_keys_.insert_if_absent(SlotWord{e.slot, std::byteswap(e.word)}, Nothing{});
  }
  auto by_key = [](const NonUniqueBatch::Key& a, const NonUniqueBatch::Key& b) {
    if (a.slot != b.slot) return a.slot < b.slot;
    if (auto c = a.key <=> b.key; c != 0) return c < 0;
    return pk_order(a.pk, b.pk) < 0;
  };
  std::sort(batch.keys_.begin(), batch.keys_.end(), by_key);
  for (NonUniqueBatch::Key& e : batch.keys_)
    non_unique_.insert_if_absent(SlotKeyPk{e.slot, std::move(e.key), std::move(e.pk)}, Nothing{});
  batch.clear();
}

namespace {

// Byte order of two byte strings (the order of `Bytes` and of `std::string`).
std::strong_ordering compare_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    if (const int c = std::memcmp(a.data(), b.data(), n); c != 0) return c <=> 0;
  }
  return a.size() <=> b.size();
}

// Whether `before` may come right before `e` in a list as `IndexState::entries()` gives it: the
// same kind (half), strictly ascending by (collection id, index name, key), and in the non-unique
// half then by primary key.
bool listed_before(const IndexEntryRef& before, const IndexEntryRef& e) {
  std::strong_ordering c = before.collection_id <=> e.collection_id;
  if (c == 0) c = before.index_name() <=> e.index_name();
  if (c == 0) c = compare_bytes(before.key(), e.key());
  if (c == 0 && e.kind != IndexKind::Unique) c = compare_bytes(before.pk_key(), e.pk_key());
  return c < 0;
}

}  // namespace

Result<IndexState> IndexState::from_entries(std::span<const IndexEntryRef> entries) {
  if (std::optional<IndexState> built = build_listed(entries)) return std::move(*built);
  IndexState state;
  for (const IndexEntryRef& e : entries)
    if (auto r = state.apply(e.owned()); !r) return fail(std::move(r.error()));
  return state;
}

std::optional<IndexState> IndexState::build_listed(std::span<const IndexEntryRef> entries) {
  // Whether `entries` could have come from `entries()`: only Inserts, each half strictly ascending
  // (`listed_before`). Such a list means the same in any order, which is what lets it be built
  // rather than applied. The order is checked by the passes that build the trees, each over the
  // entries it reads (every entry of each half is read by one of them), so that the builds start
  // at once: a pass that finds an entry out of order stops, and the trees made so far are dropped.
  // Before them, one pass over the entries' fixed fields alone, in chunks side by side, finds
  // whether every entry is an Insert and where the kind changes from one entry to the next.
  const auto same_index = [](const IndexIdView& a, const IndexIdView& b) {
    return a.collection_id == b.collection_id && a.name == b.name;
  };
  const auto id_of = [](const IndexEntryRef& e) { return IndexIdView{e.collection_id, e.index_name()}; };
  struct Chunk {
    bool inserts = true;
    size_t kind_changes = 0;
    size_t first_change = 0;  // the first entry of another kind than the one before; 0 for none
  };
  // The chunks a pass over `n` entries is cut into: below this many entries a thread costs more
  // than it saves.
  const auto chunks_of = [](size_t n) {
    constexpr size_t kEntriesPerChunk = 65536;
    return std::clamp<size_t>(n / kEntriesPerChunk, 1, worker_threads());
  };
  std::vector<Chunk> made(chunks_of(entries.size()));
  for_each_chunk(entries.size(), made.size(), [&](size_t chunk, size_t begin, size_t end) {
    Chunk& c = made[chunk];
    for (size_t i = begin; i < end; ++i) {
      if (entries[i].op != IndexOp::Insert) {
        c.inserts = false;
        return;
      }
      if (i > 0 && entries[i - 1].kind != entries[i].kind && c.kind_changes++ == 0) c.first_change = i;
    }
  });
  size_t kind_changes = 0, first_change = 0;
  for (const Chunk& c : made) {
    if (!c.inserts) return std::nullopt;
    if (c.kind_changes != 0 && kind_changes == 0) first_change = c.first_change;
    kind_changes += c.kind_changes;
  }

  // The two halves, each in its order: spans of `entries` when each half lies in one piece of it
  // (as `entries()` lists them), else copies.
  std::vector<IndexEntryRef> copied[2];
  std::span<const IndexEntryRef> halves[2];
  if (kind_changes <= 1) {
    const bool unique_first = !entries.empty() && entries.front().kind == IndexKind::Unique;
    const size_t split = kind_changes == 0 ? entries.size() : first_change;
    halves[unique_first ? 0 : 1] = entries.first(split);
    halves[unique_first ? 1 : 0] = entries.subspan(split);
  } else {
    for (const IndexEntryRef& e : entries) copied[e.kind == IndexKind::Unique ? 0 : 1].push_back(e);
    halves[0] = copied[0];
    halves[1] = copied[1];
  }

  // The indexes each half lists: in a half in order, one run of entries each, ascending, so that
  // the end of a run is found by a search. In a half out of order what is found here is wrong,
  // and the passes below find the half out of order before they use it: an entry whose index is
  // not found, or that does not follow the one before it.
  std::vector<IndexIdView> ids;
  for (std::span<const IndexEntryRef> half : halves) {
    for (size_t i = 0; i < half.size();) {
      const IndexIdView id = id_of(half[i]);
      const auto within = [&](const IndexEntryRef& e) { return !IndexIdLess{}(id, id_of(e)); };
      // The run ends within [lo, hi): a gallop from its start, then a binary search.
      size_t lo = i + 1, hi = i + 2;
      while (hi <= half.size() && within(half[hi - 1])) {
        lo = hi;
        hi = i + 2 * (hi - i);
      }
      hi = std::min(hi, half.size());
      i = static_cast<size_t>(std::partition_point(half.begin() + lo, half.begin() + hi, within) - half.begin());
      ids.push_back(id);
    }
  }
  // Slots in (collection id, index name) order, so that each half, sorted by that pair first,
  // is already in the order of its tree.
  std::sort(ids.begin(), ids.end(), IndexIdLess{});
  ids.erase(std::unique(ids.begin(), ids.end(), same_index), ids.end());
  std::vector<std::pair<IndexId, Slot>> directory;
  directory.reserve(ids.size());
  for (const IndexIdView& id : ids)
    directory.emplace_back(IndexId{id.collection_id, std::string(id.name)}, static_cast<Slot>(directory.size()));

  // Calls visit(entry, slot) for entries [begin, end) of a half, in order, each after checking
  // (with `check_order`) that it follows the entry before it in the half; the slot is looked up
  // once per run of one index's entries. False, at the first entry out of order or of an index
  // not found.
  const auto walk = [&](std::span<const IndexEntryRef> half, size_t begin, size_t end, bool check_order,
                        auto&& visit) {
    std::optional<IndexIdView> run;
    Slot slot = 0;
    for (size_t i = begin; i < end; ++i) {
      const IndexEntryRef& e = half[i];
      if (check_order && i > 0 && !listed_before(half[i - 1], e)) return false;
      const IndexIdView id = id_of(e);
      if (!run || !same_index(*run, id)) {
        auto at = std::lower_bound(directory.begin(), directory.end(), id,
                                   [](const auto& d, const IndexIdView& v) { return IndexIdLess{}(d.first, v); });
        if (at == directory.end() || !same_index(IndexIdLess::view(at->first), id)) return false;
        run = id;
        slot = at->second;
      }
      visit(e, slot);
    }
    return true;
  };
  const auto text = [](std::span<const uint8_t> bytes) { return to_string(bytes); };

  // Puts the entries of one key, `count` of them from `first` on in a list, in the order of their
  // primary keys in a tree (`pk_order`), into `out`: each a position in the list, or, when every
  // primary key of the key has 8 bytes (the common case, and then the result is true), the
  // primary key's `PrimaryKeyOrder::value_word`, sorted as such and standing for it.
  const auto sort_by_pk = [](std::span<const IndexEntryRef> list, size_t first, std::span<uint64_t> out,
                             std::vector<uint64_t>& scratch) {
    const auto pk_of = [&](uint64_t p) { return list[p].pk_key(); };
    std::iota(out.begin(), out.end(), first);
    if (!std::all_of(out.begin(), out.end(), [&](uint64_t p) { return pk_of(p).size() == 8; })) {
      std::sort(out.begin(), out.end(), [&](uint64_t x, uint64_t y) { return PrimaryKeyOrder::less(pk_of(x), pk_of(y)); });
      return false;
    }
    for (uint64_t& p : out) p = PrimaryKeyOrder::value_word(pk_of(p).data());
    sort_words(out, scratch);
    return true;
  };
  // The 8 bytes of a primary key from its `PrimaryKeyOrder::value_word`.
  const auto pk_of_word = [](uint64_t w) {
    const std::array<uint8_t, 8> bytes = word_key_bytes(w ^ kSignBit);
    return KeyBytes(std::span<const uint8_t>(bytes));
  };
  // Two entries of one key of one index.
  const auto same_key = [&](const IndexEntryRef& a, const IndexEntryRef& b) {
    return same_index(id_of(a), id_of(b)) && compare_bytes(a.key(), b.key()) == 0;
  };

  // The unique half is already in its tree's order and goes straight in, its leaves made in chunks
  // side by side. A word orders 8-byte keys otherwise than their bytes, so the word trees are
  // sorted first: the unique one entry by entry; the non-unique one by its keys. The non-unique
  // trees keep one key's primary keys in `pk_order`, not in the list's byte order, so each key's
  // run is put in that order. The trees share nothing and are built side by side; each task says
  // whether the entries it read were in order.
  IndexState state;
  bool in_order[4] = {};
  run_concurrently(
      [&] {
        auto tree = build_tree_in_chunks<decltype(unique_)>(halves[0].size(), [&](size_t begin, size_t end, auto& chain) {
          return walk(halves[0], begin, end, true, [&](const IndexEntryRef& e, Slot slot) {
            chain.append_ascending(SlotKey{slot, e.key()}, text(e.pk_key()));
          });
        });
        if ((in_order[0] = tree.has_value())) state.unique_ = std::move(*tree);
      },
      [&] {
        std::vector<std::pair<SlotWord, std::string>> words;
        // The unique half's order is the first task's to check; here an index not found ends the
        // walk, and a key found twice the build.
        bool found = walk(halves[0], 0, halves[0].size(), false, [&](const IndexEntryRef& e, Slot slot) {
          if (e.key().size() == 8) words.emplace_back(SlotWord{slot, key_word(e.key())}, text(e.pk_key()));
        });
        const auto word_less = [](const auto& a, const auto& b) { return a.first < b.first; };
        std::sort(words.begin(), words.end(), word_less);
        // Each (slot, word) is as unique as its (slot, key), the word being the key: one found
        // twice is a half out of order.
        found = found && std::adjacent_find(words.begin(), words.end(), [&](const auto& a, const auto& b) {
                           return !word_less(a, b);
                         }) == words.end();
        if (!found) return;
        auto tree = build_tree_in_chunks<decltype(unique_words_)>(words.size(), [&](size_t begin, size_t end, auto& chain) {
          for (size_t i = begin; i < end; ++i) chain.append_ascending(std::move(words[i].first), std::move(words[i].second));
          return true;
        });
        if ((in_order[1] = tree.has_value())) state.unique_words_ = std::move(*tree);
      },
      [&] {
        // The non-unique tree takes the keys of every length but 8: those entries, in order,
        // counted and then copied in chunks side by side. The whole half's order is the last
        // task's to check; here the entries kept are checked, for they are built from before that.
        LargeVector<IndexEntryRef> others;
        std::span<const IndexEntryRef> texts = halves[1];
        const auto is_text = [](const IndexEntryRef& e) { return e.key().size() != 8; };
        std::vector<size_t> kept(chunks_of(texts.size()));
        for_each_chunk(texts.size(), kept.size(), [&](size_t chunk, size_t begin, size_t end) {
          kept[chunk] = static_cast<size_t>(std::count_if(texts.begin() + begin, texts.begin() + end, is_text));
        });
        if (const size_t total = std::reduce(kept.begin(), kept.end()); total != texts.size()) {
          others.resize(total);
          std::exclusive_scan(kept.begin(), kept.end(), kept.begin(), size_t{0});
          for_each_chunk(texts.size(), kept.size(), [&](size_t chunk, size_t begin, size_t end) {
            std::copy_if(texts.begin() + begin, texts.begin() + end, others.begin() + kept[chunk], is_text);
          });
          texts = others;
        }
        // The keys keep their order in the tree, and each key's primary keys are put in theirs.
        // First, in chunks side by side that check the list's order, the keys of several
        // entries are found (each by the chunk it starts in, which reads it to its end); their
        // entries are sorted, a key at a time; then the tree is built, any other key's one entry
        // read in place.
        struct Several {
          size_t first = 0;   // in `texts`
          size_t count = 0;
          size_t sorted = 0;  // where its entries start in `sorted`
          bool word_pks = false;
        };
        std::vector<std::vector<Several>> found(chunks_of(texts.size()));
        std::vector<char> found_in_order(found.size(), 0);
        for_each_chunk(texts.size(), found.size(), [&](size_t chunk, size_t begin, size_t end) {
          found_in_order[chunk] = walk(texts, begin, end, true, [&](const IndexEntryRef& e, Slot) {
            const size_t i = static_cast<size_t>(&e - texts.data());
            if (i > 0 && same_key(texts[i - 1], e)) return;  // within a key that starts before
            size_t past = i + 1;
            while (past < texts.size() && same_key(texts[past - 1], texts[past])) ++past;
            if (past - i > 1) found[chunk].push_back(Several{.first = i, .count = past - i});
          });
        });
        if (std::find(found_in_order.begin(), found_in_order.end(), 0) != found_in_order.end()) return;
        std::vector<Several> keys;
        size_t members = 0;
        for (const std::vector<Several>& piece : found) {
          for (const Several& k : piece) {
            keys.push_back(k);
            keys.back().sorted = std::exchange(members, members + k.count);
          }
        }
        LargeVector<uint64_t> sorted(members);
        for_each_chunk(members, chunks_of(members), [&](size_t, size_t begin, size_t end) {
          std::vector<uint64_t> scratch;
          // The keys whose entries start in [begin, end) of `sorted`.
          const auto at = [&](size_t n) {
            return static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), n, [](const Several& k, size_t v) {
                                         return k.sorted < v;
                                       }) - keys.begin());
          };
          for (size_t k = at(begin); k < at(end); ++k)
            keys[k].word_pks =
                sort_by_pk(texts, keys[k].first, std::span(sorted).subspan(keys[k].sorted, keys[k].count), scratch);
        });
        auto tree = build_tree_in_chunks<decltype(non_unique_)>(texts.size(), [&](size_t begin, size_t end, auto& chain) {
          // The first key of several that ends past `begin`.
          size_t k = static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), begin, [](const Several& key, size_t v) {
                                           return key.first + key.count <= v;
                                         }) - keys.begin());
          return walk(texts, begin, end, false, [&](const IndexEntryRef& e, Slot slot) {
            const size_t i = static_cast<size_t>(&e - texts.data());
            while (k < keys.size() && keys[k].first + keys[k].count <= i) ++k;
            if (k == keys.size() || i < keys[k].first) {
              chain.append_ascending(SlotKeyPk{slot, e.key(), e.pk_key()}, Nothing{});
              return;
            }
            const uint64_t p = sorted[keys[k].sorted + (i - keys[k].first)];
            chain.append_ascending(SlotKeyPk{slot, e.key(), keys[k].word_pks ? pk_of_word(p) : KeyBytes(texts[p].pk_key())},
                                   Nothing{});
          });
        });
        if ((in_order[2] = tree.has_value())) state.non_unique_ = std::move(*tree);
      },
      [&] {
        // The entries of one 8-byte key are adjacent in the half, which lists them by key bytes:
        // a key is a run of the half's entries. The runs are found in chunks side by side, which
        // check the half's order; a run that the end of a chunk cuts goes on at the start of the
        // next one.
        struct Key {
          SlotWord at;
          size_t first = 0;  // in the half
          size_t count = 0;
          size_t sorted = 0;      // where its entries start in `sorted`, when it has several
          bool word_pks = false;  // those entries stand for their primary keys by words
        };
        const std::span<const IndexEntryRef> half = halves[1];
        std::vector<std::vector<Key>> found(chunks_of(half.size()));
        std::vector<char> found_in_order(found.size(), 0);
        for_each_chunk(half.size(), found.size(), [&](size_t chunk, size_t begin, size_t end) {
          std::vector<Key>& keys = found[chunk];
          found_in_order[chunk] = walk(half, begin, end, true, [&](const IndexEntryRef& e, Slot slot) {
            if (e.key().size() != 8) return;
            const SlotWord at{slot, key_word(e.key())};
            if (keys.empty() || keys.back().at != at) keys.push_back(Key{at, static_cast<size_t>(&e - half.data()), 0});
            ++keys.back().count;
          });
        });
        if (std::find(found_in_order.begin(), found_in_order.end(), 0) != found_in_order.end()) return;
        std::vector<Key> keys;
        size_t members = 0;
        for (const std::vector<Key>& piece : found) {
          for (const Key& k : piece) {
            if (!keys.empty() && keys.back().at == k.at) {
              keys.back().count += k.count;
            } else {
              keys.push_back(k);
            }
            members += k.count;
          }
        }
        // Listed in byte order: the distinct keys come ascending as the last tree orders them.
        typename decltype(non_unique_word_keys_)::Builder distinct;
        for (const Key& k : keys) distinct.append_ascending(SlotWord{k.at.slot, std::byteswap(k.at.word)}, Nothing{});
        state.non_unique_word_keys_ = std::move(distinct).finish();
        std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.at < b.at; });
        // Where each key's entries start in the tree's order.
        std::vector<size_t> starts;
        starts.reserve(keys.size());
        size_t placed = 0;
        for (const Key& k : keys) starts.push_back(std::exchange(placed, placed + k.count));
        // The entries of each key of several, in the order of their primary keys, sorted in
        // chunks of about as many entries side by side; a key of one entry is read in place.
        size_t several = 0;
        for (Key& k : keys) {
          if (k.count > 1) k.sorted = std::exchange(several, several + k.count);
        }
        LargeVector<uint64_t> sorted(several);
        for_each_chunk(members, chunks_of(several), [&](size_t, size_t begin, size_t end) {
          // The keys whose entries start in [begin, end) of the tree's order.
          const auto first = std::lower_bound(starts.begin(), starts.end(), begin) - starts.begin();
          const auto last = std::lower_bound(starts.begin(), starts.end(), end) - starts.begin();
          std::vector<uint64_t> scratch;
          for (auto k = static_cast<size_t>(first); k < static_cast<size_t>(last); ++k) {
            if (keys[k].count < 2) continue;
            keys[k].word_pks =
                sort_by_pk(half, keys[k].first, std::span(sorted).subspan(keys[k].sorted, keys[k].count), scratch);
          }
        });
        auto tree = build_tree_in_chunks<decltype(non_unique_words_)>(members, [&](size_t begin, size_t end, auto& chain) {
          if (begin == end) return true;
          size_t k = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), begin) - starts.begin()) - 1;
          for (size_t i = begin, within = begin - starts[k]; i < end; ++i, ++within) {
            if (within == keys[k].count) {
              ++k;
              within = 0;
            }
            const Key& key = keys[k];
            KeyBytes pk;
            if (key.count == 1) {
              pk = half[key.first].pk_key();
            } else if (const uint64_t p = sorted[key.sorted + within]; key.word_pks) {
              pk = pk_of_word(p);
            } else {
              pk = half[p].pk_key();
            }
            chain.append_ascending(SlotWordPk{key.at.slot, key.at.word, std::move(pk)}, Nothing{});
          }
          return true;
        });
        in_order[3] = true;
        state.non_unique_words_ = std::move(*tree);
      });
  if (std::find(std::begin(in_order), std::end(in_order), false) != std::end(in_order)) return std::nullopt;
  state.next_slot_ = static_cast<Slot>(directory.size());
  state.directory_ = std::move(decltype(directory_)::from_sorted(std::move(directory)).value());
  return state;
}

std::optional<std::span<const uint8_t>> IndexState::unique_get(uint32_t collection_id, std::string_view index_name,
                                                               std::span<const uint8_t> key) const {
  auto slot = find_slot(collection_id, index_name);
  if (!slot) return std::nullopt;
  const std::string* pk = unique_.find(SlotKey{*slot, key});
  if (!pk) return std::nullopt;
  return as_bytes(*pk);
}

namespace {

// A key visitor that collects every primary key into `out`.
auto append_to(std::vector<Bytes>& out) {
  return [&out](std::span<const uint8_t> pk) {
    out.emplace_back(pk.begin(), pk.end());
    return true;
  };
}

}  // namespace

std::optional<std::vector<Bytes>> IndexState::non_unique_get(uint32_t collection_id, std::string_view index_name,
                                                             std::span<const uint8_t> key) const {
  std::vector<Bytes> out;
  visit_non_unique(collection_id, index_name, key, append_to(out));
  if (out.empty()) return std::nullopt;
  std::sort(out.begin(), out.end());  // from the tree's order to byte order
  return out;
}

void IndexState::visit_non_unique(uint32_t collection_id, std::string_view index_name, std::span<const uint8_t> key,
                                  const PrimaryKeyVisitor& visit) const {
  auto slot = find_slot(collection_id, index_name);
  if (!slot) return;
  if (key.size() == 8) {
    walk_word_pks(*slot, key_word(key), false, [&](const KeyBytes& pk) { return visit(pk.bytes()); });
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
                                   const std::optional<typename Tree::key_type>& past, bool descending, OnPk&& on_pk) {
  // The first 8-byte key in `pk_order` (the least signed value), and the first of the rest.
  static const KeyBytes kFirstWord(std::string_view("\0\0\0\0\0\0\0\x80", 8));
  static const KeyBytes kFirstOther(std::string_view("\0", 1));
  // The 8-byte ones as big-endian words, whose order is their bytes', put in order a few at a
  // time, twice as many each time, and all that are left once a step would take a quarter of
  // them: a walk that stops after a few sorts a few, and one that takes them all sorts them about
  // once.
  std::vector<uint64_t> words;
  for (auto it = tree.lower_bound(at(kFirstWord)); it != tree.end() && of_key(it->first) && it->first.pk.size() == 8;
       ++it)
    words.push_back(big_endian_word(it->first.pk.data()));
  size_t taken = 0, sorted = 0;
  const auto next_word = [&]() -> std::optional<uint64_t> {
    if (taken == words.size()) return std::nullopt;
    if (taken == sorted) {
      const auto from = words.begin() + static_cast<ptrdiff_t>(taken);
      const size_t left = words.size() - taken, step = std::max<size_t>(16, taken);
      const auto upto = from + static_cast<ptrdiff_t>(4 * step >= left ? left : step);
      if (descending) {
        std::partial_sort(from, upto, words.end(), std::greater<>());
      } else {
        std::partial_sort(from, upto, words.end());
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
  auto it = descending ? (past ? tree.last_below(*past) : tree.last()) : tree.lower_bound(at(kFirstOther));
  const auto other = [&] {
    return it != tree.end() && of_key(it->first) && it->first.pk.size() != 8 && !it->first.pk.empty();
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
bool IndexState::walk_word_pks(Slot slot, uint64_t word, bool descending, OnPk&& on_pk, TieOrder ties) const {
  const auto& tree = non_unique_words_;
  const std::optional<SlotWordPk> past = first_past<SlotWordPk>(slot, word);
  if (ties == TieOrder::Bytes) {
    return walk_pks_by_bytes(
        tree, [&](const KeyBytes& pk) { return SlotWordPk{slot, word, pk}; },
        [&](const SlotWordPk& k) { return k.slot == slot && k.word == word; }, past, descending, on_pk);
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
    return it != tree.end() && it->first.slot == slot && it->first.word >= lo && it->first.word <= hi;
  };
  const std::optional<SlotWordPk> above = first_past<SlotWordPk>(slot, hi);
  // Each key of the interval once, from its first entry (its last, descending): a key of one
  // entry, the common case of an index of many values, is taken as it stands and the walk steps
  // on; any other key's primary keys go by bytes, and a seek passes them.
  for (auto it = descending ? (above ? tree.last_below(*above) : tree.last()) : tree.lower_bound(SlotWordPk{slot, lo, {}});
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
    if (!walk_word_pks(slot, word, descending, [&](const KeyBytes& pk) { return visit(key, pk.bytes()); },
                       TieOrder::Bytes))
      return false;
    if (word == (descending ? lo : hi)) break;
    it = descending ? tree.last_below(SlotWordPk{slot, word, {}}) : tree.lower_bound(SlotWordPk{slot, word + 1, {}});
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
void IndexState::walk_non_unique_bytes(Slot slot, const std::optional<std::string_view>& bound, bool descending,
                                       OnKey&& on_key, OnPk&& on_pk, TieOrder ties) const {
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
    if (has_a && has_b) take_a = descending ? a->first.key.view() > b_key : a->first.key.view() < b_key;
    if (take_a) {
      const KeyBytes current = a->first.key;
      const KeyStep what = on_key(current.view());
      if (what == KeyStep::Stop) return;
      if (what == KeyStep::Skip) {
        // Past every primary key of the key at once.
        a = descending ? texts.last_below(SlotKeyPk{slot, current, {}})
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
            std::optional<SlotKeyPk>(SlotKeyPk{slot, successor(std::string(current.view())), {}}), descending,
            [&](const KeyBytes& pk) { return on_pk(current.view(), pk.view()); });
        if (!more) return;
        a = descending ? texts.last_below(SlotKeyPk{slot, current, {}})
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
        !walk_word_pks(slot, key_word(as_bytes(b_key)), descending,
                       [&](const KeyBytes& pk) { return on_pk(b_key, pk.view()); }, ties))
      return;
    step(b);
  }
}

template <class Emit>
void IndexState::walk_range(Slot slot, bool unique, const std::optional<ScalarValue>& lower, bool lower_inclusive,
                            const std::optional<ScalarValue>& upper, bool upper_inclusive, Emit&& emit) const {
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
             it != non_unique_words_.end() && it->first.slot == slot && it->first.word <= iv.hi; ++it) {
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
    for (auto it = unique_.lower_bound(SlotKey{slot, start}); it != unique_.end() && it->first.slot == slot; ++it) {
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
      [&](std::string_view, std::string_view pk) { return emit(pk, std::exchange(new_key, false)); });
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
bool IndexState::walk_words_in_order(const Tree& tree, Slot slot, uint64_t lo, uint64_t hi, bool descending,
                                     Entry&& entry, const KeyedVisitor& visit) {
  using Key = typename Tree::key_type;
  auto emit = [&](const auto& item) {
    const std::array<uint8_t, 8> key = word_key_bytes(item.first.word);
    return visit(key, as_bytes(entry(item)));
  };
  if (!descending) {
    for (auto it = tree.lower_bound(Key{slot, lo}); it != tree.end() && it->first.slot == slot && it->first.word <= hi;
         ++it) {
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

bool IndexState::visit_range_in_key_order(uint32_t collection_id, std::string_view index_name, bool unique,
                                          const std::optional<ScalarValue>& lower, bool lower_inclusive,
                                          const std::optional<ScalarValue>& upper, bool upper_inclusive,
                                          bool descending, const KeyedVisitor& visit, TieOrder ties) const {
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
      const bool more = !unique && ties == TieOrder::Bytes
                            ? walk_words_by_bytes(*slot, iv.lo, iv.hi, descending, visit)
                        : unique ? walk_words_in_order(unique_words_, *slot, iv.lo, iv.hi, descending,
                                                     [](const auto& item) -> std::string_view { return item.second; },
                                                     visit)
                               : walk_words_in_order(non_unique_words_, *slot, iv.lo, iv.hi, descending,
                                                     [](const auto& item) -> std::string_view { return item.first.pk; },
                                                     visit);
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
      walk_non_unique_bytes(
          *slot, start, false,
          [&](std::string_view key) {
            if (!below_upper(key)) return KeyStep::Stop;
            return is_text(key) ? KeyStep::Visit : KeyStep::Skip;
          },
          [&](std::string_view key, std::string_view pk) { return visit(as_bytes(key), as_bytes(pk)); }, ties);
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
    for (; it != unique_.end() && it->first.slot == *slot && at_or_above_start(it->first.key); --it) {
      if (!emit(it->first.key, it->second)) break;
    }
  } else {
    walk_non_unique_bytes(
        *slot, above, true,
        [&](std::string_view key) {
          if (!at_or_above_start(key)) return KeyStep::Stop;
          return is_text(key) ? KeyStep::Visit : KeyStep::Skip;
        },
        [&](std::string_view key, std::string_view pk) { return visit(as_bytes(key), as_bytes(pk)); }, ties);
  }
  return true;
}

std::vector<Bytes> IndexState::unique_range(uint32_t collection_id, std::string_view index_name,
                                            const std::optional<ScalarValue>& lower, bool lower_inclusive,
                                            const std::optional<ScalarValue>& upper, bool upper_inclusive) const {
  std::vector<Bytes> out;
  visit_range(collection_id, index_name, true, lower, lower_inclusive, upper, upper_inclusive,
              append_to(out));
  return out;
}

std::vector<Bytes> IndexState::non_unique_range(uint32_t collection_id, std::string_view index_name,
                                                const std::optional<ScalarValue>& lower, bool lower_inclusive,
                                                const std::optional<ScalarValue>& upper,
                                                bool upper_inclusive) const {
  std::vector<Bytes> out;
  auto slot = find_slot(collection_id, index_name);
  if (!slot) return out;
  // Each key's primary keys from the tree's order to byte order, once the walk is past them.
  size_t key_start = 0;
  const auto sort_key = [&] { std::sort(out.begin() + static_cast<ptrdiff_t>(key_start), out.end()); };
  walk_range(*slot, false, lower, lower_inclusive, upper, upper_inclusive, [&](std::string_view pk, bool new_key) {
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

void IndexState::append_entries(const IndexId& id, Slot slot, bool unique, std::vector<IndexEntry>& out) const {
  auto entry = [&](IndexKind kind, std::string_view key, std::string_view pk) {
    out.push_back(IndexEntry{.collection_id = id.collection_id,
                             .kind = kind,
                             .op = IndexOp::Insert,
                             .index_name = id.name,
                             .key = to_bytes(key),
                             .pk_key = to_bytes(pk)});
  };
  if (unique) {
    for (auto it = unique_.lower_bound(SlotKey{slot, {}}); it != unique_.end() && it->first.slot == slot; ++it) {
      entry(IndexKind::Unique, it->first.key, it->second);
    }
    return;
  }
  // Each key's primary keys from the tree's order to byte order, once the walk is past them.
  size_t key_start = out.size();
  const auto sort_key = [&] {
    std::sort(out.begin() + static_cast<ptrdiff_t>(key_start), out.end(),
              [](const IndexEntry& a, const IndexEntry& b) { return a.pk_key < b.pk_key; });
  };
  walk_non_unique_bytes(
      slot, std::nullopt, false,
      [&](std::string_view) {
        sort_key();
        key_start = out.size();
        return KeyStep::Visit;
      },
      [&](std::string_view key, std::string_view pk) {
        entry(IndexKind::NonUnique, key, pk);
        return true;
      });
  sort_key();
}

std::vector<IndexEntry> IndexState::entries() const {
  std::vector<IndexEntry> out;
  out.reserve(unique_size() + non_unique_size());
  for (bool unique : {true, false}) {
    for (const auto& [id, slot] : directory_) append_entries(id, slot, unique, out);
  }
  return out;
}

std::vector<IndexEntry> IndexState::collection_entries(uint32_t collection_id) const {
  std::vector<IndexEntry> out;
  for (bool unique : {true, false}) {
    for (auto it = directory_.lower_bound(IndexIdView{collection_id, {}});
         it != directory_.end() && it->first.collection_id == collection_id; ++it) {
      append_entries(it->first, it->second, unique, out);
    }
  }
  return out;
}

bool operator==(const IndexState& a, const IndexState& b) {
  if (a.unique_size() != b.unique_size() || a.non_unique_size() != b.non_unique_size()) return false;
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
    if (!(c == std::partial_ordering::greater || (c == std::partial_ordering::equivalent && lower_inclusive))) {
      return false;
    }
  }
  if (upper) {
    std::partial_ordering c = compare_scalars(*value, *upper);
    if (!(c == std::partial_ordering::less || (c == std::partial_ordering::equivalent && upper_inclusive))) {
      return false;
    }
  }
  return true;
}

}  // namespace tarnwick
