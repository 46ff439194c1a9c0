#include "async/runtime.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "error/error.h"

namespace tarnwick::py {
namespace {

std::atomic<uint64_t> runtime_counter{1};

// ---------------------------------------------------------------------------------------------
// Whether runtime threads may still enter the interpreter

struct InterpreterGate {
  std::mutex mutex;
  std::condition_variable idle;
  bool open = true;
  size_t inside = 0;  // open PythonScopes
};

InterpreterGate& interpreter_gate() {
  static auto* gate = new InterpreterGate();  // never destroyed: runtime threads outlive exit
  return *gate;
}

// Runs at interpreter shutdown, before the interpreter stops: closes the gate, then waits, with
// the interpreter lock released, for the runtime threads that are inside to leave.
PyObject* close_interpreter_gate(PyObject*, PyObject*) noexcept {
  InterpreterGate& gate = interpreter_gate();
  Py_BEGIN_ALLOW_THREADS
  std::unique_lock<std::mutex> lock(gate.mutex);
  gate.open = false;
  gate.idle.wait(lock, [&] { return gate.inside == 0; });
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef close_gate_def = {"_close_runtime", &close_interpreter_gate, METH_NOARGS, nullptr};

// ---------------------------------------------------------------------------------------------
// Workers

thread_local TaskLocals* polled_locals = nullptr;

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
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return !queue_.empty(); });
      Wakeup w = queue_.front();
      queue_.pop_front();
      lock.unlock();
      polled_locals = w.locals;
      w.task.resume();
      polled_locals = nullptr;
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
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef hook = PyRef::steal(PyCFunction_NewEx(&close_gate_def, nullptr, nullptr));
  if (!hook) return false;
  PyRef registered = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!registered) return false;
  // Importing may have let another thread in first.
  if (the_runtime.load(std::memory_order_acquire) != nullptr) return true;
  the_runtime.store(new Runtime(), std::memory_order_release);
  return true;
}

PythonScope::PythonScope() {
  InterpreterGate& gate = interpreter_gate();
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    if (!gate.open) return;
    ++gate.inside;
  }
  entered_ = true;
  gil_ = PyGILState_Ensure();
}

PythonScope::~PythonScope() {
  if (!entered_) return;
  PyGILState_Release(gil_);
  InterpreterGate& gate = interpreter_gate();
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    --gate.inside;
  }
  gate.idle.notify_all();
}

void schedule(std::coroutine_handle<> task, TaskLocals* locals) {
  runtime().workers.push(Wakeup{.task = task, .locals = locals});
}

TaskLocals* current_task_locals() { return polled_locals; }

void submit_blocking(std::move_only_function<void()> work) { runtime().pool.submit(std::move(work)); }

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
  } catch (...) {
  }
  return failure;
}

}  // namespace tarnwick::py
