/*
 * Binds the raw arguments of a fastcall to the parameter slots of a parsed signature, then
 * converts single slots to C++ values. The bind step fills one slot per parameter and leaves null
 * where an optional argument was not given, so it must succeed before the conversion methods read
 * a slot by index. Failure travels as false or an empty optional with a Python exception already
 * set, and callers only have to return.
 */
#include "runtime/args.h"

#include <vector>

#include <fmt/format.h>

namespace tarnwick::py {
namespace {

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'
std::string name_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else {
        // With three names, i = 1 gives a plain comma and i = 2 gives ", and ", because only then
        // does i + 1 equal the size.
        out += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

// The constant false lets a caller set the exception and leave in a single return statement.
bool fail(const std::string& message) {
  raise_error(PyExc_TypeError, message);
  return false;
}

bool missing(const Signature& sig, const std::vector<std::string_view>& names,
             std::string_view kind) {
  return fail(fmt::format("{} missing {} required {} {}: {}", function_label(sig), names.size(),
                          kind, names.size() == 1 ? "argument" : "arguments", name_list(names)));
}

// The parameter a keyword names among those that accept keywords.
std::optional<size_t> keyword_index(const Signature& sig, std::string_view keyword) {
  for (size_t i = 0; i < sig.count; ++i) {
    if (sig.params[i].kind != ParamKind::PositionalOnly && sig.params[i].name == keyword) return i;
  }
  return std::nullopt;
}

// Consulted only after keyword_index has found nothing, to choose between two error messages.
bool is_positional_only(const Signature& sig, std::string_view keyword) {
  for (size_t i = 0; i < sig.count; ++i) {
    if (sig.params[i].kind == ParamKind::PositionalOnly && sig.params[i].name == keyword)
      return true;
  }
  return false;
}

}  // namespace

std::string function_label(const Signature& sig) {
  return sig.owner.empty() ? fmt::format("{}()", sig.name)
                           : fmt::format("{}.{}()", sig.owner, sig.name);
}

// The order of the checks is the interpreter's: keywords first (unexpected, duplicate,
// positional-only), then the count of positional arguments, then what is missing.
bool Args::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Signature& sig = *sig_;
  const size_t given_positional = static_cast<size_t>(nargs);
  // Surplus positional arguments are not stored, which keeps the index inside the positional
  // slots. With two positional parameters and three arguments, slots 0 and 1 are filled and the
  // third matters only to the count check further down.
  for (size_t i = 0; i < given_positional && i < sig.positional; ++i) values_[i] = args[i];

  if (sig.var_keywords) {
    // Created even when the call has no keywords, so that a successful bind leaves a dict here.
    var_keywords_ = PyRef::steal(PyDict_New());
    if (!var_keywords_) return false;
  }
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
  if (nkw < 0) return false;
  std::vector<std::string_view> positional_only_keywords;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GetItem(kwnames, k);
    if (key == nullptr) return false;
    std::optional<std::string_view> text = utf8_view(key);
    if (!text) return false;
    std::string_view keyword = *text;
    // The fastcall layout puts keyword values straight after the positional ones, in the order of
    // kwnames.
    PyObject* value = args[nargs + k];
    if (std::optional<size_t> index = keyword_index(sig, keyword)) {
      // A filled slot means that the parameter was already given, by position or by an earlier
      // keyword: for (a, b), the call f(1, a=2) stops here.
      if (values_[*index] != nullptr) {
        return fail(
            fmt::format("{} got multiple values for argument '{}'", function_label(sig), keyword));
      }
      values_[*index] = value;
      continue;
    }
    // This has to come before the positional-only test: with **kwargs, a keyword spelled like a
    // positional-only parameter is legal and goes into the dict.
    if (sig.var_keywords) {
      if (PyDict_SetItem(var_keywords_.get(), key, value) < 0) return false;
      continue;
    }
    if (is_positional_only(sig, keyword)) {
      // Collected instead of failing at once, so that one message can list them all; an unexpected
      // keyword later in the loop still wins.
      positional_only_keywords.push_back(keyword);
      continue;
    }
    return fail(
        fmt::format("{} got an unexpected keyword argument '{}'", function_label(sig), keyword));
  }
  if (!positional_only_keywords.empty()) {
    return fail(fmt::format("{} got some positional-only arguments passed as keyword arguments: {}",
                            function_label(sig), name_list(positional_only_keywords)));
  }

