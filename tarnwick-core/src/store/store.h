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
#include <span>

#include "error/error.h"

namespace tarnwick {

class FileMapping;  // platform/platform_file.h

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

// A store whose reads may run on several threads at once, beside each other and beside the
// thread that owns it, as long as nothing writes to it meanwhile (the file store: positioned reads
// and a locked cache). A bulk read of a load spreads over threads only on such a store.
template <class S>
concept ConcurrentReadStore =
    Store<S> && S::kConcurrentReads && requires(const S& cs, uint64_t off, std::span<uint8_t> buf) {
      { cs.read_at(off, buf) } -> std::same_as<Result<void>>;
    };

// A store whose writes to ranges that do not overlap may run on several threads at once (the file
// store: positioned writes, and the drop of cached pages under the cache's lock), while nothing
// else uses it. A checkpoint writes its records and its index entries side by side only on such a
// store.
template <class S>
concept ConcurrentWriteStore = Store<S> && S::kConcurrentWrites;

// A store that can hand out a range of its bytes mapped rather than copied (the file store), for a
// bulk read of bytes it never cuts while they are held (platform/platform_file.h, `FileMapping`).
template <class S>
concept MappedReadStore = ConcurrentReadStore<S> && requires(const S& cs, uint64_t off, size_t n) {
  { cs.map_range(off, n) } -> std::same_as<Result<FileMapping>>;
};

}  // namespace tarnwick
