// The members every index class offers beyond its core operations: bulk
// reads into numpy arrays (get_batch, ids), the `in` operator and repr.
//
// Each shape takes the engine operation and the conversion of its outcome,
// as with_id does, so that a class whose reads can fail on their own (a
// closed DiskIndex) wraps the conversion instead of repeating the shape.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "class_support.h"
#include "metric.h"
#include "numpy_arrays.h"
#include "py_ref.h"

namespace lumora::py {

// get_batch(ids): `ids` converted as add_batch converts them, then a new
// float32 array of shape (len(ids), dim) that `operation(engine, ids, rows)`
// fills with the interpreter lock released. `to_python` converts the
// operation's outcome; when it fails the array is dropped, so an error
// returns nothing.
template <typename Engine, typename Operation, typename ToPython>
PyObject* rows_by_ids(const char* function, Engine& engine, uint64_t dim, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames, Operation operation,
                      ToPython to_python) {
  return run_guarded([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"ids", true}};
    PyObject* bound[1];
    if (!bind_fastcall(Signature{function, kParameters}, args, nargs, kwnames, bound)) {
      return nullptr;
    }
    std::vector<uint64_t> ids;
    if (!to_id_list(bound[0], &ids)) return nullptr;
    void* data;
    PyRef rows(new_numpy_array(function, kFloat32, static_cast<Py_ssize_t>(ids.size()),
                               static_cast<Py_ssize_t>(dim), &data));
    if (!rows) return nullptr;
    const std::span<float> out(static_cast<float*>(data), ids.size() * dim);
    PyRef done(to_python(without_gil([&] { return operation(engine, ids, out); })));
    if (!done) return nullptr;
    return rows.release();
  });
}

// A new uint64 array holding `ids`, copied with the interpreter lock
// released. `function` names the caller should numpy be missing.
PyObject* ids_to_array(const char* function, const std::vector<uint64_t>& ids);

// ids(): `read(engine)` yields the ids with the interpreter lock released;
// `to_python` converts them (usually through ids_to_array).
template <typename Engine, typename Read, typename ToPython>
PyObject* list_ids(const Engine& engine, Read read, ToPython to_python) {
  return run_guarded(
      [&]() -> PyObject* { return to_python(without_gil([&] { return read(engine); })); });
}

// `key` as an id for the `in` operator: 1 with `*id` set; 0 when `key` is no
// integer in 0 .. 2^64-1 (the TypeError, ValueError or OverflowError of the
// conversion is cleared, as `in` answers False for other containers); -1
// with any other exception (KeyboardInterrupt, MemoryError) still set.
int key_to_id(PyObject* key, uint64_t* id);

// The sq_contains slot: 1 or 0 from `to_int` applied to what
// `operation(engine, id)` gives with the interpreter lock released, or -1
// with an exception set.
template <typename Engine, typename Operation, typename ToInt>
int contains_key(const Engine& engine, PyObject* key, Operation operation, ToInt to_int) {
  return run_guarded([&]() -> int {
    uint64_t id;
    if (const int converted = key_to_id(key, &id); converted <= 0) return converted;
    return to_int(without_gil([&] { return operation(engine, id); }));
  });
}

// "<lumora.NAME dim=D metric=Metric.X size=N" + `more` + ">", the metric in
// its own repr.
PyObject* index_repr(const char* class_name, uint64_t dim, Metric metric, uint64_t size,
                     const std::string& more = {});

}  // namespace lumora::py