  if (given_positional > sig.positional) {
    const char* verb = given_positional == 1 ? "was" : "were";
    // Without optional positional parameters the message gives one number, otherwise a range. One
    // required out of two, with three given, reads "takes from 1 to 2 positional arguments but 3
    // were given".
    if (sig.required_positional == sig.positional) {
      return fail(fmt::format("{} takes {} positional arguments but {} {} given",
                              function_label(sig), sig.positional, given_positional, verb));
    }
    return fail(fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                            function_label(sig), sig.required_positional, sig.positional,
                            given_positional, verb));
  }

  std::vector<std::string_view> absent;
  // Positional parameters occupy the first sig.positional entries and keyword-only ones follow, so
  // the two loops split the array by kind. The list is still empty when the second loop starts,
  // since the first report would have returned.
  for (size_t i = 0; i < sig.positional; ++i) {
    if (sig.params[i].required && values_[i] == nullptr) absent.push_back(sig.params[i].name);
  }
  if (!absent.empty()) return missing(sig, absent, "positional");
  for (size_t i = sig.positional; i < sig.count; ++i) {
    if (sig.params[i].required && values_[i] == nullptr) absent.push_back(sig.params[i].name);
  }
  if (!absent.empty()) return missing(sig, absent, "keyword");
  return true;
}

void Args::wrap_conversion_error(size_t i) const {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyRef cause = fetch_exception();
  PyRef text = PyRef::steal(PyObject_Str(cause.get()));
  // If building the new message fails, the exception from that failing call is the one left set.
  if (!text) return;
  PyRef message = PyRef::steal(PyUnicode_FromFormat(
      "argument '%.200s': %U", std::string(sig_->params[i].name).c_str(), text.get()));
  if (!message) return;
  PyRef wrapped =
      PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
  if (!wrapped) return;
  // PyException_SetCause steals the reference, hence the release.
  PyException_SetCause(wrapped.get(), cause.release());
  raise(wrapped);
}

std::optional<std::string> Args::str(size_t i) const {
  PyObject* value = values_[i];
  if (value == nullptr || !PyUnicode_Check(value)) {
    // A null slot is reported as None, so that there is an object to describe.
    type_mismatch(value == nullptr ? Py_None : value, "str");
    wrap_conversion_error(i);
    return std::nullopt;
  }
  std::optional<std::string_view> text = utf8_view(value);
  if (!text) {
    wrap_conversion_error(i);
    return std::nullopt;
  }
  return std::string(*text);
}

std::optional<std::string> Args::path(size_t i) const {
  std::optional<std::string> s = str(i);
  // This ValueError is raised after the conversion succeeded and does not get the argument prefix.
  if (s && s->find('\0') != std::string::npos) {
    raise_value_error("embedded null byte");
    return std::nullopt;
  }
  return s;
}

std::optional<std::optional<std::string>> Args::optional_str(size_t i) const {
  // Two levels of optional keep the outcomes apart: an empty outer one means failure with an
  // exception set, an empty inner one means absent or None.
  if (values_[i] == nullptr || values_[i] == Py_None) return std::optional<std::string>();
  std::optional<std::string> s = str(i);
  if (!s) return std::nullopt;
  return std::optional<std::string>(std::move(*s));
}

std::optional<bool> Args::boolean(size_t i, bool default_value) const {
  PyObject* value = values_[i];
  // Only a null slot yields the default; None goes on to the type check.
  if (value == nullptr) return default_value;
  if (!PyBool_Check(value)) {
    type_mismatch(value, "bool");
    wrap_conversion_error(i);
    return std::nullopt;
  }
  return value == Py_True;
}

std::optional<uint64_t> Args::u64(size_t i, uint64_t default_value) const {
  PyObject* value = values_[i];
  if (value == nullptr) return default_value;
  if (!PyLong_Check(value)) {
    type_mismatch(value, "int");
    wrap_conversion_error(i);
    return std::nullopt;
  }
  // An out-of-range value is the interpreter's OverflowError, unchanged.
  unsigned long long n = PyLong_AsUnsignedLongLong(value);
  // The error marker equals the valid value 18446744073709551615, so only a pending exception
  // tells them apart.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<uint64_t>(n);
}

}  // namespace tarnwick::py
