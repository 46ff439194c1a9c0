// The methods of `Collection` and `Query` and of `AsyncCollection` and `AsyncQuery`, each written
// once over a face `Q`. Builders run on the calling thread and return a new query object of the
// face at once; `all` and `explain` are the face's own (`Q::all`, `Q::explain`). Collections and
// queries never change after they are made, so their methods only read their fields.
//
// A face gives: `kCollectionClass` and `kQueryClass`, the class names that argument errors show;
// `kQueryId`, its query class; `database_state(db)`, the state of its database
// object (pointer-like, null with the exception set for another object); `all(state, query,
// fields)` and `explain(state, query)`.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "ops/database_ops.h"
#include "ops/query.h"
#include "runtime/args.h"
#include "runtime/classes.h"

namespace tarnwick::py {

// The value of a collection object of either face.
struct CollectionValue {
  std::string name;  // as passed to `collection(name)`, untrimmed
  PyRef db;          // the face's database object

  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(db.get());
    return 0;
  }
  void clear() { db.reset(); }
};

// The value of a query object of either face.
struct QueryValue {
  QueryState query;

  int traverse(visitproc visit, void* arg) const { return query.traverse(visit, arg); }
  void clear() { query.clear(); }
};

namespace ops {

template <class Q>
struct QueryFace {
  static const CollectionValue& collection_of(PyObject* self) {
    return instance_cast<CollectionValue>(self)->value();
  }
  static const QueryState& query_of(PyObject* self) {
    return instance_cast<QueryValue>(self)->value().query;
  }

  static auto state_of(const PyRef& db) -> decltype(Q::database_state(nullptr)) {
    if (!db) {
      PyErr_SetString(PyExc_RuntimeError, "query is no longer usable");
      return nullptr;
    }
    return Q::database_state(db.get());
  }

  // `run(state)` with the state of the database object `db`; null with the exception set when it
  // has none.
  template <class Run>
  static PyRef on_state(const PyRef& db, Run&& run) {
    auto state = state_of(db);
    if (!state) return {};
    return run(std::move(state));
  }

