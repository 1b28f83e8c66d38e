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
#include "id_map.h"
#include "metric.h"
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

// The row of a batch that `error` of add_batch is about, for its note: the
// first row holding a non-finite value, or the first whose id is stored
// (`engine.contains`) or repeats an earlier id of the batch; none for the
// errors about the batch as a whole.
template <typename Engine>
std::optional<size_t> failing_batch_row(const Engine& engine, const EngineError& error,
                                        std::span<const uint64_t> ids,
                                        std::span<const float> values, uint64_t dim) {
  if (error.kind() == ErrorKind::kNonFinite) {
    for (size_t row = 0; row < ids.size(); ++row) {
      if (!all_finite(values.data() + row * dim, dim)) return row;
    }
  } else if (error.kind() == ErrorKind::kDuplicateId) {
    IdSet seen;
    for (size_t row = 0; row < ids.size(); ++row) {
      if (engine.contains(ids[row]) || !seen.insert(ids[row])) return row;
    }
  }
  return std::nullopt;
}

// After the add_batch of `ids` and `values` into `engine` failed with
// `error`: raises it, with a note naming the batch row it is about, if any.
template <typename Engine>
PyObject* raise_batch_error(const Engine& engine, const EngineError& error,
                            std::span<const uint64_t> ids, std::span<const float> values,
                            uint64_t dim) {
  const std::optional<size_t> row =
      without_gil([&] { return failing_batch_row(engine, error, ids, values, dim); });
  raise_engine_error(error);
  if (row) note_raised([&] { return PyUnicode_FromFormat("at batch row %zu", *row); });
  return nullptr;
}

// The input of add_batch: `ids`, then `vectors` as rows of `dim` (neither
// noted), whose counts must agree. `Rows`: std::vector<float> (a copy) or
// BatchRows (see to_batch).
template <typename Rows>
bool to_ids_and_rows(PyObject* ids_object, PyObject* vectors_object, uint64_t dim,
                     std::vector<uint64_t>* ids, Rows* values) {
  if (!to_id_list(ids_object, ids)) {
    note_mistaken_ids(ids_object, "ids come first: add_batch(ids, vectors)");
    return false;
  }
  uint64_t rows;
  if (!to_batch(vectors_object, dim, &rows, values)) return false;
  if (ids->size() != rows) {
    PyErr_Format(PyExc_ValueError, "ids length %zu does not match number of vectors %llu",
                 ids->size(), static_cast<unsigned long long>(rows));
    return false;
  }
  return true;
}

inline std::span<const float> values_of(const std::vector<float>& rows) { return rows; }
inline std::span<const float> values_of(const BatchRows& rows) { return rows.values(); }

// add_batch(ids, vectors), converted by to_ids_and_rows into `Rows`; then
// `insert(ids, values)` gives the result.
template <typename Rows, typename Insert>
PyObject* add_batch_then(const char* function, uint64_t dim, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames, Insert insert) {
  return run_guarded([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"ids", true}, {"vectors", true}};
    PyObject* bound[2];
    if (!bind_fastcall(Signature{function, kParameters}, args, nargs, kwnames, bound)) {
      return nullptr;
    }
    std::vector<uint64_t> ids;
    Rows values;
    if (!to_ids_and_rows(bound[0], bound[1], dim, &ids, &values)) return nullptr;
    return insert(std::span<const uint64_t>(ids), values_of(values));
  });
}

// add_batch with `engine.add_batch(ids, values)` run with the interpreter
// lock released. With `Rows` = BatchRows a float32 C-contiguous `vectors` is
// read in place, for engines that check the copies they keep; an engine
// that checks the values before copying them needs its own copy
// (std::vector<float>), or another thread could change them in between.
template <typename Rows = BatchRows, typename Engine>
PyObject* add_batch(const char* function, Engine& engine, uint64_t dim, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames) {
  return add_batch_then<Rows>(
      function, dim, args, nargs, kwnames,
      [&](std::span<const uint64_t> ids, std::span<const float> values) -> PyObject* {
        const Status added = without_gil([&] { return engine.add_batch(ids, values); });
        if (added) Py_RETURN_NONE;
        return raise_batch_error(engine, added.error(), ids, values, dim);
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
  if (noted(to_id_list(object, &out->emplace()), "allowed")) return true;
  note_mistaken_ids(object, "allowed= takes ids, not vectors");
  return false;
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
