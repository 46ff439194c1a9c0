// Where a value sits in a row, so that a conversion that fails can say which value it refused.
//
// A path is written as the field's path with its members joined by "." and list positions, counted
// from 0, in brackets: "name", "address.city", "tags[2]", "items[0].name", "grid[1][0]". Failures
// of a value's conversion carry it in front of their text, "field tags[2]: 'int' object is not an
// instance of 'str'"; an error about an object's members (one missing, one None where a value is
// required, a key that names none) is put at the object's path, since the text names the member.
//
// A path is a chain of nodes on the C stack, one per level that the conversion walks down, each
// pointing at the one above: extending it costs nothing but a few words, and its text is only
// made when a conversion fails. The names it points at must outlive it.
//
// Needs the interpreter lock where it touches exceptions or str objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/py_ref.h"

namespace tarnwick::py {

class ValuePath {
 public:
  // No path: errors under it are left as they are (entry points that convert a bare value).
  ValuePath() = default;
  // The field whose path these segments are (a top-level field, or one a query names).
  explicit ValuePath(std::span<const std::string> segments)
      : kind_(Kind::Segments), segments_(segments) {}
  // The top-level field of this name (a str object for `ValuePath(PyObject*)`).
  explicit ValuePath(std::string_view name) : kind_(Kind::Name), name_(name) {}
  explicit ValuePath(PyObject* name) : kind_(Kind::NameObject), name_object_(name) {}

  [[nodiscard]] ValuePath member(std::string_view name) const {
    ValuePath p(name);
    p.parent_ = this;
    return p;
  }
  [[nodiscard]] ValuePath member(PyObject* name) const {
    ValuePath p(name);
    p.parent_ = this;
    return p;
  }
  [[nodiscard]] ValuePath item(size_t index) const {
    ValuePath p;
    p.kind_ = Kind::Item;
    p.index_ = index;
    p.parent_ = this;
    return p;
  }

  // Whether the path names a value (its top is a field), so that errors under it are named.
  [[nodiscard]] bool named() const;
  // The path's text, as written above; empty for no path.
  [[nodiscard]] std::string text() const;

 private:
  enum class Kind : uint8_t { None, Segments, Name, NameObject, Item };
  void append_to(std::string& out) const;

  Kind kind_ = Kind::None;
  const ValuePath* parent_ = nullptr;
  std::span<const std::string> segments_;
  std::string_view name_;
  PyObject* name_object_ = nullptr;  // a str, borrowed
  size_t index_ = 0;
};

// Puts `prefix` in front of the text of the exception that is set, when it is a TypeError,
// ValueError or OverflowError (the types of the conversions' refusals): it is replaced by an
// exception of the same type whose one argument is `prefix` followed by the old text, and which
// carries the old one as its cause when that came through Python code (it has a traceback: an
// error of `uuid.UUID` or of a value's own `__index__`). An exception of a subclass of these,
// which cannot be made again from a text (UnicodeEncodeError), keeps its text and gets `prefix`,
// without its closing ": ", as a note; any other exception is left alone.
void prefix_error(std::string_view prefix);

// `prefix_error` with "field {path}: ", when the path names a value; nothing otherwise.
void name_refused_value(const ValuePath& at);

}  // namespace tarnwick::py
