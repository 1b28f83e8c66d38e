// What the class bindings (FlatIndex, ApproxIndex, DiskIndex,
// DiskIndexBuilder) have in common: the instance layout, and the argument
// shapes several of their methods share.
//
// A method helper binds under the function name it is given (the name the
// binding messages show, e.g. "FlatIndex.add()"), converts the arguments in
// the one order every class uses, runs the engine operation with the
// interpreter lock released and converts the outcome, all inside
// run_guarded. Whatever a class does differently (more arguments, keeping
// the interpreter lock, a lock of its own) stays in that class's file.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "arg_binder.h"
#include "conversions.h"
#include "engine_error.h"
#include "error_mapping.h"
#include "guards.h"
#include "numpy_results.h"
#include "ranking.h"
#include "thread_count.h"

namespace lumora::py {

// An instance: the object header, then what the class owns. `owned` is built
// right after allocation, before the object is handed out, and destroyed in
// tp_dealloc; it is never replaced.
template <typename Owned>
struct OwningObject {
  PyObject_HEAD
  Owned owned;
};

template <typename Owned>
Owned& owned_by(PyObject* self) {
  return reinterpret_cast<OwningObject<Owned>*>(self)->owned;
}

// Allocates an instance of `type` and builds what it owns from `args`. Null
// with an exception set when allocation fails; the arguments are then
// untouched and released by their holder.
template <typename Owned, typename... Args>
PyObject* new_owning(PyTypeObject* type, Args&&... args) {
  // A throw between allocation and construction would leak a half-built
  // object, so construction must not throw.
  static_assert(std::is_nothrow_constructible_v<Owned, Args&&...>);
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&owned_by<Owned>(self)) Owned(std::forward<Args>(args)...);
  return self;
}

template <typename Owned>
void dealloc_owning(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  std::destroy_at(&owned_by<Owned>(self));
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

// Method table entry for a METH_FASTCALL | METH_KEYWORDS function.
template <auto Method>
constexpr PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Method));
}

inline constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

// Outcomes: the value, or the engine error raised.

inline PyObject* status_to_none(const Status& status) {
  if (!status) return raise_engine_error(status.error());
  Py_RETURN_NONE;
}

inline PyObject* row_to_list(const Result<std::vector<float>>& row) {
  if (!row) return raise_engine_error(row.error());
  return floats_to_list(*row);
}

inline PyObject* found_to_list(const Result<std::vector<SearchHit>>& hits) {
  if (!hits) return raise_engine_error(hits.error());
  return hits_to_list(*hits);
}

// Argument conversions shared by several shapes.

// `dim` (label "size"), then `metric`, both noted: the leading arguments of
// every constructor, in bound[0] and bound[1].
inline bool to_dim_and_metric(PyObject* const* bound, uint64_t* dim, uint8_t* metric) {
  return noted(to_unsigned(bound[0], "size", dim), "dim") &&
         noted(to_metric_code(bound[1], metric), "metric");
}

// `k` (label "size", noted), then `query` (not noted): the conversion order
// of every search, whose `query` and `k` are bound[0] and bound[1].
inline bool to_k_and_query(PyObject* const* bound, uint64_t* k, std::vector<float>* query) {
  return noted(to_unsigned(bound[1], "size", k), "k") && to_vector(bound[0], query);
}

// Binds the single `path` argument of open, save and load and converts it,
// noted. Runs inside the caller's run_guarded.
inline bool bind_path(const char* function, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, std::string* path) {
  static constexpr Parameter kParameters[] = {{"path", true}};
  PyObject* bound[1];
  if (!bind_fastcall(Signature{function, kParameters}, args, nargs, kwnames, bound)) return false;
  return noted(to_path(bound[0], path), "path");
}

// Constructors and methods.

// tp_new of the classes built from (dim, metric=...) alone. `create(dim,
// metric)` runs with the interpreter lock held (creation reserves nothing);
// its value becomes what the new instance owns.
template <typename Owned, typename Create>
PyObject* new_from_dim_and_metric(const char* function, PyTypeObject* type, PyObject* args,
                                  PyObject* kwargs, Create create) {
  return run_guarded([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"dim", true}, {"metric", false}};
    PyObject* bound[2];
    if (!bind_tuple_dict(Signature{function, kParameters}, args, kwargs, bound)) return nullptr;
    uint64_t dim;
    uint8_t metric;
    if (!to_dim_and_metric(bound, &dim, &metric)) return nullptr;
    auto created = create(dim, metric);
    if (!created) return raise_engine_error(created.error());
    return new_owning<Owned>(type, std::move(*created));
  });
}

