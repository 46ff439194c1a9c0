// Work split over threads for the bulk builds of a load: independent tasks run side by side, a
// range of items cut into chunks, each chunk on one thread, and tasks handed over one by one as
// their input arrives, to a few workers (`TaskQueue`).
//
// Tasks share nothing but what their caller gives each of them; each writes only its own results,
// and the caller reads them after the wait, which orders every task's writes before its reads.
// A task must not throw: an allocation failure in a task on a worker thread ends the process
// (error/error.h says what it does elsewhere). Where the system refuses another thread, the work
// runs on the calling thread instead: slower, with the same results.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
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

// The tree (a `PersistentBTree`) of `n` entries in strictly ascending order, `fill(begin, end,
// chain)` appending entries [begin, end) to a leaf chain: the range is cut at whole leaves into
// chunks filled side by side.
// A fill returns false when it finds its entries not in that order, after which it need not have
// appended them all; none then.
template <class Tree, class Fill>
std::optional<Tree> build_tree_in_chunks(size_t n, Fill&& fill) {
  // Below this many entries a thread costs more than it saves.
  constexpr size_t kLeavesPerChunk = 4096;
  const size_t leaves = (n + Tree::kLeafSlots - 1) / Tree::kLeafSlots;
  const size_t chunks = std::clamp<size_t>(leaves / kLeavesPerChunk, 1, worker_threads());
  std::vector<typename Tree::LeafChain> made(chunks);
  std::vector<char> in_order(chunks, 0);
  for_each_chunk(leaves, chunks, [&](size_t chunk, size_t first_leaf, size_t end_leaf) {
    const size_t begin = first_leaf * Tree::kLeafSlots,
                 end = std::min(n, end_leaf * Tree::kLeafSlots);
    made[chunk].expect(end - begin);
    in_order[chunk] = fill(begin, end, made[chunk]);
  });
  if (std::find(in_order.begin(), in_order.end(), 0) != in_order.end()) return std::nullopt;
  typename Tree::Builder builder;
  for (auto& chain : made) builder.append_chain(std::move(chain));
  return std::move(builder).finish();
}

// Tasks run in the order pushed on up to `threads` worker threads, each started when a task finds
// every worker busy: the pushing thread goes on making the next task's input while earlier tasks
// run. The destructor waits for every task pushed. One thread pushes; a task sees only what its
// pusher gave it, and the pusher reads a task's results only after the queue is destroyed.
class TaskQueue {
 public:
  explicit TaskQueue(size_t threads) : most_(std::max<size_t>(threads, 1)) {}
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;
  ~TaskQueue() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
    workers_.clear();  // joins each worker once the queue is drained
  }

  void push(std::function<void()> task) {
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      start = idle_ == 0 && workers_.size() < most_;
    }
    if (!start) {
      ready_.notify_one();
      return;
    }
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // No thread to be had: with no worker at all, the task runs here; otherwise a worker takes
      // it.
      if (workers_.empty()) {
        std::unique_lock lock(mutex_);
        drain(lock);
      }
    }
  }

 private:
  // Runs queued tasks until none is left; called, and returns, with `lock` held.
  void drain(std::unique_lock<std::mutex>& lock) {
    while (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      drain(lock);
      if (closed_) return;
      ++idle_;
      ready_.wait(lock, [&] { return closed_ || !tasks_.empty(); });
      --idle_;
    }
  }

  const size_t most_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;  // guarded by mutex_
  size_t idle_ = 0;                          // workers waiting for a task; guarded by mutex_
  bool closed_ = false;                      // guarded by mutex_
  std::vector<std::jthread> workers_;        // touched by the pushing thread only
};

}  // namespace tarnwick
