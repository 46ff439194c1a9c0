/*
 * Builds queries from Python arguments, runs them under read access and turns the rows found into
 * Python dicts. Each builder step returns a new QueryState and leaves the one it was given as it
 * was, so several queries can grow from one. Conditions added one after another are kept as a
 * chain of shared nodes; query_request turns that chain into a single Filter for the engine, and
 * query_or_where does so to join two queries. The request then goes to locked_explain or
 * locked_query_rows, and rows_to_py_list converts the rows with the interpreter lock held. A
 * builder step that returns none has left a Python exception set for its caller to pass on.
 */
#include "ops/query.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "runtime/args.h"
#include "runtime/classes.h"
#include "db/row_merge.h"
#include "convert/values_from_py.h"
#include "convert/values_to_py.h"
#include "record/field_names.h"

namespace tarnwick::py {
namespace {

// False for an empty list, so callers test for a path without segments separately.
bool has_empty_segment(const std::vector<std::string>& segments) {
  return std::ranges::any_of(segments, [](const std::string& s) { return s.empty(); });
}

// A `path` attribute holding a usable path (a FieldRef's); anything else about it is ignored.
std::optional<FieldPath> path_attribute(PyObject* obj) {
  // Reading the attribute can run Python code and fail with an exception of any kind. It is
  // cleared here because the caller goes on to try the object as a str or a sequence.
  PyRef attr = PyRef::steal(PyObject_GetAttrString(obj, "path"));
  if (!attr) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::vector<std::string> segments;
  SequenceShape shape = read_str_sequence(attr.get(), segments);
  if (shape == SequenceShape::Failed) PyErr_Clear();
  if (shape != SequenceShape::Strings || segments.empty() || has_empty_segment(segments))
    return std::nullopt;
  return FieldPath(std::move(segments));
}

// Lists the members by hand: a member added to QueryState and not copied here falls back to its
// default, and query_where, query_order_by and query_limit would then lose its value without an
// error.
QueryState copy_of(const QueryState& q) {
  return QueryState{.limit = q.limit,
                    .filter = q.filter,
                    .collection_name = q.collection_name,
                    .order_by = q.order_by,
                    .db = q.db};
}

// The value is converted by the type of the field at the path, so the path must still be whole at
// that point; it is moved into the filter only afterwards.
std::optional<Filter> comparison_or_raise(const CollectionDef& def, Filter::Kind kind,
                                          FieldPath path, PyObject* value) {
  std::optional<ScalarValue> scalar = path_value_from_py(def, path, value);
  if (!scalar) return std::nullopt;
  return Filter::comparison(kind, std::move(path), std::move(*scalar));
}

// The order settles which error the caller sees: a malformed path is reported before a missing
// collection, and a missing collection before an unknown field or a bad value. The definition's
// shared pointer is held until the value is converted, since the conversion reads the field's type
// out of it.
std::optional<Filter> condition_for(HandleState& state, const std::string& collection_name,
                                    Filter::Kind kind, PyObject* path, PyObject* value) {
  std::optional<FieldPath> field_path = extract_field_path(path);
  if (!field_path) return std::nullopt;
  auto def = resolve_collection_def(state, collection_name);
  if (!def) {
    raise_handle_failure(std::move(def.error()));
    return std::nullopt;
  }
  return comparison_or_raise(**def, kind, std::move(*field_path), value);
}

}  // namespace

// The segments are stored as given. When the object later comes back as a path argument,
// path_attribute reads them through the `path` getter and passes over a list that is empty or has
// an empty segment.
PyRef new_field_ref(std::vector<std::string> path) {
  return new_instance(ClassId::FieldRef, FieldRefObject{.path = std::move(path)});
}

// ---------------------------------------------------------------------------------------------
// Conditions

QueryCondition::QueryCondition(const QueryCondition& prior, Filter element) {
  const size_t depth = filter_depth(element);
  last_ = std::make_shared<Node>(
      Node{.prior = prior.last_,
           .element = std::move(element),
           .count = prior.empty() ? 1 : prior.last_->count + 1,
           .deepest = prior.empty() ? depth : std::max(prior.last_->deepest, depth)});
}

QueryCondition::~QueryCondition() {
  // Unlinks the nodes only this condition holds one by one: a long chain released by the shared
  // pointers' own recursion could exhaust the stack.
  while (last_ && last_.use_count() == 1) last_ = std::move(last_->prior);
}

// Must agree with what filter() builds: a single element stands bare, while two or more get an And
// around them, which adds one level. Elements of depth 1, 3 and 2 thus give 4, and the depth 3
// element alone gives 3.
size_t QueryCondition::depth() const {
  if (empty()) return 0;
  return last_->count == 1 ? last_->deepest : last_->deepest + 1;
}

// The chain leads from the newest condition to the oldest, so it is gathered first and then read
// backwards, which puts the conditions into the And in the order they were added. Elements are
// copied and not moved, because other conditions may hold the same nodes.
std::optional<Filter> QueryCondition::filter() const {
  if (empty()) return std::nullopt;
  if (last_->count == 1) return last_->element;
  std::vector<const Node*> nodes;  // last first
  nodes.reserve(last_->count);
  for (const Node* n = last_.get(); n != nullptr; n = n->prior.get()) nodes.push_back(n);
  std::vector<Filter> elements;
  elements.reserve(nodes.size());
  for (auto n = nodes.rbegin(); n != nodes.rend(); ++n) elements.push_back((*n)->element);
  return Filter::and_of(std::move(elements));
}

Filter or_filters(Filter left, Filter right) {
  // Filled by push_back because a braced initializer list has const elements and would copy both
  // filter trees.
  std::vector<Filter> elements;
  elements.reserve(2);
  elements.push_back(std::move(left));
  elements.push_back(std::move(right));
  return Filter::or_of(std::move(elements));
}

// A depth equal to kMaxFilterDepth still passes. Taking the number and not the filter lets
// query_where check a long chain without building its And.
bool check_filter_depth(size_t depth) {
  if (depth <= kMaxFilterDepth) return true;
  raise_value_error(kFilterDepthMessage);
  return false;
}

// ---------------------------------------------------------------------------------------------
// Paths and values

std::optional<FieldPath> extract_field_path(PyObject* obj) {
  // A str, list or tuple itself has no attributes of its own: only another object (a subclass of
  // one included) is asked for a `path`, which saves raising and clearing an AttributeError.
  const bool plain = PyUnicode_CheckExact(obj) || PyList_CheckExact(obj) || PyTuple_CheckExact(obj);
  if (!plain) {
    if (std::optional<FieldPath> attribute = path_attribute(obj)) return attribute;
  }
  if (PyUnicode_Check(obj)) {
    std::optional<std::string> text = utf8(obj);
    if (!text) return std::nullopt;
    // A view into `text`, which therefore has to live until from_dotted returns. White space is
    // cut from the ends of the whole string only, so " a.b " is read as a.b.
    std::string_view trimmed = trim_white_space(*text);
    if (trimmed.empty()) {
      raise_value_error("path must be non-empty");
      return std::nullopt;
    }
    return FieldPath::from_dotted(trimmed);
  }
  std::vector<std::string> segments;
  switch (read_str_sequence(obj, segments)) {
    // The exception is already set here, unlike for NotStrings, which leaves the switch to get the
    // general message below.
    case SequenceShape::Failed: return std::nullopt;
    case SequenceShape::NotStrings: break;
    case SequenceShape::Strings:
      if (segments.empty()) {
        raise_value_error("path must have at least one segment");
        return std::nullopt;
      }
      if (has_empty_segment(segments)) {
        raise_value_error("path segments must be non-empty");
        return std::nullopt;
      }
      return FieldPath(std::move(segments));
  }
  raise_value_error("path must be a dotted string (\"a.b\") or list[str]");
  return std::nullopt;
}

std::optional<FieldPath> checked_field_path(FieldPath path) {
  if (path.empty() || has_empty_segment(path.segments)) {
    raise_value_error("invalid path");
    return std::nullopt;
  }
  return path;
}

// Null means that the fields have nothing at this path; no exception is set, so each caller raises
// its own message.
const FieldType* field_type_at_path(std::span<const FieldSpec> fields, const FieldPath& path) {
  const std::optional<PathType> at = type_at_path(fields, path);
  return at ? at->type : nullptr;
}

std::optional<ScalarValue> path_value_from_py(const CollectionDef& def, const FieldPath& path,
                                              PyObject* value) {
  if (path.empty() || has_empty_segment(path.segments)) {
    raise_value_error("invalid path");
    return std::nullopt;
  }
  const FieldType* type = field_type_at_path(def.fields, path);
  if (type == nullptr) {
    raise_value_error("unknown field path");
    return std::nullopt;
  }
  // An optional field is compared by the type it wraps: for an optional integer the value is
  // converted as an integer. Only one layer is taken off.
  if (type->tag() == FieldTypeTag::Optional) type = &type->inner();
  return scalar_from_py(value, *type, ValuePath(path.segments));
}

// Unlike path_value_from_py, this keeps an Optional type as it is, since the spec describes the
// field to be selected and not a value to compare with.
std::optional<FieldSpec> resolve_projection_path(std::span<const FieldSpec> fields,
                                                 PyObject* element) {
  std::optional<FieldPath> path = extract_field_path(element);
  if (!path) return std::nullopt;
  path = checked_field_path(std::move(*path));
  if (!path) return std::nullopt;
  const FieldType* type = field_type_at_path(fields, *path);
  if (type == nullptr) {
    raise_value_error(
        fmt::format("unknown field path for this collection: {}", quote_name_list(path->segments)));
    return std::nullopt;
  }
  return FieldSpec{.path = std::move(*path), .type = *type, .constraints = {}};
}

// A list or tuple is a list of paths, and anything else is one path. So ["a", "b"] selects the two
// fields a and b, while the nested field is written "a.b", ["a.b"] or [["a", "b"]].
std::optional<std::vector<FieldSpec>> project_fields(const CollectionDef& def, PyObject* fields) {
  std::vector<FieldSpec> selected;
  if (PyList_Check(fields) || PyTuple_Check(fields)) {
    const Py_ssize_t n = PySequence_Size(fields);
    if (n < 0) return std::nullopt;
    for (Py_ssize_t k = 0; k < n; ++k) {
      // Resolving an element can run Python code through its `path` attribute, and that code may
      // change the list. PySequence_GetItem checks the index on each call and returns a reference
      // of its own, so a list that has shrunk ends in an IndexError and the element stays alive
      // while it is read.
      PyRef element = PyRef::steal(PySequence_GetItem(fields, k));
      if (!element) return std::nullopt;
      std::optional<FieldSpec> spec = resolve_projection_path(def.fields, element.get());
      if (!spec) return std::nullopt;
      selected.push_back(std::move(*spec));
    }
  } else {
    std::optional<FieldSpec> spec = resolve_projection_path(def.fields, fields);
    if (!spec) return std::nullopt;
    selected.push_back(std::move(*spec));
  }
  if (selected.empty()) {
    raise_value_error("fields must list at least one schema path");
    return std::nullopt;
  }
  return selected;
}

// ---------------------------------------------------------------------------------------------
// Builder bodies

std::optional<QueryState> collection_where(HandleState& state, const PyRef& db,
                                           const std::string& collection_name, Filter::Kind kind,
                                           PyObject* path, PyObject* value) {
  std::optional<Filter> condition = condition_for(state, collection_name, kind, path, value);
  if (!condition) return std::nullopt;
  return QueryState{.limit = std::nullopt,
                    .filter = QueryCondition(std::move(*condition)),
                    .collection_name = collection_name,
                    .order_by = std::nullopt,
                    .db = db};
}

// The combined depth is checked before the new state is made. Adding a second condition can exceed
// the limit even when both fit alone, because the And adds a level.
std::optional<QueryState> query_where(HandleState& state, const QueryState& query,
                                      Filter::Kind kind, PyObject* path, PyObject* value) {
  std::optional<Filter> condition = condition_for(state, query.collection_name, kind, path, value);
  if (!condition) return std::nullopt;
  QueryCondition combined = query.filter.and_with(std::move(*condition));
  if (!check_filter_depth(combined.depth())) return std::nullopt;
  QueryState next = copy_of(query);
  next.filter = std::move(combined);
  return next;
}

// The left query's limit and order win, and the right one's serve only where the left has none:
// limits 10 and 5 give 10, none and 5 give 5. The Or becomes one element of a new chain, so a
// later where narrows the whole of it and not just its right side.
std::optional<QueryState> query_or_where(const QueryState& query, const QueryState& other) {
  if (query.collection_name != other.collection_name) {
    raise_value_error("or_where requires the same collection");
    return std::nullopt;
  }
  QueryState next{.limit = query.limit ? query.limit : other.limit,
                  .filter = {},
                  .collection_name = query.collection_name,
                  .order_by = query.order_by ? query.order_by : other.order_by,
                  .db = query.db};
  // Builders always set a filter; a query without one contributes an empty And (matches all).
  Filter left = query.filter.filter().value_or(Filter::and_of({}));
  Filter right = other.filter.filter().value_or(Filter::and_of({}));
  Filter either = or_filters(std::move(left), std::move(right));
  if (!check_filter_depth(filter_depth(either))) return std::nullopt;
  next.filter = QueryCondition(std::move(either));
  return next;
}

// Only the form of the path is checked here; it is not looked up in the collection's schema, which
// this step does not read.
std::optional<QueryState> query_order_by(const QueryState& query, PyObject* path, bool desc) {
  std::optional<FieldPath> field_path = extract_field_path(path);
  if (!field_path) return std::nullopt;
  field_path = checked_field_path(std::move(*field_path));
  if (!field_path) return std::nullopt;
  QueryState next = copy_of(query);
  next.order_by = OrderBy{.path = std::move(*field_path),
                          .direction = desc ? OrderDirection::Desc : OrderDirection::Asc};
  return next;
}

// Replaces an earlier limit, even a smaller one. A limit of 0 is kept as a value and differs from
// having no limit.
QueryState query_limit(const QueryState& query, uint64_t n) {
  QueryState next = copy_of(query);
  next.limit = n;
  return next;
}

std::optional<uint64_t> limit_argument(const Args& a, size_t i) {
  // Accepts any object with `__index__`, so a float is refused and not rounded.
  PyRef index = PyRef::steal(PyNumber_Index(a[i]));
  if (!index) {
    a.wrap_conversion_error(i);
    return std::nullopt;
  }
  const unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
  // The all-ones result is both the error mark and the valid number 2^64 - 1, so only a pending
  // exception tells them apart. A negative or larger integer fails here with Python's own
  // OverflowError.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<uint64_t>(n);
}

QueryState whole_collection_query(const PyRef& db, const std::string& collection_name) {
  return QueryState{.limit = std::nullopt,
                    .filter = {},
                    .collection_name = collection_name,
                    .order_by = std::nullopt,
                    .db = db};
}

// The chain of conditions is turned into one Filter here; a query without conditions passes none.
QueryRequest query_request(const QueryState& query, uint32_t collection_id) {
  return QueryRequest{.limit = query.limit,
                      .filter = query.filter.filter(),
                      .order_by = query.order_by,
                      .collection_id = collection_id};
}

namespace {

// The dicts of a result projected onto `fields=`. When every selected path is a top-level field,
// which is the common case, a dict is made from the stored row in place: the selected names in
// ascending byte order, each once, as `project_row` would place them. A nested path takes the
// decoded row through `project_row`.
class RowProjection {
 public:
  explicit RowProjection(const std::vector<FieldSpec>& selected) : selected_(selected) {
    std::vector<std::string> names;
    for (const FieldSpec& f : selected) {
      // Leaving early keeps top_level_ false, so one nested path sends the whole selection through
      // project_row.
      if (f.path.size() != 1) return;
      names.push_back(f.path.first());
    }
    std::ranges::sort(names);
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const std::string& name : names) {
      // The names are looked up once for the whole result, so that each row is searched by id. A
      // name without an id is left out, and its key is then absent from the dicts.
      if (std::optional<uint32_t> id = FieldNames::find(name)) ids_.push_back(*id);
    }
    top_level_ = true;
  }