// Methods taking one `id` (noted): `operation(engine, id)` runs with the
// interpreter lock released and `to_python` converts its outcome.
template <typename Engine, typename Operation, typename ToPython>
PyObject* with_id(const char* function, Engine& engine, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames, Operation operation, ToPython to_python) {
  return run_guarded([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"id", true}};
    PyObject* bound[1];
    if (!bind_fastcall(Signature{function, kParameters}, args, nargs, kwnames, bound)) {
      return nullptr;
    }
    uint64_t id;
    if (!noted(to_unsigned(bound[0], "id", &id), "id")) return nullptr;
    return to_python(without_gil([&] { return operation(engine, id); }));
  });
}

// get and get_vector: one operation under two spellings, in every class that
// has them.
template <typename Engine>
PyObject* get_row(const char* function, const Engine& engine, PyObject* const* args,
                  Py_ssize_t nargs, PyObject* kwnames) {
  return with_id(
      function, engine, args, nargs, kwnames,
      [](const Engine& engine, uint64_t id) { return engine.get(id); }, row_to_list);
}

// add and upsert: `id` (noted), then `vector` (not noted);
// `operation(engine, id, vector)` runs with the interpreter lock released.
template <typename Engine, typename Operation>
PyObject* with_id_and_vector(const char* function, Engine& engine, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames, Operation operation) {
  return run_guarded([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"id", true}, {"vector", true}};
    PyObject* bound[2];
    if (!bind_fastcall(Signature{function, kParameters}, args, nargs, kwnames, bound)) {
      return nullptr;
    }
    uint64_t id;
    if (!noted(to_unsigned(bound[0], "id", &id), "id")) return nullptr;
    std::vector<float> vector;
    if (!to_vector(bound[1], &vector)) return nullptr;
    return status_to_none(without_gil([&] { return operation(engine, id, vector); }));
  });
}

// The input of add_batch: `ids`, then `vectors` as rows of `dim` (neither
// noted), whose counts must agree.
inline bool to_ids_and_rows(PyObject* ids_object, PyObject* vectors_object, uint64_t dim,
                            std::vector<uint64_t>* ids, std::vector<float>* values) {
  if (!to_id_list(ids_object, ids)) return false;
  uint64_t rows;
  if (!to_batch(vectors_object, dim, &rows, values)) return false;
  if (ids->size() != rows) {
    PyErr_Format(PyExc_ValueError, "ids length %zu does not match number of vectors %llu",
                 ids->size(), static_cast<unsigned long long>(rows));
    return false;
  }
  return true;
}

// add_batch(ids, vectors), converted by to_ids_and_rows; then
// `insert(ids, values)` gives the result.
template <typename Insert>
PyObject* add_batch_then(const char* function, uint64_t dim, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames, Insert insert) {
  return run_guarded([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"ids", true}, {"vectors", true}};
    PyObject* bound[2];
    if (!bind_fastcall(Signature{function, kParameters}, args, nargs, kwnames, bound)) {
      return nullptr;
    }
    std::vector<uint64_t> ids;
    std::vector<float> values;
    if (!to_ids_and_rows(bound[0], bound[1], dim, &ids, &values)) return nullptr;
    return insert(std::span<const uint64_t>(ids), std::span<const float>(values));
  });
}

// add_batch with `engine.add_batch(ids, values)` run with the interpreter
// lock released.
template <typename Engine>
PyObject* add_batch(const char* function, Engine& engine, uint64_t dim, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames) {
  return add_batch_then(function, dim, args, nargs, kwnames,
                        [&](std::span<const uint64_t> ids, std::span<const float> values) {
                          return status_to_none(
                              without_gil([&] { return engine.add_batch(ids, values); }));
                        });
}

// Methods taking `query`, then `k` (converted k first):
// `operation(engine, query, k)` runs with the interpreter lock released and
// `to_python` converts its outcome.
template <typename Engine, typename Operation, typename ToPython>
PyObject* with_query_and_k(const char* function, Engine& engine, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames, Operation operation,
                           ToPython to_python) {
  return run_guarded([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"query", true}, {"k", true}};
    PyObject* bound[2];
    if (!bind_fastcall(Signature{function, kParameters}, args, nargs, kwnames, bound)) {
      return nullptr;
    }
    uint64_t k;
    std::vector<float> query;
    if (!to_k_and_query(bound, &k, &query)) return nullptr;
    return to_python(without_gil([&] { return operation(engine, query, k); }));
  });
}

