// The async runtime: native tasks (C++ coroutines) polled by a few worker threads, and a pool of
// threads for blocking jobs. Both are made by the first asynchronous call of the process
// (`ensure_runtime`) and never shut down; their threads are never joined.
//
// Worker threads only poll tasks: they never block and never run engine work. A task that waits
// for an outside event suspends, and whatever ends the wait puts it back in the workers' queue
// (`schedule`); a task that waits for a job is polled on by the pool thread that ran the job, once
// the job is done. One task is polled by one thread at a time.
//
// The blocking pool starts a thread whenever a job finds none idle, up to `kBlockingPoolLimit`;
// beyond that jobs queue. A thread idle for `kBlockingIdleTime` retires.
//
// Every task and job takes its number from one process-wide counter starting at 1
// (`next_runtime_id`); the numbers appear in the descriptions of failed jobs.
//
// The interpreter. Runtime threads do not hold the interpreter lock; code on them that needs
// Python enters it through `PythonScope`, which passes the interpreter gate
// (runtime/interpreter_gate.h) and so refuses once the interpreter has begun to shut down. After
// that, runtime threads touch nothing of Python: what they still hold of it is left unreleased.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runtime/py_ref.h"

namespace tarnwick::py {

inline constexpr size_t kBlockingPoolLimit = 64;
inline constexpr std::chrono::seconds kBlockingIdleTime{10};

// The name of the runtime's operation that hands a job to the blocking pool, as failure messages
// show it.
inline constexpr std::string_view kBlockingHandOff = "hand_to_blocking_pool";

// 1, 2, 3 ... for every task and job of the process.
[[nodiscard]] uint64_t next_runtime_id();

// Creates the runtime on the first call (its threads); needs the interpreter lock.
// False with an exception set when that fails.
[[nodiscard]] bool ensure_runtime();

// ---------------------------------------------------------------------------------------------
// The interpreter from runtime threads

// Holds the interpreter lock for its lifetime, unless the interpreter is shutting down: then
// `entered()` is false and nothing of Python may be touched. Not for threads that already hold
// the interpreter lock by other means; a scope inside another scope of the same thread is a
// nested hold, which its end gives back to the outer one.
class PythonScope {
 public:
  PythonScope();
  ~PythonScope();
  PythonScope(const PythonScope&) = delete;
  PythonScope& operator=(const PythonScope&) = delete;
  [[nodiscard]] bool entered() const { return entered_; }

 private:
  bool entered_ = false;
  PyGILState_STATE gil_{};
};

// ---------------------------------------------------------------------------------------------
// Tasks

// What a task of the asyncio bridge carries for its whole life: the event loop it delivers to
// and the caller's contextvars context. Owned by the task; read only under the interpreter lock.
struct TaskLocals {
  PyRef loop;
  PyRef context;
};

// Puts a suspended task back in the workers' queue; `locals` are what the task carries (null for
// none). Callable from any thread, with or without the interpreter lock.
void schedule(std::coroutine_handle<> task, TaskLocals* locals);
// Polls a suspended task on the calling thread, which must hold no lock and not the interpreter
// lock: a blocking-pool thread whose job the task waited for goes on with the task itself, which
// saves two hand-overs between threads. A task whose next steps neither block nor touch Python
// (a first poll `FirstPoll::Here`, bridge.h) may be polled under the interpreter lock.
void resume_here(std::coroutine_handle<> task, TaskLocals* locals);
// Whether the calling thread is one of the blocking pool's.
[[nodiscard]] bool on_blocking_pool();
// The locals of the task being polled on the calling thread; null off worker threads.
[[nodiscard]] TaskLocals* current_task_locals();

// A lazily started coroutine that yields a T to the coroutine awaiting it. An exception escaping
// its body is rethrown to the awaiter.
template <class T>
class Task {
 public:
  struct promise_type {
    std::optional<T> value;
    std::exception_ptr failure;
    std::coroutine_handle<> continuation;

