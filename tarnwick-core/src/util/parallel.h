// Work split over threads for the bulk builds of a load: independent tasks run side by side, and a
// range of items cut into chunks, each chunk on one thread.
//
// Tasks share nothing but what their caller gives each of them; each writes only its own results,
// and the caller reads them after the wait, which orders every task's writes before its reads.
// A task must not throw (allocation failure ends the process, as everywhere in the engine). Where
// the system refuses another thread, the work runs on the calling thread instead: slower, with the
// same results.
#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace tarnwick {

namespace parallel_detail {

// Starts `work` on a new thread kept in `threads`, or runs it here when no thread can be had.
template <class Work>
void start_or_run(std::vector<std::jthread>& threads, Work&& work) {
  try {
    threads.emplace_back(work);
  } catch (const std::system_error&) {
    work();
  }
}

}  // namespace parallel_detail

// Threads a split may use: the machine's hardware threads, at most 8.
[[nodiscard]] inline size_t worker_threads() {
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
}

// Runs every task, the last on the calling thread and each other on a thread of its own, and
// returns when all have ended.
template <class... Tasks>
void run_concurrently(Tasks&&... tasks) {
  std::vector<std::jthread> threads;
  threads.reserve(sizeof...(Tasks));
  size_t left = sizeof...(Tasks);
  const auto start = [&](auto& task) {
    if (--left == 0) {
      task();
    } else {
      parallel_detail::start_or_run(threads, [&task] { task(); });
    }
  };
  (start(tasks), ...);
}

// Calls chunk(i, begin, end) for each of `chunks` consecutive slices [begin, end) of [0, n), each
// on a thread of its own (the last on the calling thread), and returns when all have ended.
// `chunks` is at least 1; slices are as even as the count allows, and may be empty.
template <class Chunk>
void for_each_chunk(size_t n, size_t chunks, Chunk&& chunk) {
  std::vector<std::jthread> threads;
  threads.reserve(chunks);
  for (size_t i = 0; i < chunks; ++i) {
    const size_t begin = n * i / chunks, end = n * (i + 1) / chunks;
    if (i + 1 == chunks) {
      chunk(i, begin, end);
    } else {
      parallel_detail::start_or_run(threads, [&chunk, i, begin, end] { chunk(i, begin, end); });
    }
  }
}

}  // namespace tarnwick
