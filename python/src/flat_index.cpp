// The FlatIndex class: the Python face of one ExactIndex.
//
// Every entry point follows the same steps: bind the arguments, convert them
// in the documented order (attaching the argument note where the argument is
// named), release the interpreter lock around the engine call, then convert
// the result or raise the engine error. The engine orders concurrent calls
// with its own reader-writer lock; the binding adds none.
#include <Python.h>

#include <memory>
#include <new>
#include <vector>

#include "arg_binder.h"
#include "conversions.h"
#include "error_mapping.h"
#include "flat/exact_index.h"
#include "guards.h"
#include "module_types.h"

namespace lumora::py {

namespace {

struct FlatIndexObject {
  PyObject_HEAD
  // Owned for the object's whole life: built in tp_new before the object is
  // handed out, destroyed in tp_dealloc. No method borrows the object
  // exclusively (the engine locks itself), so no borrow flag is kept and
  // calls from several threads run side by side.
  std::unique_ptr<ExactIndex> engine;
};

ExactIndex& engine_of(PyObject* self) {
  return *reinterpret_cast<FlatIndexObject*>(self)->engine;
}

PyObject* flat_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return run_guarded([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"dim", true}, {"metric", false}};
    static constexpr Signature kSignature{"FlatIndex.__new__()", kParameters};
    PyObject* bound[2];
    if (!bind_tuple_dict(kSignature, args, kwargs, bound)) return nullptr;
    uint64_t dim;
    if (!noted(to_unsigned(bound[0], "size", &dim), "dim")) return nullptr;
    uint8_t metric;
    if (!noted(to_metric_code(bound[1], &metric), "metric")) return nullptr;
    // Construction is cheap (nothing is reserved), so the lock stays held.
    Result<std::unique_ptr<ExactIndex>> created = ExactIndex::create(dim, metric);
    if (!created) return raise_engine_error(created.error());
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    new (&reinterpret_cast<FlatIndexObject*>(self)->engine)
        std::unique_ptr<ExactIndex>(std::move(*created));
    return self;
  });
}

void flat_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<FlatIndexObject*>(self)->engine.~unique_ptr();
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

PyObject* status_to_none(const Status& status) {
  if (!status) return raise_engine_error(status.error());
  Py_RETURN_NONE;
}

PyObject* flat_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_guarded([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"id", true}, {"vector", true}};
    static constexpr Signature kSignature{"FlatIndex.add()", kParameters};
    PyObject* bound[2];
    if (!bind_fastcall(kSignature, args, nargs, kwnames, bound)) return nullptr;
    uint64_t id;
    if (!noted(to_unsigned(bound[0], "id", &id), "id")) return nullptr;
    std::vector<float> vector;
    if (!to_vector(bound[1], &vector)) return nullptr;
    ExactIndex& engine = engine_of(self);
    return status_to_none(without_gil([&] { return engine.add(id, vector); }));
  });
}

PyObject* flat_add_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return run_guarded([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"ids", true}, {"vectors", true}};
    static constexpr Signature kSignature{"FlatIndex.add_batch()", kParameters};
    PyObject* bound[2];
    if (!bind_fastcall(kSignature, args, nargs, kwnames, bound)) return nullptr;
    ExactIndex& engine = engine_of(self);
    std::vector<uint64_t> ids;
    if (!to_id_list(bound[0], &ids)) return nullptr;
    uint64_t rows;
    std::vector<float> values;
    if (!to_batch(bound[1], engine.dim(), &rows, &values)) return nullptr;
    if (ids.size() != rows) {
      PyErr_Format(PyExc_ValueError, "ids length %zu does not match number of vectors %llu",
                   ids.size(), static_cast<unsigned long long>(rows));
      return nullptr;
    }
    return status_to_none(without_gil([&] { return engine.add_batch(ids, values); }));
  });
}

PyObject* flat_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  return run_guarded([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"query", true}, {"k", true}};
    static constexpr Signature kSignature{"FlatIndex.search()", kParameters};
    PyObject* bound[2];
    if (!bind_fastcall(kSignature, args, nargs, kwnames, bound)) return nullptr;
    uint64_t k;
    if (!noted(to_unsigned(bound[1], "size", &k), "k")) return nullptr;
    std::vector<float> query;
    if (!to_vector(bound[0], &query)) return nullptr;
    ExactIndex& engine = engine_of(self);
    Result<std::vector<SearchHit>> hits = without_gil([&] { return engine.search(query, k); });
    if (!hits) return raise_engine_error(hits.error());
    return hits_to_list(*hits);
  });
}

// The methods that take one id: bind it under `signature`, convert it, then
// run `operation(engine, id)` with the interpreter lock released and convert
// its outcome with `to_python`.
template <typename Operation, typename ToPython>
PyObject* with_id(const Signature& signature, PyObject* self, PyObject* const* args,
                  Py_ssize_t nargs, PyObject* kwnames, Operation operation,
                  ToPython to_python) {
  return run_guarded([&]() -> PyObject* {
    PyObject* bound[1];
    if (!bind_fastcall(signature, args, nargs, kwnames, bound)) return nullptr;
    uint64_t id;
    if (!noted(to_unsigned(bound[0], "id", &id), "id")) return nullptr;
    ExactIndex& engine = engine_of(self);
    return to_python(without_gil([&] { return operation(engine, id); }));
  });
}

