#include "convert/value_path.h"

#include <iterator>
#include <optional>

#include <fmt/format.h>

namespace tarnwick::py {

bool ValuePath::named() const {
  const ValuePath* top = this;
  while (top->parent_ != nullptr) top = top->parent_;
  return top->kind_ != Kind::None;
}

std::string ValuePath::text() const {
  std::string out;
  append_to(out);
  return out;
}

void ValuePath::append_to(std::string& out) const {
  if (parent_ != nullptr) parent_->append_to(out);
  // A name below something is a member: "." before it, unless nothing was written above it.
  auto name = [&](std::string_view n) {
    if (!out.empty()) out += '.';
    out += n;
  };
  switch (kind_) {
    case Kind::None: break;
    case Kind::Segments:
      for (const std::string& segment : segments_) name(segment);
      break;
    case Kind::Name: name(name_); break;
    case Kind::NameObject: {
      std::optional<std::string_view> text = utf8_view(name_object_);
      if (!text) PyErr_Clear();  // a name that is no UTF-8 is shown as such, not raised over
      name(text ? *text : std::string_view("?"));
      break;
    }
    case Kind::Item: fmt::format_to(std::back_inserter(out), "[{}]", index_); break;
  }
}

void prefix_error(std::string_view prefix) {
  PyObject* type = PyErr_Occurred();
  if (type == nullptr) return;
  const bool exact =
      type == PyExc_TypeError || type == PyExc_ValueError || type == PyExc_OverflowError;
  if (!exact && !PyErr_ExceptionMatches(PyExc_TypeError) &&
      !PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_OverflowError))
    return;
  PyRef old = fetch_exception();
  PyRef replacement;
  if (exact) {
    PyRef text = PyRef::steal(PyObject_Str(old.get()));
    PyRef head = text ? new_message_str(prefix) : PyRef();
    PyRef message = head ? PyRef::steal(PyUnicode_Concat(head.get(), text.get())) : PyRef();
    replacement = message ? PyRef::steal(PyObject_CallFunctionObjArgs(type, message.get(), nullptr))
                          : PyRef();
    if (replacement) {
      if (PyRef traceback = PyRef::steal(PyException_GetTraceback(old.get())))
        PyException_SetCause(replacement.get(), old.release());
    }
  } else {
    std::string_view note = prefix;
    if (note.ends_with(": ")) note.remove_suffix(2);
    PyRef note_text = new_message_str(note);
    PyRef added =
        note_text ? PyRef::steal(PyObject_CallMethod(old.get(), "add_note", "O", note_text.get()))
                  : PyRef();
    if (added) replacement = std::move(old);
  }
  // What cannot be made (no memory, a text that fails) leaves the old error as it was.
  if (!replacement) {
    PyErr_Clear();
    replacement = std::move(old);
  }
  if (replacement) raise(replacement);
}

void name_refused_value(const ValuePath& at) {
  if (!PyErr_Occurred() || !at.named()) return;
  // The path's text may read str objects, which must not find an error set.
  PyRef error = fetch_exception();
  const std::string prefix = fmt::format("field {}: ", at.text());
  raise(error);
  prefix_error(prefix);
}

}  // namespace tarnwick::py
