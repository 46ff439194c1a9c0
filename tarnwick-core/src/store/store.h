// The store: a flat, growable array of bytes addressed by unsigned 64-bit offsets.
//
// Every byte of a database passes through a store. The storage logic (file format records, commit
// path, tail scan, replay, checkpoints, open) is written once as templates over this concept and
// instantiated for the two stores: `Pager` (a file on disk with a page cache) and `VecStore` (a
// complete database image in memory). The choice is static: no virtual calls, no path mixes stores.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "error/error.h"
#include "platform/file_map.h"

namespace tarnwick {

template <class S>
concept Store = requires(S& s, const S& cs, uint64_t off, std::span<uint8_t> buf,
                         std::span<const uint8_t> bytes) {
  // Fills the whole buffer; a range past the end of the store fails (no partial reads).
  { s.read_at(off, buf) } -> std::same_as<Result<void>>;
  // Writes every byte at `off`; the store grows as needed.
  { s.write_at(off, bytes) } -> std::same_as<Result<void>>;
  { cs.len() } -> std::same_as<Result<uint64_t>>;
  // Makes every byte written so far durable (a no-op for memory).
  { s.sync() } -> std::same_as<Result<void>>;
  // Cuts the store to `new_length` bytes.
  { s.truncate(off) } -> std::same_as<Result<void>>;
};

// A store over a file that can hand out a read-only mapping of a range of it in place of reading
// the range (the file store; never the in-memory or the tests' stores). The mapping shows exactly
// the bytes `read_at` would give for the range at that moment. None when the store does not map
// this range, the range past its end included: the caller then reads it, and gets the read's
// answer.
template <class S>
concept MappableStore = Store<S> && requires(const S& cs, uint64_t off, size_t n) {
  { cs.map_at(off, n) } -> std::same_as<std::optional<FileMapping>>;
};

}  // namespace tarnwick
