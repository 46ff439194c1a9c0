// The index state's directory of slots, its changes (one entry at a time, or a batch of
// non-unique inserts) and the lookup of one unique key. The bulk build of a state from a list of
// entries is in state_build.cc, the ordered walks (lookups of non-unique keys, ranges, the list
// of entries) in state_walks.cc.
#include "index/state.h"

#include <algorithm>
#include <bit>
#include <string>
#include <utility>

#include "index/state_words.h"

namespace tarnwick {

using index_words::as_bytes;
using index_words::key_word;

std::optional<IndexState::Slot> IndexState::find_slot(uint32_t collection_id,
                                                      std::string_view name) const {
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
  const std::string_view pk(reinterpret_cast<const char*>(entry.pk_key.data()),
                            entry.pk_key.size());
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
  const std::string_view pk(reinterpret_cast<const char*>(entry.pk_key.data()),
                            entry.pk_key.size());
  if (key.size() == 8) {
    NonUniqueBatch::make_room(batch.words_);
    batch.words_.push_back(NonUniqueBatch::Word{.slot = slot, .word = key_word(key), .pk = pk});
  } else {
    NonUniqueBatch::make_room(batch.keys_);
    batch.keys_.push_back(NonUniqueBatch::Key{.slot = slot, .key = key, .pk = pk});
  }
}

void IndexState::apply_batch(NonUniqueBatch& batch) {
  // The trees' own orders, so that each next entry goes to the leaf the last one went to or past
  // it.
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
    if (last_of_key)
      non_unique_word_keys_.insert_if_absent(SlotWord{e.slot, std::byteswap(e.word)}, Nothing{});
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

std::optional<std::span<const uint8_t>> IndexState::unique_get(uint32_t collection_id,
                                                               std::string_view index_name,
                                                               std::span<const uint8_t> key) const {
  auto slot = find_slot(collection_id, index_name);
  if (!slot) return std::nullopt;
  const std::string* pk = unique_.find(SlotKey{*slot, key});
  if (!pk) return std::nullopt;
  return as_bytes(*pk);
}

}  // namespace tarnwick