constexpr Parameter kIdParameter[] = {{"id", true}};

PyObject* row_to_list(const Result<std::vector<float>>& row) {
  if (!row) return raise_engine_error(row.error());
  return floats_to_list(*row);
}

PyObject* get_row(const Signature& signature, PyObject* self, PyObject* const* args,
                  Py_ssize_t nargs, PyObject* kwnames) {
  return with_id(
      signature, self, args, nargs, kwnames,
      [](const ExactIndex& engine, uint64_t id) { return engine.get(id); }, row_to_list);
}

PyObject* flat_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature kSignature{"FlatIndex.get()", kIdParameter};
  return get_row(kSignature, self, args, nargs, kwnames);
}

PyObject* flat_get_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  static constexpr Signature kSignature{"FlatIndex.get_vector()", kIdParameter};
  return get_row(kSignature, self, args, nargs, kwnames);
}

PyObject* flat_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  static constexpr Signature kSignature{"FlatIndex.remove()", kIdParameter};
  return with_id(
      kSignature, self, args, nargs, kwnames,
      [](ExactIndex& engine, uint64_t id) { return engine.remove(id); }, status_to_none);
}

PyObject* flat_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  static constexpr Signature kSignature{"FlatIndex.contains()", kIdParameter};
  return with_id(
      kSignature, self, args, nargs, kwnames,
      [](const ExactIndex& engine, uint64_t id) { return engine.contains(id); },
      [](bool present) { return PyBool_FromLong(present); });
}

PyObject* flat_size(PyObject* self, PyObject*) {
  return run_guarded([&]() -> PyObject* {
    const ExactIndex& engine = engine_of(self);
    return size_to_int(without_gil([&] { return engine.size(); }));
  });
}

Py_ssize_t flat_length(PyObject* self) {
  return run_guarded([&]() -> Py_ssize_t {
    const ExactIndex& engine = engine_of(self);
    return size_to_length(without_gil([&] { return engine.size(); }));
  });
}

// The two properties read fields fixed at construction: no lock, no release.
PyObject* flat_get_metric(PyObject* self, void*) {
  return run_guarded([&]() -> PyObject* {
    return Py_NewRef(metric_member(engine_of(self).metric()));
  });
}

PyObject* flat_get_dimension(PyObject* self, void*) {
  return run_guarded([&]() -> PyObject* { return size_to_int(engine_of(self).dim()); });
}

template <auto Method>
constexpr PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Method));
}

constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef methods[] = {
    {"add", fastcall<flat_add>(), kFastcall,
     "add($self, id, vector)\n--\n\n"
     "Add one vector. Accepts a 1-D float32 buffer (numpy) or any float sequence."},
    {"add_batch", fastcall<flat_add_batch>(), kFastcall,
     "add_batch($self, ids, vectors)\n--\n\n"
     "Bulk insert. `ids`: 1-D uint64/int64 buffer or int sequence; `vectors`:\n"
     "2-D float32 buffer of shape (n, dim) or sequence of float sequences.\n"
     "All-or-nothing; the GIL is released while inserting."},
    {"search", fastcall<flat_search>(), kFastcall,
     "search($self, query, k)\n--\n\n"
     "k-NN search. Accepts a 1-D float32 buffer (numpy) or any float sequence."},
    {"get", fastcall<flat_get>(), kFastcall, "get($self, id)\n--\n\n"},
    {"get_vector", fastcall<flat_get_vector>(), kFastcall,
     "get_vector($self, id)\n--\n\n"
     "The same operation as `get`, under the spelling `ApproxIndex` uses.\n"
     "Both exist so a program is not tied to one index type (#85)."},
    {"remove", fastcall<flat_remove>(), kFastcall, "remove($self, id)\n--\n\n"},
    {"contains", fastcall<flat_contains>(), kFastcall, "contains($self, id)\n--\n\n"},
    {"size", flat_size, METH_NOARGS,
     "size($self)\n--\n\n"
     "Number of vectors stored.\n\n"
     "`len(store)` is the Pythonic spelling; `size()` is what lumora_cpp and\n"
     "the wasm bindings expose. Both work here so neither spelling ties a\n"
     "program to one engine (#85)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"metric", flat_get_metric, nullptr,
     "The metric this index was built with.\n\n"
     "Use this to confirm the distance convention expected by queries.",
     nullptr},
    {"dimension", flat_get_dimension, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("FlatIndex(dim, metric=...)\n--\n\n"
                                  "Brute-force vector store with thread-safe k-NN search.")},
    {Py_tp_new, reinterpret_cast<void*>(flat_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(flat_dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_sq_length, reinterpret_cast<void*>(flat_length)},
    {Py_mp_length, reinterpret_cast<void*>(flat_length)},
    {0, nullptr},
};

PyType_Spec type_spec = {
    "lumora.FlatIndex",
    sizeof(FlatIndexObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

PyTypeObject* type = nullptr;

}  // namespace

PyTypeObject* flat_index_type() { return cached_type(type, type_spec); }

}  // namespace lumora::py
