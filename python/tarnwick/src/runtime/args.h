// Argument parsing shared by every function and method of the module.
//
// A function is described once, by its text signature ("insert($self, collection_name, row)"),
// which serves both as what Python shows (`__text_signature__`, through the docstring) and as
// the parameter list that arguments are bound to; the two cannot drift apart. The signature is
// parsed at compile time, so a malformed one does not build.
//
// Signature syntax, a subset of Python's: `$self` first for methods; plain names are
// positional-or-keyword; `name=default` is optional; `/` ends the positional-only parameters;
// `*` starts the keyword-only ones; a final `**name` collects other keywords.
//
// Binding fails with TypeError in the interpreter's own wording ("insert() missing 1 required
// positional argument: 'row'" and so on, naming the function "Class.method()" or "function()").
// A conversion of a bound argument that raises TypeError is re-raised as "argument '{}': {}" with
// the original as its cause (`Args::check`); other errors pass unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/entry.h"
#include "runtime/py_ref.h"

namespace tarnwick::py {

enum class ParamKind : uint8_t { PositionalOnly, PositionalOrKeyword, KeywordOnly };

struct Param {
  std::string_view name;
  ParamKind kind = ParamKind::PositionalOrKeyword;
  bool required = true;
};

inline constexpr size_t kMaxParams = 20;

// The parsed form of a text signature.
struct Signature {
  std::string_view owner;  // class name, empty for a module function
  std::string_view name;
  std::array<Param, kMaxParams> params{};
  size_t count = 0;
  size_t positional = 0;           // positional-only plus positional-or-keyword parameters
  size_t required_positional = 0;  // of those, the required ones (they come first)
  bool has_self = false;
  bool var_keywords = false;
};

// What a function's table entry is built from: the class it belongs to (empty for a module
// function), its Python name and its docstring, which begins with the text signature followed
// by "\n--\n\n" (use TW_DOC).
struct FunctionSpec {
  std::string_view owner;
  const char* name;
  const char* doc;
};

#define TW_DOC(signature) signature "\n--\n\n"
#define TW_DOC_TEXT(signature, text) signature "\n--\n\n" text

namespace detail {
consteval bool is_name_char(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
consteval std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}
consteval bool is_name(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    if (!is_name_char(c)) return false;
  }
  return true;
}
}  // namespace detail

// Throwing inside a constant evaluation stops the build: that is how a bad signature is reported.
consteval Signature parse_signature(const FunctionSpec& spec) {
  Signature sig;
  sig.owner = spec.owner;
  std::string_view doc(spec.doc);
  size_t open = doc.find('(');
  size_t close = doc.find(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    throw "text signature needs parentheses";
  }
  sig.name = doc.substr(0, open);
  if (sig.name != std::string_view(spec.name)) throw "text signature names another function";
  if (doc.substr(close + 1, 5) != "\n--\n\n") throw "text signature must end in \\n--\\n\\n";
  std::string_view rest = doc.substr(open + 1, close - open - 1);
  bool keyword_only = false;
  bool seen_optional = false;
  bool first = true;
  while (!detail::trim(rest).empty()) {
    size_t comma = rest.find(',');
    std::string_view token = detail::trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (sig.var_keywords) throw "nothing may follow **kwargs";
    if (token == "$self") {
      if (!first) throw "$self must come first";
      sig.has_self = true;
    } else if (token == "/") {
      if (keyword_only) throw "/ after *";
      for (size_t i = 0; i < sig.count; ++i) sig.params[i].kind = ParamKind::PositionalOnly;
    } else if (token == "*") {
      if (keyword_only) throw "two *";
      keyword_only = true;
    } else if (token.starts_with("**")) {
      if (!detail::is_name(token.substr(2))) throw "bad **kwargs name";
      sig.var_keywords = true;
    } else {
      size_t eq = token.find('=');
      std::string_view name = detail::trim(token.substr(0, eq));
      if (!detail::is_name(name)) throw "bad parameter name";
      if (sig.count == kMaxParams) throw "too many parameters";
      Param p{.name = name,
              .kind = keyword_only ? ParamKind::KeywordOnly : ParamKind::PositionalOrKeyword,
              .required = eq == std::string_view::npos};
      if (!keyword_only) {
        if (p.required && seen_optional)
          throw "required positional parameter after an optional one";
        if (!p.required) seen_optional = true;
        ++sig.positional;
        if (p.required) ++sig.required_positional;
      }
      sig.params[sig.count++] = p;
    }
    first = false;
  }
  return sig;
}