  static PyRef query_or_raise(std::optional<QueryState> next) {
    if (!next) return {};
    return new_instance(Q::kQueryId, QueryValue{.query = std::move(*next)});
  }
};

// Collection methods

template <Filter::Kind Kind, const Method& M>
struct CollectionWhere {
  static constexpr bool kOnCollection = true;
  static constexpr const Method& kMethod = M;
  template <class Q>
  static PyRef call(PyObject* self, const Args& a) {
    const CollectionValue& c = QueryFace<Q>::collection_of(self);
    return QueryFace<Q>::on_state(c.db, [&](auto state) {
      return QueryFace<Q>::query_or_raise(collection_where(*state, c.db, c.name, Kind, a[0], a[1]));
    });
  }
};
inline constexpr Method kWhere{"where", TW_DOC("where($self, path, value)")};
inline constexpr Method kCollectionGteWhere{"gte_where", TW_DOC("gte_where($self, path, value)")};
using Where = CollectionWhere<Filter::Kind::Eq, kWhere>;
using CollectionGteWhere = CollectionWhere<Filter::Kind::Gte, kCollectionGteWhere>;

struct CollectionAll {
  static constexpr bool kOnCollection = true;
  static constexpr Method kMethod{"all", TW_DOC("all($self, fields=None)")};
  template <class Q>
  static PyRef call(PyObject* self, const Args& a) {
    const CollectionValue& c = QueryFace<Q>::collection_of(self);
    return QueryFace<Q>::on_state(c.db, [&](auto state) {
      return Q::all(std::move(state), whole_collection_query(c.db, c.name), a[0]);
    });
  }
};

// Query methods

template <Filter::Kind Kind, const Method& M>
struct QueryWhere {
  static constexpr bool kOnCollection = false;
  static constexpr const Method& kMethod = M;
  template <class Q>
  static PyRef call(PyObject* self, const Args& a) {
    const QueryState& q = QueryFace<Q>::query_of(self);
    return QueryFace<Q>::on_state(q.db, [&](auto state) {
      return QueryFace<Q>::query_or_raise(query_where(*state, q, Kind, a[0], a[1]));
    });
  }
};
inline constexpr Method kAndWhere{"and_where", TW_DOC("and_where($self, path, value)")};
inline constexpr Method kLtWhere{"lt_where", TW_DOC("lt_where($self, path, value)")};
inline constexpr Method kLteWhere{"lte_where", TW_DOC("lte_where($self, path, value)")};
inline constexpr Method kGtWhere{"gt_where", TW_DOC("gt_where($self, path, value)")};
inline constexpr Method kGteWhere{"gte_where", TW_DOC("gte_where($self, path, value)")};
using AndWhere = QueryWhere<Filter::Kind::Eq, kAndWhere>;
using LtWhere = QueryWhere<Filter::Kind::Lt, kLtWhere>;
using LteWhere = QueryWhere<Filter::Kind::Lte, kLteWhere>;
using GtWhere = QueryWhere<Filter::Kind::Gt, kGtWhere>;
using GteWhere = QueryWhere<Filter::Kind::Gte, kGteWhere>;

// The other query must be one of the same face: TypeError naming the argument otherwise.
struct OrWhere {
  static constexpr bool kOnCollection = false;
  static constexpr Method kMethod{"or_where", TW_DOC("or_where($self, other)")};
  template <class Q>
  static PyRef call(PyObject* self, const Args& a) {
    if (!is_instance(a[0], Q::kQueryId)) {
      type_mismatch(a[0], Q::kQueryClass);
      a.wrap_conversion_error(0);
      return {};
    }
    return QueryFace<Q>::query_or_raise(
        query_or_where(QueryFace<Q>::query_of(self), QueryFace<Q>::query_of(a[0])));
  }
};

struct OrderBy {
  static constexpr bool kOnCollection = false;
  static constexpr Method kMethod{"order_by", TW_DOC("order_by($self, path, *, desc=False)")};
  template <class Q>
  static PyRef call(PyObject* self, const Args& a) {
    auto desc = a.boolean(1, false);
    if (!desc) return {};
    return QueryFace<Q>::query_or_raise(query_order_by(QueryFace<Q>::query_of(self), a[0], *desc));
  }
};

struct Limit {
  static constexpr bool kOnCollection = false;
  static constexpr Method kMethod{"limit", TW_DOC("limit($self, n)")};
  template <class Q>
  static PyRef call(PyObject* self, const Args& a) {
    auto n = limit_argument(a, 0);
    if (!n) return {};
    return QueryFace<Q>::query_or_raise(query_limit(QueryFace<Q>::query_of(self), *n));
  }
};

struct Explain {
  static constexpr bool kOnCollection = false;
  static constexpr Method kMethod{"explain", TW_DOC("explain($self)")};
  template <class Q>
  static PyRef call(PyObject* self, const Args&) {
    const QueryState& q = QueryFace<Q>::query_of(self);
    return QueryFace<Q>::on_state(q.db,
                                  [&](auto state) { return Q::explain(std::move(state), q); });
  }
};

struct QueryAll {
  static constexpr bool kOnCollection = false;
  static constexpr Method kMethod{"all", TW_DOC("all($self, fields=None)")};
  template <class Q>
  static PyRef call(PyObject* self, const Args& a) {
    const QueryState& q = QueryFace<Q>::query_of(self);
    return QueryFace<Q>::on_state(q.db,
                                  [&](auto state) { return Q::all(std::move(state), q, a[0]); });
  }
};

// A method table of face `Q` with the methods `Ms`, in that order.
template <class Q, class M>
inline constexpr FunctionSpec kQuerySpec{M::kOnCollection ? Q::kCollectionClass : Q::kQueryClass,
                                         M::kMethod.name, M::kMethod.doc};
template <class Q, class... Ms>
inline PyMethodDef query_methods[] = {
    method_def<kQuerySpec<Q, Ms>, &Ms::template call<Q>>()...,
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ops
}  // namespace tarnwick::py