  [[nodiscard]] PyRef dict(const StoredRow& row, RowDicts& dicts) const {
    if (!top_level_) return row_to_py_dict(project_row(row.decode(), selected_));
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return {};
    for (uint32_t id : ids_) {
      const std::optional<ValueView> value = row.find(id);
      // A field the row does not hold gives no key at all, not a None.
      if (!value) continue;
      PyRef key = field_name_to_py(id);
      PyRef item = key ? dicts.value(*value) : PyRef();
      if (!item || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return {};
    }
    return dict;
  }

 private:
  // A reference, so the selection must outlive the projection; in rows_to_py_list it is the
  // caller's argument.
  const std::vector<FieldSpec>& selected_;
  std::vector<uint32_t>
      ids_;  // the selected top-level names that have ids, in ascending name order
  bool top_level_ = false;
};

}  // namespace

PyRef rows_to_py_list(std::span<const RowPtr> rows,
                      const std::optional<std::vector<FieldSpec>>& selected) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  if (!list) return {};
  std::optional<RowProjection> projection;
  if (selected) projection.emplace(*selected);
  RowDicts dicts(rows.size());
  // The rows lie wherever they were allocated: each is asked for a few rows before it is read,
  // so that its first lines are on their way while the rows before it are converted.
  constexpr size_t kAhead = 4;
  // A prefetch is only a hint and does not fault, so the fixed offsets may reach past the end of a
  // short row. With 10 rows, the first loop asks for rows 0 to 3, step 0 of the main loop for row
  // 4 and step 5 for row 9; later steps fall outside and return.
  auto prefetch = [&](size_t i) {
    if (i >= rows.size()) return;
    const auto* bytes = reinterpret_cast<const char*>(rows[i].get());
    __builtin_prefetch(bytes);
    __builtin_prefetch(bytes + 64);
    __builtin_prefetch(bytes + 128);
  };
  for (size_t i = 0; i < kAhead; ++i) prefetch(i);
  for (size_t i = 0; i < rows.size(); ++i) {
    prefetch(i + kAhead);
    PyRef dict = projection ? projection->dict(*rows[i], dicts) : dicts.dict(*rows[i]);
    if (!dict) return {};
    // PyList_SetItem takes the reference over, also when it fails.
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), dict.release()) < 0) return {};
  }
  return list;
}

