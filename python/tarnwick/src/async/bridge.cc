#include "async/bridge.h"

#include <exception>

#include "runtime/entry.h"
#include "runtime/errors.h"
#include "util/ignore_result.h"

namespace tarnwick::py {
namespace {

constexpr const char* kBridgeModuleName = "_tarnwick_bridge";
constexpr const char* kInterpreterShuttingDown = "interpreter is shutting down";

// Process-wide, made once under the interpreter lock and never released.
PyObject* crash_type_cell = nullptr;
PyObject* get_running_loop_cell = nullptr;
PyObject* copy_context_cell = nullptr;

// An attribute of a standard module, kept for the rest of the process; null with the exception.
PyObject* cached_attribute(PyObject*& cell, const char* module, const char* name) {
  if (cell != nullptr) return cell;
  PyRef m = PyRef::steal(PyImport_ImportModule(module));
  if (!m) return nullptr;
  PyRef attr = PyRef::steal(PyObject_GetAttrString(m.get(), name));
  if (!attr) return nullptr;
  if (cell == nullptr) cell = attr.release();
  return cell;
}

PyRef call_no_args(PyObject* callable) { return PyRef::steal(PyObject_CallNoArgs(callable)); }
PyRef call_method0(PyObject* obj, const char* name) {
  PyRef method = PyRef::steal(PyObject_GetAttrString(obj, name));
  if (!method) return {};
  return call_no_args(method.get());
}

// `future.cancelled()`; a failure is printed and counts as not cancelled.
bool future_cancelled(PyObject* future) {
  PyRef result = call_method0(future, "cancelled");
  const int truth = result ? PyObject_IsTrue(result.get()) : -1;
  if (truth < 0) {
    PyErr_Print();
    return false;
  }
  return truth == 1;
}

// The completer, called by the event loop with (future, method, object).
PyObject* complete(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "completer takes 3 arguments");
    return nullptr;
  }
  PyRef cancelled = call_method0(args[0], "cancelled");
  if (!cancelled) return nullptr;
  const int truth = PyObject_IsTrue(cancelled.get());
  if (truth < 0) return nullptr;
  if (truth == 1) Py_RETURN_NONE;
  return PyObject_CallFunctionObjArgs(args[1], args[2], nullptr);
}

PyMethodDef completer_def = {"_complete",
                             reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&complete)),
                             METH_FASTCALL, nullptr};
PyObject* completer_cell = nullptr;

PyObject* completer() {
  if (completer_cell == nullptr)
    completer_cell = PyCFunction_NewEx(&completer_def, nullptr, nullptr);
  return completer_cell;
}

// What a delivery step leaves behind when the interpreter is gone: nothing of it may be released.
void abandon(std::unique_ptr<detail::BridgeCall> call,
             std::move_only_function<detail::Delivery()> convert) {
  ignore_result(call.release());
  ignore_result(new std::move_only_function<detail::Delivery()>(std::move(convert)));
}

void run_delivery(detail::BridgeCall& call, std::move_only_function<detail::Delivery()>& convert) {
  PyObject* future = call.future.get();
  if (future_cancelled(future)) return;
  detail::Delivery delivery = convert();
  PyRef method = PyRef::steal(
      PyObject_GetAttrString(future, delivery.exception ? "set_exception" : "set_result"));
  PyRef scheduled;
  if (method) {
    PyRef schedule_fn =
        PyRef::steal(PyObject_GetAttrString(call.locals.loop.get(), "call_soon_threadsafe"));
    PyObject* done = completer();
    PyRef args =
        schedule_fn && done != nullptr
            ? PyRef::steal(PyTuple_Pack(4, done, future, method.get(), delivery.object.get()))
            : PyRef();
    PyRef kwargs =
        args ? PyRef::steal(Py_BuildValue("{sO}", "context", call.locals.context.get())) : PyRef();
    if (kwargs)
      scheduled = PyRef::steal(PyObject_Call(schedule_fn.get(), args.get(), kwargs.get()));
  }
  // The loop is closed, or the hand-over failed otherwise: the outcome is reported here, and the
  // future stays pending.
  if (!scheduled) PyErr_Print();
}