// The bound arguments of one call: borrowed references, valid for the duration of the call.
class Args {
 public:
  explicit Args(const Signature& sig) : sig_(&sig) {}

  // The argument of parameter i, or null when an optional parameter was not given.
  [[nodiscard]] PyObject* operator[](size_t i) const { return values_[i]; }
  [[nodiscard]] bool given(size_t i) const { return values_[i] != nullptr; }
  // The dict of surplus keywords (in call order) of a `**kwargs` signature; never null after a
  // successful bind.
  [[nodiscard]] PyObject* var_keywords() const { return var_keywords_.get(); }

  // Call right after a conversion of argument i failed: a TypeError is re-raised as
  // "argument '{}': {}" with the original as cause; any other exception stays as it is.
  void wrap_conversion_error(size_t i) const;

  // Argument conversions: on failure the exception is set (already wrapped) and the result is
  // empty. An absent optional argument or None gives the default.
  [[nodiscard]] std::optional<std::string> str(size_t i) const;
  // A file path: a str as above, refused with ValueError "embedded null byte" (the interpreter's
  // own wording) when it holds a NUL, which the operating system would take for its end.
  [[nodiscard]] std::optional<std::string> path(size_t i) const;
  [[nodiscard]] std::optional<std::optional<std::string>> optional_str(size_t i) const;
  [[nodiscard]] std::optional<bool> boolean(size_t i, bool default_value) const;
  [[nodiscard]] std::optional<uint64_t> u64(size_t i, uint64_t default_value) const;

  // Binds the arguments of a METH_FASTCALL | METH_KEYWORDS call. False with TypeError set when
  // they do not fit the signature.
  [[nodiscard]] bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

 private:
  const Signature* sig_;
  std::array<PyObject*, kMaxParams> values_{};
  PyRef var_keywords_;
};

// The name of a function in argument errors: "Class.method()" or "function()".
[[nodiscard]] std::string function_label(const Signature& sig);

// A C++ implementation of a function: given the bound `self` (the module for module functions,
// null for static methods) and the arguments, returns a new reference or null with an exception.
using FunctionImpl = PyRef (*)(PyObject* self, const Args& args);

template <const FunctionSpec& Spec, FunctionImpl Impl>
PyObject* fastcall_thunk(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) noexcept {
  static constexpr Signature kSignature = parse_signature(Spec);
  return guarded([&]() -> PyRef {
    Args bound(kSignature);
    if (!bound.bind(args, nargs, kwnames)) return {};
    return Impl(self, bound);
  });
}

// The table entry of a module function or an instance method.
template <const FunctionSpec& Spec, FunctionImpl Impl>
PyMethodDef method_def() {
  return PyMethodDef{
      Spec.name,
      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_thunk<Spec, Impl>)),
      METH_FASTCALL | METH_KEYWORDS, Spec.doc};
}

// The table entry of a static method (self is null).
template <const FunctionSpec& Spec, FunctionImpl Impl>
PyMethodDef static_method_def() {
  static_assert(!parse_signature(Spec).has_self, "a static method has no $self");
  PyMethodDef def = method_def<Spec, Impl>();
  def.ml_flags |= METH_STATIC;
  return def;
}

}  // namespace tarnwick::py
