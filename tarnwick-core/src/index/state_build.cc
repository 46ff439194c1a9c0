// The bulk build of an index state (`IndexState::from_entries`): a list in the order `entries()`
// gives is built into the trees bottom up, each tree on a thread of its own, its order checked on
// the way; any other list is applied one entry at a time.
#include "index/state.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <numeric>
#include <string>
#include <type_traits>
#include <utility>

#include "index/state_words.h"
#include "util/large_block.h"
#include "util/parallel.h"
#include "util/word_sort.h"

namespace tarnwick {

using index_words::key_word;
using index_words::kSignBit;
using index_words::word_key_bytes;

namespace {

std::string to_string(std::span<const uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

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

// The chunks a pass over `n` entries is cut into: below this many entries a thread costs more
// than it saves.
size_t chunks_of(size_t n) {
  constexpr size_t kEntriesPerChunk = 65536;
  return std::clamp<size_t>(n / kEntriesPerChunk, 1, worker_threads());
}

// The 8 bytes of a primary key from its `PrimaryKeyOrder::value_word`.
KeyBytes pk_of_word(uint64_t w) {
  const std::array<uint8_t, 8> bytes = word_key_bytes(w ^ kSignBit);
  return KeyBytes(std::span<const uint8_t>(bytes));
}

// Puts the entries of one key, `count` of them from `first` on in a list, in the order of their
// primary keys in a tree (`pk_order`), into `out`: each a position in the list, or, when every
// primary key of the key has 8 bytes (the common case, and then the result is true), the
// primary key's `PrimaryKeyOrder::value_word`, sorted as such and standing for it.
bool sort_by_pk(std::span<const IndexEntryRef> list, size_t first, std::span<uint64_t> out,
                std::vector<uint64_t>& scratch) {
  const auto pk_of = [&](uint64_t p) { return list[p].pk_key(); };
  std::iota(out.begin(), out.end(), first);
  if (!std::all_of(out.begin(), out.end(), [&](uint64_t p) { return pk_of(p).size() == 8; })) {
    std::sort(out.begin(), out.end(),
              [&](uint64_t x, uint64_t y) { return PrimaryKeyOrder::less(pk_of(x), pk_of(y)); });
    return false;
  }
  for (uint64_t& p : out) p = PrimaryKeyOrder::value_word(pk_of(p).data());
  sort_words(out, scratch);
  return true;
}

}  // namespace

// The steps of `build_listed`, over the halves of one list and the directory of their indexes.
// Each tree's step says whether the entries it read were in order.
struct IndexState::ListedBuild {
  using Directory = std::vector<std::pair<IndexId, Slot>>;

  // The two halves (unique, non-unique), each in its order: spans of the list when each half lies
  // in one piece of it (as `entries()` lists them), else of `copied`.
  std::span<const IndexEntryRef> halves[2];
  std::vector<IndexEntryRef> copied[2];
  Directory directory;

  static bool same_index(const IndexIdView& a, const IndexIdView& b) {
    return a.collection_id == b.collection_id && a.name == b.name;
  }
  static IndexIdView id_of(const IndexEntryRef& e) {
    return IndexIdView{e.collection_id, e.index_name()};
  }
  // Two entries of one key of one index.
  static bool same_key(const IndexEntryRef& a, const IndexEntryRef& b) {
    return same_index(id_of(a), id_of(b)) && compare_bytes(a.key(), b.key()) == 0;
  }

  // One pass over the entries' fixed fields alone, in chunks side by side, finds whether every
  // entry is an Insert (false when not) and where the kind changes from one entry to the next;
  // then the halves are cut.
  bool split_halves(std::span<const IndexEntryRef> entries) {
    struct Chunk {
      bool inserts = true;
      size_t kind_changes = 0;
      size_t first_change = 0;  // the first entry of another kind than the one before; 0 for none
    };
    std::vector<Chunk> made(chunks_of(entries.size()));
    for_each_chunk(entries.size(), made.size(), [&](size_t chunk, size_t begin, size_t end) {
      Chunk& c = made[chunk];
      for (size_t i = begin; i < end; ++i) {
        if (entries[i].op != IndexOp::Insert) {
          c.inserts = false;
          return;
        }
        if (i > 0 && entries[i - 1].kind != entries[i].kind && c.kind_changes++ == 0)
          c.first_change = i;
      }
    });
    size_t kind_changes = 0, first_change = 0;
    for (const Chunk& c : made) {
      if (!c.inserts) return false;
      if (c.kind_changes != 0 && kind_changes == 0) first_change = c.first_change;
      kind_changes += c.kind_changes;
    }
    if (kind_changes <= 1) {
      const bool unique_first = !entries.empty() && entries.front().kind == IndexKind::Unique;
      const size_t split = kind_changes == 0 ? entries.size() : first_change;
      halves[unique_first ? 0 : 1] = entries.first(split);
      halves[unique_first ? 1 : 0] = entries.subspan(split);
    } else {
      for (const IndexEntryRef& e : entries)
        copied[e.kind == IndexKind::Unique ? 0 : 1].push_back(e);
      halves[0] = copied[0];
      halves[1] = copied[1];
    }
    return true;
  }

