// The benchmarks' view of the heap: a replacement of the global operator new and delete (in
// counting_heap.cc, linked into the benchmark binary only) that counts every allocation of the
// process and the bytes live at any moment (each block at its usable size plus the allocator's
// 8-byte header). The counts include the benchmark library's own allocations, none of which fall
// inside a timed loop.
#pragma once

#include <cstdint>

namespace tarnwick::bench_heap {

[[nodiscard]] uint64_t allocations();
[[nodiscard]] int64_t live_bytes();

}  // namespace tarnwick::bench_heap
