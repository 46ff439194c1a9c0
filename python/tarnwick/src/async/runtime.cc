#include "async/runtime.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "error/error.h"
#include "runtime/interpreter_gate.h"
#include "util/ignore_result.h"

namespace tarnwick::py {
namespace {

std::atomic<uint64_t> runtime_counter{1};

// Set on the runtime's own threads (workers and pool).
thread_local bool runtime_thread = false;

// The interpreter thread state a runtime thread keeps for its whole life, made when it first
// enters the interpreter: making and deleting one for every entry would cost more than most
// deliveries. Deleted when the thread retires, unless the interpreter is shutting down by then
// (it clears every thread state itself).
class KeptThreadState {
 public:
  KeptThreadState() = default;
  KeptThreadState(const KeptThreadState&) = delete;
  KeptThreadState& operator=(const KeptThreadState&) = delete;

  // With the calling thread inside the interpreter gate and not holding the interpreter lock.
  void ensure() {
    if (tstate_ != nullptr) return;
    ignore_result(PyGILState_Ensure());  // always UNLOCKED here: the destructor releases it as such
    tstate_ = PyEval_SaveThread();
  }

  ~KeptThreadState() {
    if (tstate_ == nullptr || !enter_interpreter_gate()) return;
    PyEval_RestoreThread(tstate_);
    PyGILState_Release(PyGILState_UNLOCKED);  // pairs with the first Ensure: deletes the state
    leave_interpreter_gate();
  }

 private:
  PyThreadState* tstate_ = nullptr;
};

thread_local KeptThreadState kept_thread_state;

// ---------------------------------------------------------------------------------------------
// Workers

thread_local TaskLocals* polled_locals = nullptr;
thread_local bool pool_thread = false;

void poll(std::coroutine_handle<> task, TaskLocals* locals) {
  TaskLocals* outer = std::exchange(polled_locals, locals);
  task.resume();
  polled_locals = outer;
}

struct Wakeup {
  std::coroutine_handle<> task;
  TaskLocals* locals;
};

class Workers {
 public:
  explicit Workers(size_t count) {
    for (size_t i = 0; i < count; ++i) std::thread([this] { run(); }).detach();
  }

  void push(Wakeup w) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(w);
    }
    ready_.notify_one();
  }

 private:
  void run() {
    runtime_thread = true;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return !queue_.empty(); });
      Wakeup w = queue_.front();
      queue_.pop_front();
      lock.unlock();
      poll(w.task, w.locals);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Wakeup> queue_;
};

// ---------------------------------------------------------------------------------------------
// The blocking pool

class BlockingPool {
 public:
  void submit(std::move_only_function<void()> work) {
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.push_back(std::move(work));
    if (idle_ >= queue_.size()) {
      lock.unlock();
      ready_.notify_one();
      return;
    }
    if (threads_ >= kBlockingPoolLimit) return;  // queued for the next free thread
    ++threads_;
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
      --threads_;
      if (threads_ != 0) return;  // a running thread takes the job later
      // Nobody could ever run it: the job is dropped (and reports so).
      std::move_only_function<void()> dropped = std::move(queue_.back());
      queue_.pop_back();
      lock.unlock();
    }
  }

 private:
  void run() {
    runtime_thread = true;
    pool_thread = true;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!queue_.empty()) {
        std::move_only_function<void()> work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        work();
        work = nullptr;  // what the job held goes before the thread takes the lock again
        lock.lock();
        continue;
      }
      ++idle_;
      const bool woken = ready_.wait_for(lock, kBlockingIdleTime, [&] { return !queue_.empty(); });
      --idle_;
      if (!woken) {
        --threads_;
        return;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

struct Runtime {
  Workers workers{std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4)};
  BlockingPool pool;
};

// Created under the interpreter lock by `ensure_runtime`, never destroyed.
std::atomic<Runtime*> the_runtime{nullptr};

Runtime& runtime() { return *the_runtime.load(std::memory_order_acquire); }

}  // namespace

uint64_t next_runtime_id() { return runtime_counter.fetch_add(1, std::memory_order_relaxed); }

bool ensure_runtime() {
  if (the_runtime.load(std::memory_order_acquire) != nullptr) return true;
  the_runtime.store(new Runtime(), std::memory_order_release);
  return true;
}

PythonScope::PythonScope() {
  if (!enter_interpreter_gate()) return;
  entered_ = true;
  if (runtime_thread) kept_thread_state.ensure();
  gil_ = PyGILState_Ensure();
}

PythonScope::~PythonScope() {
  if (!entered_) return;
  PyGILState_Release(gil_);
  leave_interpreter_gate();
}

void schedule(std::coroutine_handle<> task, TaskLocals* locals) {
  runtime().workers.push(Wakeup{.task = task, .locals = locals});
}

void resume_here(std::coroutine_handle<> task, TaskLocals* locals) { poll(task, locals); }

bool on_blocking_pool() { return pool_thread; }

TaskLocals* current_task_locals() { return polled_locals; }

void submit_blocking(std::move_only_function<void()> work) {
  runtime().pool.submit(std::move(work));
}

std::string JoinFailure::describe() const {
  switch (kind) {
    case Kind::Crashed:
      if (message) return fmt::format("task {} panicked with message {}", id, quote_name(*message));
      return fmt::format("task {} panicked", id);
    case Kind::Dropped: return fmt::format("task {} was cancelled", id);
  }
  return fmt::format("task {} panicked", id);  // unreachable
}

JoinFailure current_crash(uint64_t id) {
  JoinFailure failure{.id = id, .kind = JoinFailure::Kind::Crashed, .message = std::nullopt};
  try {
    throw;
  } catch (const std::exception& e) {
    failure.message = e.what();
  } catch (...) {}
  return failure;
}

}  // namespace tarnwick::py