  // The indexes each half lists: in a half in order, one run of entries each, ascending, so that
  // the end of a run is found by a search. In a half out of order what is found here is wrong,
  // and the steps after it find the half out of order before they use it: an entry whose index
  // is not found, or that does not follow the one before it.
  void make_directory() {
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
        i = static_cast<size_t>(std::partition_point(half.begin() + lo, half.begin() + hi, within) -
                                half.begin());
        ids.push_back(id);
      }
    }
    // Slots in (collection id, index name) order, so that each half, sorted by that pair first,
    // is already in the order of its tree.
    std::sort(ids.begin(), ids.end(), IndexIdLess{});
    ids.erase(std::unique(ids.begin(), ids.end(), same_index), ids.end());
    directory.reserve(ids.size());
    for (const IndexIdView& id : ids)
      directory.emplace_back(IndexId{id.collection_id, std::string(id.name)},
                             static_cast<Slot>(directory.size()));
  }

  // Calls visit(entry, slot) for entries [begin, end) of a half, in order, each after checking
  // (with `check_order`) that it follows the entry before it in the half; the slot is looked up
  // once per run of one index's entries. False, at the first entry out of order or of an index
  // not found.
  template <class Visit>
  bool walk(std::span<const IndexEntryRef> half, size_t begin, size_t end, bool check_order,
            Visit&& visit) const {
    std::optional<IndexIdView> run;
    Slot slot = 0;
    for (size_t i = begin; i < end; ++i) {
      const IndexEntryRef& e = half[i];
      if (check_order && i > 0 && !listed_before(half[i - 1], e)) return false;
      const IndexIdView id = id_of(e);
      if (!run || !same_index(*run, id)) {
        auto at = std::lower_bound(
            directory.begin(), directory.end(), id,
            [](const auto& d, const IndexIdView& v) { return IndexIdLess{}(d.first, v); });
        if (at == directory.end() || !same_index(IndexIdLess::view(at->first), id)) return false;
        run = id;
        slot = at->second;
      }
      visit(e, slot);
    }
    return true;
  }

  // The unique half is already in its tree's order and goes straight in, its leaves made in chunks
  // side by side.
  bool unique_tree(decltype(IndexState::unique_)& out) const {
    auto tree = build_tree_in_chunks<decltype(IndexState::unique_)>(
        halves[0].size(), [&](size_t begin, size_t end, auto& chain) {
          return walk(halves[0], begin, end, true, [&](const IndexEntryRef& e, Slot slot) {
            chain.append_ascending(SlotKey{slot, e.key()}, to_string(e.pk_key()));
          });
        });
    if (!tree) return false;
    out = std::move(*tree);
    return true;
  }

  // A word orders 8-byte keys otherwise than their bytes, so the unique word tree is sorted entry
  // by entry first.
  bool unique_words_tree(decltype(IndexState::unique_words_)& out) const {
    std::vector<std::pair<SlotWord, std::string>> words;
    // The unique half's order is `unique_tree`'s to check; here an index not found ends the
    // walk, and a key found twice the build.
    bool found =
        walk(halves[0], 0, halves[0].size(), false, [&](const IndexEntryRef& e, Slot slot) {
          if (e.key().size() == 8)
            words.emplace_back(SlotWord{slot, key_word(e.key())}, to_string(e.pk_key()));
        });
    const auto word_less = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::sort(words.begin(), words.end(), word_less);
    // Each (slot, word) is as unique as its (slot, key), the word being the key: one found
    // twice is a half out of order.
    found =
        found && std::adjacent_find(words.begin(), words.end(), [&](const auto& a, const auto& b) {
                   return !word_less(a, b);
                 }) == words.end();
    if (!found) return false;
    auto tree = build_tree_in_chunks<decltype(IndexState::unique_words_)>(
        words.size(), [&](size_t begin, size_t end, auto& chain) {
          for (size_t i = begin; i < end; ++i)
            chain.append_ascending(std::move(words[i].first), std::move(words[i].second));
          return true;
        });
    if (!tree) return false;
    out = std::move(*tree);
    return true;
  }