// The delivery step as the pool holds it; destroyed unrun, it abandons what it holds.
class DeliveryJob {
 public:
  DeliveryJob(std::unique_ptr<detail::BridgeCall> call,
              std::move_only_function<detail::Delivery()> convert)
      : call_(std::move(call)), convert_(std::move(convert)) {}
  DeliveryJob(DeliveryJob&&) noexcept = default;
  DeliveryJob& operator=(DeliveryJob&&) = delete;
  ~DeliveryJob() {
    if (call_) abandon(std::move(call_), std::move(convert_));
  }

  void operator()() {
    PythonScope python;
    if (!python.entered()) {
      abandon(std::move(call_), std::move(convert_));
      return;
    }
    try {
      run_delivery(*call_, convert_);
    } catch (...) {
      raise_internal_failure(std::current_exception());
      PyErr_Print();
    }
    // Released under the interpreter lock: the outcome, the future, the loop and the context.
    convert_ = nullptr;
    call_.reset();
  }

 private:
  std::unique_ptr<detail::BridgeCall> call_;
  std::move_only_function<detail::Delivery()> convert_;
};

// ---------------------------------------------------------------------------------------------
// Waking a task from an asyncio done callback

struct Waker {
  std::coroutine_handle<> task;
  TaskLocals* locals;
  bool fired = false;
};

constexpr const char* kWakerCapsule = "tarnwick.waker";

void drop_waker(PyObject* capsule) noexcept {
  delete static_cast<Waker*>(PyCapsule_GetPointer(capsule, kWakerCapsule));
}

PyObject* wake(PyObject* capsule, PyObject*) noexcept {
  auto* waker = static_cast<Waker*>(PyCapsule_GetPointer(capsule, kWakerCapsule));
  if (waker == nullptr) return nullptr;
  if (!waker->fired) {
    waker->fired = true;
    schedule(waker->task, waker->locals);
  }
  Py_RETURN_NONE;
}

PyMethodDef wake_def = {"_wake", &wake, METH_O, nullptr};

// ---------------------------------------------------------------------------------------------
// The bridge's internal module

int bridge_module_exec(PyObject* module) {
  return guarded_status([&] {
    if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) {
      PyErr_SetString(
          PyExc_ImportError,
          "_tarnwick_bridge cannot be imported in a sub-interpreter: its types are shared by the "
          "whole process");
      return false;
    }
    PyObject* type = native_crash_type();
    return type != nullptr && PyObject_SetAttrString(module, "NativeTaskCrash", type) == 0;
  });
}

PyModuleDef_Slot bridge_module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&bridge_module_exec)},
    {0, nullptr},
};

