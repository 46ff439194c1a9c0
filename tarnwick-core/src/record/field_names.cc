#include "record/field_names.h"

#include <array>
#include <atomic>
#include <bit>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace tarnwick {

namespace {

// Names live in chunks that never move: chunk k holds kFirstChunk << k names, so 32 chunks hold
// more ids than a u32 counts. The map's keys view the chunks' strings.
constexpr uint32_t kFirstChunkBits = 6;
constexpr size_t kChunks = 32 - kFirstChunkBits + 1;

struct Table {
  std::shared_mutex lock;
  std::unordered_map<std::string_view, uint32_t> ids;  // under `lock`
  uint32_t count = 0;                                  // under `lock`
  std::array<std::atomic<std::string*>, kChunks> chunks{};
};

Table& table() {
  static Table* t = new Table();  // never destroyed: ids stay valid through static destruction
  return *t;
}

// The chunk and slot of an id: ids [0, 64) in chunk 0, [64, 192) in chunk 1, and so on.
std::pair<size_t, size_t> locate(uint32_t id) {
  const uint64_t shifted = (uint64_t{id} >> kFirstChunkBits) + 1;
  const auto chunk = static_cast<size_t>(std::bit_width(shifted) - 1);
  const uint64_t first = ((uint64_t{1} << chunk) - 1) << kFirstChunkBits;
  return {chunk, static_cast<size_t>(id - first)};
}

uint32_t intern_shared(std::string_view name);

}  // namespace

uint32_t FieldNames::intern(std::string_view name) {
  // Each thread remembers the ids it was given, so that a writer encoding row after row of the
  // same names takes the shared lock only for names new to it. Both maps view the table's strings.
  thread_local std::unordered_map<std::string_view, uint32_t> known;
  if (auto it = known.find(name); it != known.end()) return it->second;
  const uint32_t id = intern_shared(name);
  known.emplace(FieldNames::name(id), id);
  return id;
}

namespace {

uint32_t intern_shared(std::string_view name) {
  Table& t = table();
  {
    std::shared_lock read(t.lock);
    if (auto it = t.ids.find(name); it != t.ids.end()) return it->second;
  }
  std::unique_lock write(t.lock);
  if (auto it = t.ids.find(name); it != t.ids.end()) return it->second;
  const uint32_t id = t.count;
  const auto [chunk, slot] = locate(id);
  std::string* names = t.chunks[chunk].load(std::memory_order_relaxed);
  if (names == nullptr) {
    names = new std::string[size_t{1} << (chunk + kFirstChunkBits)];
    t.chunks[chunk].store(names, std::memory_order_release);
  }
  names[slot] = std::string(name);
  t.ids.emplace(std::string_view(names[slot]), id);
  ++t.count;
  return id;
}

}  // namespace

std::optional<uint32_t> FieldNames::find(std::string_view name) {
  Table& t = table();
  std::shared_lock read(t.lock);
  if (auto it = t.ids.find(name); it != t.ids.end()) return it->second;
  return std::nullopt;
}

std::string_view FieldNames::name(uint32_t id) {
  const auto [chunk, slot] = locate(id);
  return table().chunks[chunk].load(std::memory_order_acquire)[slot];
}

}  // namespace tarnwick