  // The non-unique tree takes the keys of every length but 8, and keeps one key's primary keys in
  // `pk_order`, not in the list's byte order, so each key's run is put in that order.
  bool non_unique_tree(decltype(IndexState::non_unique_)& out) const {
    // Those entries, in order, counted and then copied in chunks side by side. The whole half's
    // order is `non_unique_words_trees`'s to check; here the entries kept are checked, for they
    // are built from before that.
    LargeVector<IndexEntryRef> others;
    std::span<const IndexEntryRef> texts = halves[1];
    const auto is_text = [](const IndexEntryRef& e) { return e.key().size() != 8; };
    std::vector<size_t> kept(chunks_of(texts.size()));
    for_each_chunk(texts.size(), kept.size(), [&](size_t chunk, size_t begin, size_t end) {
      kept[chunk] =
          static_cast<size_t>(std::count_if(texts.begin() + begin, texts.begin() + end, is_text));
    });
    if (const size_t total = std::reduce(kept.begin(), kept.end()); total != texts.size()) {
      others.resize(total);
      std::exclusive_scan(kept.begin(), kept.end(), kept.begin(), size_t{0});
      for_each_chunk(texts.size(), kept.size(), [&](size_t chunk, size_t begin, size_t end) {
        std::copy_if(texts.begin() + begin, texts.begin() + end, others.begin() + kept[chunk],
                     is_text);
      });
      texts = others;
    }
    // The keys keep their order in the tree, and each key's primary keys are put in theirs.
    // First, in chunks side by side that check the list's order, the keys of several
    // entries are found (each by the chunk it starts in, which reads it to its end); their
    // entries are sorted, a key at a time; then the tree is built, any other key's one entry
    // read in place.
    struct Several {
      size_t first = 0;  // in `texts`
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
    if (std::find(found_in_order.begin(), found_in_order.end(), 0) != found_in_order.end())
      return false;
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
        return static_cast<size_t>(
            std::lower_bound(keys.begin(), keys.end(), n,
                             [](const Several& k, size_t v) { return k.sorted < v; }) -
            keys.begin());
      };
      for (size_t k = at(begin); k < at(end); ++k)
        keys[k].word_pks =
            sort_by_pk(texts, keys[k].first,
                       std::span(sorted).subspan(keys[k].sorted, keys[k].count), scratch);
    });
    auto tree = build_tree_in_chunks<decltype(IndexState::non_unique_)>(
        texts.size(), [&](size_t begin, size_t end, auto& chain) {
          // The first key of several that ends past `begin`.
          size_t k = static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), begin,
                                                          [](const Several& key, size_t v) {
                                                            return key.first + key.count <= v;
                                                          }) -
                                         keys.begin());
          return walk(texts, begin, end, false, [&](const IndexEntryRef& e, Slot slot) {
            const size_t i = static_cast<size_t>(&e - texts.data());
            while (k < keys.size() && keys[k].first + keys[k].count <= i) ++k;
            if (k == keys.size() || i < keys[k].first) {
              chain.append_ascending(SlotKeyPk{slot, e.key(), e.pk_key()}, Nothing{});
              return;
            }
            const uint64_t p = sorted[keys[k].sorted + (i - keys[k].first)];
            chain.append_ascending(
                SlotKeyPk{slot, e.key(),
                          keys[k].word_pks ? pk_of_word(p) : KeyBytes(texts[p].pk_key())},
                Nothing{});
          });
        });
    if (!tree) return false;
    out = std::move(*tree);
    return true;
  }

  // The non-unique 8-byte keys: the word tree, sorted by its keys, each key's primary keys in
  // `pk_order`, and the tree of the distinct keys in byte order.
  bool non_unique_words_trees(decltype(IndexState::non_unique_words_)& out,
                              decltype(IndexState::non_unique_word_keys_)& out_keys) const {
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
        if (keys.empty() || keys.back().at != at)
          keys.push_back(Key{at, static_cast<size_t>(&e - half.data()), 0});
        ++keys.back().count;
      });
    });
    if (std::find(found_in_order.begin(), found_in_order.end(), 0) != found_in_order.end())
      return false;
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
    typename std::remove_reference_t<decltype(out_keys)>::Builder distinct;
    for (const Key& k : keys)
      distinct.append_ascending(SlotWord{k.at.slot, std::byteswap(k.at.word)}, Nothing{});
    out_keys = std::move(distinct).finish();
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
        keys[k].word_pks = sort_by_pk(
            half, keys[k].first, std::span(sorted).subspan(keys[k].sorted, keys[k].count), scratch);
      }
    });
    auto tree = build_tree_in_chunks<std::remove_reference_t<decltype(out)>>(
        members, [&](size_t begin, size_t end, auto& chain) {
          if (begin == end) return true;
          size_t k = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), begin) -
                                         starts.begin()) -
                     1;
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
    out = std::move(*tree);
    return true;
  }
};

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
  // rather than applied. The order is checked by the steps that build the trees, each over the
  // entries it reads (every entry of each half is read by one of them), so that the builds start
  // at once: a step that finds an entry out of order stops, and the trees made so far are dropped.
  ListedBuild build;
  if (!build.split_halves(entries)) return std::nullopt;
  build.make_directory();
  // The trees share nothing and are built side by side.
  IndexState state;
  bool in_order[4] = {};
  run_concurrently([&] { in_order[0] = build.unique_tree(state.unique_); },
                   [&] { in_order[1] = build.unique_words_tree(state.unique_words_); },
                   [&] { in_order[2] = build.non_unique_tree(state.non_unique_); },
                   [&] {
                     in_order[3] = build.non_unique_words_trees(state.non_unique_words_,
                                                                state.non_unique_word_keys_);
                   });
  if (std::find(std::begin(in_order), std::end(in_order), false) != std::end(in_order))
    return std::nullopt;
  state.next_slot_ = static_cast<Slot>(build.directory.size());
  state.directory_ =
      std::move(decltype(directory_)::from_sorted(std::move(build.directory)).value());
  return state;
}

}  // namespace tarnwick