PyModuleDef bridge_module_def = {
    PyModuleDef_HEAD_INIT,
    kBridgeModuleName,
    "Internal module of tarnwick's asyncio bridge.",
    0,
    nullptr,
    bridge_module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyObject* native_crash_type() {
  if (crash_type_cell == nullptr) {
    PyObject* type =
        PyErr_NewException("_tarnwick_bridge.NativeTaskCrash", PyExc_RuntimeError, nullptr);
    if (type == nullptr) return nullptr;
    if (crash_type_cell == nullptr) {
      crash_type_cell = type;
    } else {
      Py_DECREF(type);
    }
  }
  return crash_type_cell;
}

PyRef job_error_exception(JobError error) {
  if (auto* failure = std::get_if<HandleFailure>(&error))
    return handle_failure_exception(std::move(*failure));
  if (auto* exc = std::get_if<PyRef>(&error)) {
    if (*exc) return std::move(*exc);
    return PyRef::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", "native routine failed"));
  }
  PyObject* type = native_crash_type();
  PyRef exc = type != nullptr
                  ? PyRef::steal(PyObject_CallFunction(
                        type, "s#", std::get<NativeCrash>(error).message.data(),
                        static_cast<Py_ssize_t>(std::get<NativeCrash>(error).message.size())))
                  : PyRef();
  return exc ? exc : fetch_exception();
}

namespace detail {

std::unique_ptr<BridgeCall> new_bridge_call() {
  if (!ensure_runtime()) return nullptr;
  auto call = std::make_unique<BridgeCall>();
  call->task_id = next_runtime_id();
  if (TaskLocals* locals = current_task_locals()) {
    call->locals = TaskLocals{.loop = locals->loop, .context = locals->context};
  } else {
    PyObject* get_running_loop =
        cached_attribute(get_running_loop_cell, "asyncio", "get_running_loop");
    if (get_running_loop == nullptr) return nullptr;
    call->locals.loop = call_no_args(get_running_loop);
    if (!call->locals.loop) return nullptr;
    PyObject* copy_context = cached_attribute(copy_context_cell, "contextvars", "copy_context");
    if (copy_context == nullptr) return nullptr;
    call->locals.context = call_no_args(copy_context);
    if (!call->locals.context) return nullptr;
  }
  call->future = call_method0(call->locals.loop.get(), "create_future");
  if (!call->future) return nullptr;
  return call;
}

void deliver(std::unique_ptr<BridgeCall> call,
             std::move_only_function<Delivery()> convert) noexcept {
  try {
    DeliveryJob job(std::move(call), std::move(convert));
    // A task polled on by the pool thread of its job delivers right there.
    if (on_blocking_pool()) {
      job();
      return;
    }
    submit_blocking(std::move(job));
  } catch (...) {
    // Out of memory handing it over: the outcome is lost, and the future stays pending.
  }
}

NativeCrash current_native_crash(uint64_t task_id) {
  return NativeCrash{.message = current_crash(task_id).describe()};
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// AsyncioFutureAwaiter

AsyncioFutureAwaiter::~AsyncioFutureAwaiter() {
  if (!future_) return;
  PythonScope python;
  if (python.entered()) {
    future_.reset();
  } else {
    ignore_result(future_.release());  // the interpreter is gone: left unreleased
  }
}

bool AsyncioFutureAwaiter::await_suspend(std::coroutine_handle<> task) {
  TaskLocals* locals = current_task_locals();
  if (locals == nullptr) {
    failed_.emplace(
        HandleFailure(runtime_error("an asyncio future is awaited only inside a bridge task")));
    return false;
  }
  PythonScope python;
  if (!python.entered()) {
    failed_.emplace(HandleFailure(runtime_error(kInterpreterShuttingDown)));
    return false;
  }
  // Once the callback is scheduled the task may be resumed on another thread: nothing of this
  // awaiter is touched after that.
  PyRef future = future_;
  auto waker = std::make_unique<Waker>(Waker{.task = task, .locals = locals});
  PyRef capsule = PyRef::steal(PyCapsule_New(waker.get(), kWakerCapsule, &drop_waker));
  if (!capsule) {
    failed_.emplace(JobError(fetch_exception()));
    return false;
  }
  ignore_result(waker.release());  // the capsule owns it now
  PyRef callback = PyRef::steal(PyCFunction_NewEx(&wake_def, capsule.get(), nullptr));
  PyRef add =
      callback ? PyRef::steal(PyObject_GetAttrString(future.get(), "add_done_callback")) : PyRef();
  PyRef scheduled =
      add ? PyRef::steal(PyObject_CallMethod(locals->loop.get(), "call_soon_threadsafe", "OO",
                                             add.get(), callback.get()))
          : PyRef();
  if (!scheduled) {
    failed_.emplace(JobError(fetch_exception()));
    return false;
  }
  return true;
}

JobResult<PyRef> AsyncioFutureAwaiter::await_resume() {
  if (failed_) return std::unexpected(std::move(*failed_));
  PythonScope python;
  if (!python.entered())
    return std::unexpected(JobError(HandleFailure(runtime_error(kInterpreterShuttingDown))));
  PyRef result = call_method0(future_.get(), "result");
  if (!result) return std::unexpected(JobError(fetch_exception()));
  return result;
}

}  // namespace tarnwick::py

// The bridge's internal module: exported for the interpreter like the main module, and never
// made part of `tarnwick` (nor entered in sys.modules by it).
PyMODINIT_FUNC PyInit__tarnwick_bridge(void) {
  return PyModuleDef_Init(&tarnwick::py::bridge_module_def);
}
