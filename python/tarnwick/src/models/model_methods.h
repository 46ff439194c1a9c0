// The methods of `ModelCollection` and `ModelQuery` and of `AsyncModelCollection` and
// `AsyncModelQuery`, each written once over a face `F`, so that a face differs only in how it
// delivers a result. The builders run on the calling thread and return a new model query of the
// face at once; a face's own methods (those that read or write rows) are structs of the same shape
// in its file.
//
// A face gives: `kCollectionClass` and `kQueryClass`, the class names that argument errors show,
// `kQueryId`, its model query class; and the bodies `all`, `get`, `remove` (delete), `insert`,
// `update`, `query_all` and `explain`.
#pragma once

#include "models/model_classes.h"
#include "ops/database_ops.h"
#include "runtime/args.h"

namespace tarnwick::py::model_ops {

struct Where {
  static constexpr bool kOnCollection = true;
  static constexpr ops::Method kMethod{"where", TW_DOC("where($self, path, value)")};
  template <class F>
  static PyRef call(PyObject* self, const Args& a) {
    return model_collection_where(self, a, F::kQueryId);
  }
};

struct Limit {
  static constexpr bool kOnCollection = false;
  static constexpr ops::Method kMethod{"limit", TW_DOC("limit($self, n)")};
  template <class F>
  static PyRef call(PyObject* self, const Args& a) {
    return model_query_limit(self, a, F::kQueryId);
  }
};

struct Select {
  static constexpr bool kOnCollection = false;
  static constexpr ops::Method kMethod{"select", TW_DOC("select($self, fields)")};
  template <class F>
  static PyRef call(PyObject* self, const Args& a) {
    return model_query_select(self, a, F::kQueryId);
  }
};

struct OrderBy {
  static constexpr bool kOnCollection = false;
  static constexpr ops::Method kMethod{"order_by", TW_DOC("order_by($self, path, *, desc=False)")};
  template <class F>
  static PyRef call(PyObject* self, const Args& a) {
    return model_query_order_by(self, a, F::kQueryId);
  }
};

struct AndWhere {
  static constexpr bool kOnCollection = false;
  static constexpr ops::Method kMethod{"and_where", TW_DOC("and_where($self, path, value)")};
  template <class F>
  static PyRef call(PyObject* self, const Args& a) {
    return model_query_and_where(self, a, F::kQueryId);
  }
};

// The methods that read or write rows: the same names and signatures on both faces, each face's
// own body (`F::all`, `F::get`, ...), which differs in how it delivers its result.
#define TW_MODEL_OWN_METHOD(Struct, on_collection, py_name, body, signature) \
  struct Struct {                                                            \
    static constexpr bool kOnCollection = on_collection;                     \
    static constexpr ops::Method kMethod{py_name, TW_DOC(signature)};        \
    template <class F>                                                       \
    static PyRef call(PyObject* self, const Args& a) {                       \
      return F::body(self, a);                                               \
    }                                                                        \
  };
TW_MODEL_OWN_METHOD(All, true, "all", all, "all($self, *, fields=None)")
TW_MODEL_OWN_METHOD(Get, true, "get", get, "get($self, pk_or_obj)")
TW_MODEL_OWN_METHOD(Delete, true, "delete", remove, "delete($self, pk_or_obj)")
TW_MODEL_OWN_METHOD(Insert, true, "insert", insert, "insert($self, obj)")
TW_MODEL_OWN_METHOD(Update, true, "update", update, "update($self, pk, patch)")
TW_MODEL_OWN_METHOD(QueryAll, false, "all", query_all, "all($self, *, fields=None)")
TW_MODEL_OWN_METHOD(Explain, false, "explain", explain, "explain($self)")
#undef TW_MODEL_OWN_METHOD

// A method table of face `F` with the methods `Ms`, in that order.
template <class F, class M>
inline constexpr FunctionSpec kModelSpec{M::kOnCollection ? F::kCollectionClass : F::kQueryClass,
                                         M::kMethod.name, M::kMethod.doc};
template <class F, class... Ms>
inline PyMethodDef model_methods[] = {
    method_def<kModelSpec<F, Ms>, &Ms::template call<F>>()...,
    {nullptr, nullptr, 0, nullptr},
};

using Body = PyRef (*)(PyObject*, const Args&);

// The part of a face that its bodies and its model query class make.
template <ClassId QueryId, Body All, Body Get, Body Remove, Body Insert, Body Update, Body QueryAll,
          Body Explain>
struct FaceBodies {
  static constexpr ClassId kQueryId = QueryId;
  static constexpr Body all = All;
  static constexpr Body get = Get;
  static constexpr Body remove = Remove;
  static constexpr Body insert = Insert;
  static constexpr Body update = Update;
  static constexpr Body query_all = QueryAll;
  static constexpr Body explain = Explain;
};

// The tables of a face's model collection and model query.
template <class F>
inline PyMethodDef* const collection_methods =
    model_methods<F, All, Get, Where, Delete, Insert, Update>;
template <class F>
inline PyMethodDef* const query_methods =
    model_methods<F, QueryAll, Limit, Select, Explain, OrderBy, AndWhere>;

}  // namespace tarnwick::py::model_ops