// search(query, k) of the exact stores: `engine.search(query, k)` runs with
// the interpreter lock released.
template <typename Engine>
PyObject* search_k_nearest(const char* function, const Engine& engine, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames) {
  return with_query_and_k(
      function, engine, args, nargs, kwnames,
      [](const Engine& engine, const std::vector<float>& query, uint64_t k) {
        return engine.search(query, k);
      },
      found_to_list);
}

// `allowed` of the batch searches (noted): omitted or None leaves it empty,
// else ids converted like add_batch's.
inline bool to_allowed(PyObject* object, std::optional<std::vector<uint64_t>>* out) {
  out->reset();
  if (object == nullptr || object == Py_None) return true;
  return noted(to_id_list(object, &out->emplace()), "allowed");
}

// A finished engine batch as (ids, distances) arrays, or its error raised
// naming the query.
inline PyObject* batch_to_arrays(PyObject* numpy, const BatchResult<BatchHits>& outcome) {
  if (!outcome) return raise_row_error(outcome.error());
  return table_to_arrays(numpy, *outcome);
}

// The batch searches' common tail: numpy imported (ImportError naming
// `function` without it), then `run()` (the engine batch) with the
// interpreter lock released, then `convert(numpy, outcome)`.
template <typename Run, typename Convert = decltype(&batch_to_arrays)>
PyObject* run_batch_search(const char* function, Run run, Convert convert = batch_to_arrays) {
  PyRef numpy = import_numpy(function);
  if (!numpy) return nullptr;
  const auto outcome = without_gil(run);
  return convert(numpy.get(), outcome);
}

// search_batch(queries, k, *, threads=None, allowed=None) of the exact
// stores, converted in search's order (k, then the queries), then threads,
// then allowed. `search(target, queries, k, threads, allowed)` (allowed: the
// ids, or null for every stored row) runs with the interpreter lock
// released and `convert` turns its outcome into the result, as in
// run_batch_search.
template <typename Target, typename Search, typename Convert>
PyObject* search_batch_k_nearest(const char* function, const Target& target, uint64_t dim,
                                 PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                 Search search, Convert convert) {
  return run_guarded([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {
        {"queries", true}, {"k", true}, {"threads", false, true}, {"allowed", false, true}};
    PyObject* bound[4];
    if (!bind_fastcall(Signature{function, kParameters}, args, nargs, kwnames, bound)) {
      return nullptr;
    }
    uint64_t k;
    QueryBatch batch;
    size_t threads;
    std::optional<std::vector<uint64_t>> allowed;
    if (!noted(to_unsigned(bound[1], "size", &k), "k") ||
        !to_query_batch(bound[0], dim, &batch) || !to_thread_count(bound[2], &threads) ||
        !to_allowed(bound[3], &allowed)) {
      return nullptr;
    }
    const std::vector<uint64_t>* among = allowed ? &*allowed : nullptr;
    return run_batch_search(
        function, [&] { return search(target, QueryRows(batch.queries), k, threads, among); },
        convert);
  });
}

// An engine's search_batch, or its search_batch_among the `allowed` ids.
template <typename Engine>
BatchResult<BatchHits> search_engine_batch(const Engine& engine, QueryRows queries, uint64_t k,
                                           size_t threads,
                                           const std::vector<uint64_t>* allowed) {
  if (allowed == nullptr) return engine.search_batch(queries, k, threads);
  return engine.search_batch_among(queries, k, threads, *allowed);
}

// The same for an engine searched directly by its own search_batch.
template <typename Engine>
PyObject* search_batch_k_nearest(const char* function, const Engine& engine, uint64_t dim,
                                 PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return search_batch_k_nearest(function, engine, dim, args, nargs, kwnames,
                                search_engine_batch<Engine>, batch_to_arrays);
}

// size() and len() of the engines that count under their own lock: read
// with the interpreter lock released.
template <typename Engine>
PyObject* size_without_gil(const Engine& engine) {
  return run_guarded(
      [&]() -> PyObject* { return size_to_int(without_gil([&] { return engine.size(); })); });
}

template <typename Engine>
Py_ssize_t length_without_gil(const Engine& engine) {
  return run_guarded(
      [&]() -> Py_ssize_t { return size_to_length(without_gil([&] { return engine.size(); })); });
}

}  // namespace lumora::py