HandleResult<std::string> locked_explain(HandleState& state, const LockWait& wait,
                                         const std::string& collection_name, QueryRequest request) {
  return with_read_access(state, wait, [&](const DatabaseHandle& h) -> Result<std::string> {
    return h.visit([&](const auto& db) {
      return db.explain_named_query(collection_name, std::move(request));
    });
  });
}

// The rows leave as RowPtr and no Python object is made in the callback, so the dicts can be built
// later by rows_to_py_list, outside the read access.
HandleResult<std::vector<RowPtr>> locked_query_rows(HandleState& state, const LockWait& wait,
                                                    const std::string& collection_name,
                                                    QueryRequest request) {
  return with_read_access(state, wait, [&](const DatabaseHandle& h) -> Result<std::vector<RowPtr>> {
    return h.visit([&](const auto& db) -> Result<std::vector<RowPtr>> {
      auto found = db.execute_named_query(collection_name, std::move(request));
      if (!found) return fail(std::move(found.error()));
      return std::move(found->rows);
    });
  });
}

namespace {

// A fresh list on every read: changing it cannot change the FieldRef.
PyRef field_ref_path(PyObject* self) {
  auto value = SharedBorrow<FieldRefObject>::take(self);
  if (!value) return {};
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return {};
  for (const std::string& segment : (*value)->path) {
    PyRef item = new_str(segment);
    // PyList_Append takes a reference of its own, unlike PyList_SetItem, so `item` still releases
    // its one.
    if (!item || PyList_Append(list.get(), item.get()) < 0) return {};
  }
  return list;
}

// The null setter makes `path` read-only from Python. The type keeps a pointer into this table,
// which must therefore last as long as the type does.
PyGetSetDef field_ref_getset[] = {
    {"path", &getter_thunk<&field_ref_path>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassDef kFieldRef =
    make_class_def<FieldRefObject>("builtins.FieldRef", nullptr, nullptr, field_ref_getset);

}  // namespace

const ClassDef& field_ref_class() { return kFieldRef; }

}  // namespace tarnwick::py