    Task get_return_object() {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      struct Resume {
        bool await_ready() noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> self) noexcept {
          std::coroutine_handle<> next = self.promise().continuation;
          return next ? next : std::noop_coroutine();
        }
        void await_resume() noexcept {}
      };
      return Resume{};
    }
    template <class U>
    void return_value(U&& v) {
      value.emplace(std::forward<U>(v));
    }
    void unhandled_exception() { failure = std::current_exception(); }
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&&) = delete;
  Task(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    handle_.promise().continuation = awaiting;
    return handle_;
  }
  T await_resume() {
    if (handle_.promise().failure) std::rethrow_exception(handle_.promise().failure);
    return std::move(*handle_.promise().value);
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : handle_(h) {}
  std::coroutine_handle<promise_type> handle_;
};

// A coroutine that nobody awaits: it starts when it is scheduled and frees itself at its end. Its
// body must not let an exception escape.
struct DetachedTask {
  struct promise_type {
    DetachedTask get_return_object() {
      return DetachedTask{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
};

// ---------------------------------------------------------------------------------------------
// The blocking pool

// Runs `work` once on a pool thread. Should the pool be unable to run it (no thread could be
// started), `work` is destroyed unrun.
void submit_blocking(std::move_only_function<void()> work);

// How a job ended without a result: a failure escaped it (with the failure's text when it had
// one), or the pool dropped it before it started.
struct JoinFailure {
  enum class Kind : uint8_t { Crashed, Dropped };
  uint64_t id = 0;
  Kind kind = Kind::Crashed;
  std::optional<std::string> message;

  // "task {} panicked with message {}" (the text quoted), "task {} panicked" or
  // "task {} was cancelled".
  [[nodiscard]] std::string describe() const;
};

// The failure of the exception being handled (call inside a catch block).
[[nodiscard]] JoinFailure current_crash(uint64_t id);

template <class T>
using Joined = std::expected<T, JoinFailure>;

namespace detail {

template <class T>
struct JoinState {
  std::mutex mutex;
  std::optional<Joined<T>> outcome;
  std::coroutine_handle<> waiter;
  TaskLocals* locals = nullptr;

  void complete(Joined<T> result) {
    std::coroutine_handle<> wake;
    TaskLocals* wake_locals = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex);
      outcome.emplace(std::move(result));
      wake = std::exchange(waiter, {});
      wake_locals = locals;
    }
    // The job ends on a pool thread, which polls the waiting task on.
    if (wake) resume_here(wake, wake_locals);
  }
};

// The job as the pool holds it: run once, or report itself dropped when destroyed unrun.
template <class T, class F>
class PoolJob {
 public:
  PoolJob(uint64_t id, F work, std::shared_ptr<JoinState<T>> state)
      : id_(id), work_(std::move(work)), state_(std::move(state)) {}
  PoolJob(PoolJob&&) noexcept = default;
  PoolJob& operator=(PoolJob&&) = delete;
  ~PoolJob() {
    if (state_)
      state_->complete(std::unexpected(JoinFailure{.id = id_, .kind = JoinFailure::Kind::Dropped}));
  }

  void operator()() {
    std::shared_ptr<JoinState<T>> state = std::move(state_);
    std::optional<Joined<T>> result;
    try {
      result.emplace(std::move(*work_)());
    } catch (...) {
      result.emplace(std::unexpected(current_crash(id_)));
    }
    work_.reset();  // the job's record goes before its end is reported
    state->complete(std::move(*result));
  }

 private:
  uint64_t id_;
  std::optional<F> work_;
  std::shared_ptr<JoinState<T>> state_;
};

}  // namespace detail

// The end of a job, awaited by a task: yields the job's value, or how it failed to give one.
template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> task) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->outcome) return false;
    state_->waiter = task;
    state_->locals = current_task_locals();
    return true;
  }
  Joined<T> await_resume() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return std::move(*state_->outcome);
  }

 private:
  std::shared_ptr<detail::JoinState<T>> state_;
};

// Hands `work` (a callable returning T) to the blocking pool under a new runtime number; the
// job starts as soon as a pool thread is free, whether or not the handle is awaited.
template <class F>
auto hand_to_blocking_pool(F work) -> JoinHandle<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  auto state = std::make_shared<detail::JoinState<T>>();
  submit_blocking(detail::PoolJob<T, F>(next_runtime_id(), std::move(work), state));
  return JoinHandle<T>(std::move(state));
}

}  // namespace tarnwick::py
