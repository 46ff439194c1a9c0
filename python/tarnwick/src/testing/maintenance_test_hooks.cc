// Functions of the test-only module for maintenance beside reads (test_hooks.h). The classes they
// hand out are this module's own copies of `Database` and `AsyncDatabase`, over its own copy of
// the engine and the handle state (a test build): objects of `tarnwick` cannot be used here, since
// the rows of one copy of the engine mean nothing to the other (each has its own table of field
// names). Their methods are the very bodies of `tarnwick`'s, so what they do is what `tarnwick`
// does, and the test build lets a test hold their maintenance open.
//
//   _face_classes()
//       (Database, AsyncDatabase): this module's classes, whose static opens make databases to
//       use with the functions below.
//   _hold_next_maintenance(held_fd, release_fd)
//       the next maintenance access of any database of this module (a checkpoint, an export, a
//       compaction, a copy of the image: of a `Database` method or an `AsyncDatabase` job), once
//       its work is done up to where it would stop letting reads in, writes one byte to held_fd
//       and waits for one byte on release_fd, its locks held, on its own thread and without the
//       interpreter lock.
//   _handle_locks_contended()
//       acquisitions of a handle lock (writer mutex or reader-writer lock) of this module that
//       found it taken and had to wait.

#include <unistd.h>

#include "handle/handle_state.h"
#include "runtime/args.h"
#include "runtime/classes.h"
#include "testing/test_hooks.h"
#include "util/ignore_result.h"

namespace tarnwick::py {
namespace {

constexpr FunctionSpec kFaceClasses{"", "_face_classes", TW_DOC("_face_classes()")};
PyRef face_classes_impl(PyObject*, const Args&) {
  PyTypeObject* sync = class_object(ClassId::Database);
  PyTypeObject* async = class_object(ClassId::AsyncDatabase);
  if (sync == nullptr || async == nullptr) return {};
  return PyRef::steal(
      PyTuple_Pack(2, reinterpret_cast<PyObject*>(sync), reinterpret_cast<PyObject*>(async)));
}

constexpr FunctionSpec kHoldNextMaintenance{"", "_hold_next_maintenance",
                                            TW_DOC("_hold_next_maintenance(held_fd, release_fd)")};
PyRef hold_next_maintenance_impl(PyObject*, const Args& a) {
  auto held_fd = a.u64(0, 0);
  auto release_fd = a.u64(1, 0);
  if (!held_fd || !release_fd) return {};
  hold_next_maintenance_access(
      [held = static_cast<int>(*held_fd), release = static_cast<int>(*release_fd)] {
        // A failed write or read (a test that gave up) ends the hold: nothing to report it to.
        char byte = 'x';
        ignore_result(::write(held, &byte, 1));
        ignore_result(::read(release, &byte, 1));
      });
  return none();
}

constexpr FunctionSpec kContended{"", "_handle_locks_contended",
                                  TW_DOC("_handle_locks_contended()")};
PyRef contended_impl(PyObject*, const Args&) {
  return PyRef::steal(PyLong_FromUnsignedLongLong(contended_handle_acquisitions()));
}

PyMethodDef maintenance_test_functions[] = {
    method_def<kFaceClasses, face_classes_impl>(),
    method_def<kHoldNextMaintenance, hold_next_maintenance_impl>(),
    method_def<kContended, contended_impl>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* maintenance_test_function_table() { return maintenance_test_functions; }

}  // namespace tarnwick::py
