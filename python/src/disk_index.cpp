// The DiskIndex class: the Python face of one StoreReader.
//
// Instances come only from the static `open`; the class cannot be called.
// The reader is immutable once opened, so the binding takes no lock: open,
// search, get and contains run with the interpreter lock released, and the
// plain field reads (size, len, metric, dimension) run with it held.
#include <Python.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "arg_binder.h"
#include "conversions.h"
#include "disk/store_reader.h"
#include "error_mapping.h"
#include "guards.h"
#include "module_types.h"

namespace lumora::py {

namespace {

struct DiskIndexObject {
  PyObject_HEAD
  // Constructed in `open` right after allocation, destroyed in tp_dealloc
  // (which unmaps the file). Never replaced.
  StoreReader reader;
};

const StoreReader& reader_of(PyObject* self) {
  return reinterpret_cast<DiskIndexObject*>(self)->reader;
}

// Static: `self` is null, also when called through an instance.
PyObject* disk_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_guarded([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"path", true}};
    static constexpr Signature kSignature{"DiskIndex.open()", kParameters};
    PyObject* bound[1];
    if (!bind_fastcall(kSignature, args, nargs, kwnames, bound)) return nullptr;
    std::string path;
    if (!noted(to_path(bound[0], &path), "path")) return nullptr;
    Result<StoreReader> opened = without_gil([&] { return StoreReader::open(path); });
    if (!opened) return raise_engine_error(opened.error());
    PyTypeObject* type = disk_index_type();
    if (type == nullptr) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;  // `opened` unmaps the file
    new (&reinterpret_cast<DiskIndexObject*>(self)->reader) StoreReader(std::move(*opened));
    return self;
  });
}

void disk_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<DiskIndexObject*>(self)->reader.~StoreReader();
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

PyObject* disk_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  return run_guarded([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"query", true}, {"k", true}};
    static constexpr Signature kSignature{"DiskIndex.search()", kParameters};
    PyObject* bound[2];
    if (!bind_fastcall(kSignature, args, nargs, kwnames, bound)) return nullptr;
    uint64_t k;
    if (!noted(to_unsigned(bound[1], "size", &k), "k")) return nullptr;
    std::vector<float> query;
    if (!to_vector(bound[0], &query)) return nullptr;
    const StoreReader& reader = reader_of(self);
    Result<std::vector<SearchHit>> hits = without_gil([&] { return reader.search(query, k); });
    if (!hits) return raise_engine_error(hits.error());
    return hits_to_list(*hits);
  });
}

// The methods that take one id: bind and convert it, then run
// `operation(reader, id)` with the interpreter lock released and convert its
// outcome with `to_python`.
template <typename Operation, typename ToPython>
PyObject* with_id(const Signature& signature, PyObject* self, PyObject* const* args,
                  Py_ssize_t nargs, PyObject* kwnames, Operation operation,
                  ToPython to_python) {
  return run_guarded([&]() -> PyObject* {
    PyObject* bound[1];
    if (!bind_fastcall(signature, args, nargs, kwnames, bound)) return nullptr;
    uint64_t id;
    if (!noted(to_unsigned(bound[0], "id", &id), "id")) return nullptr;
    const StoreReader& reader = reader_of(self);
    return to_python(without_gil([&] { return operation(reader, id); }));
  });
}

constexpr Parameter kIdParameter[] = {{"id", true}};

PyObject* get_row(const Signature& signature, PyObject* self, PyObject* const* args,
                  Py_ssize_t nargs, PyObject* kwnames) {
  return with_id(
      signature, self, args, nargs, kwnames,
      [](const StoreReader& reader, uint64_t id) { return reader.get(id); },
      [](const Result<std::vector<float>>& row) -> PyObject* {
        if (!row) return raise_engine_error(row.error());
        return floats_to_list(*row);
      });
}

PyObject* disk_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature kSignature{"DiskIndex.get()", kIdParameter};
  return get_row(kSignature, self, args, nargs, kwnames);
}

PyObject* disk_get_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  static constexpr Signature kSignature{"DiskIndex.get_vector()", kIdParameter};
  return get_row(kSignature, self, args, nargs, kwnames);
}

PyObject* disk_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  static constexpr Signature kSignature{"DiskIndex.contains()", kIdParameter};
  return with_id(
      kSignature, self, args, nargs, kwnames,
      [](const StoreReader& reader, uint64_t id) { return reader.contains(id); },
      [](bool present) { return PyBool_FromLong(present); });
}

// size, len, metric and dimension read fields fixed at open: no release.
PyObject* disk_size(PyObject* self, PyObject*) {
  return run_guarded([&]() -> PyObject* { return size_to_int(reader_of(self).size()); });
}

Py_ssize_t disk_length(PyObject* self) {
  return run_guarded([&]() -> Py_ssize_t { return size_to_length(reader_of(self).size()); });
}

PyObject* disk_get_metric(PyObject* self, void*) {
  return run_guarded([&]() -> PyObject* {
    return Py_NewRef(metric_member(static_cast<uint8_t>(reader_of(self).metric())));
  });
}

PyObject* disk_get_dimension(PyObject* self, void*) {
  return run_guarded([&]() -> PyObject* { return size_to_int(reader_of(self).dimension()); });
}

template <auto Method>
constexpr PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Method));
}

constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef methods[] = {
    {"open", fastcall<disk_open>(), METH_STATIC | kFastcall,
     "open(path)\n--\n\n"
     "Maps the store at `path`.\n\n"
     "Validates the header and every stored value, so this is linear in the\n"
     "corpus rather than a constant-cost mapping.\n\n"
     "`path` may be a `str` or any `os.PathLike` \u2014 `pathlib.Path` included.\n\n"
     "The caller must keep the underlying file's contents and length unchanged,\n"
     "in every process, from before this call until the index is released.\n"
     "In-place writes or truncation can cause undefined behavior or crash the\n"
     "process. `DiskIndexBuilder.save` safely replaces the file atomically,\n"
     "leaving existing mappings intact."},
    {"search", fastcall<disk_search>(), kFastcall, "search($self, query, k)\n--\n\n"},
    {"get", fastcall<disk_get>(), kFastcall, "get($self, id)\n--\n\n"},
    {"get_vector", fastcall<disk_get_vector>(), kFastcall,
     "get_vector($self, id)\n--\n\n"
     "The same operation as `get`, under the spelling `ApproxIndex` uses.\n"
     "Both exist so a program is not tied to one index type (#85)."},
    {"contains", fastcall<disk_contains>(), kFastcall, "contains($self, id)\n--\n\n"},
    {"size", disk_size, METH_NOARGS, "size($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"metric", disk_get_metric, nullptr,
     "The metric this index was built with.\n\n"
     "Worth having on a loaded index: `open` reads the metric out of the\n"
     "file, and without this the caller cannot check that their query\n"
     "convention matches.",
     nullptr},
    {"dimension", disk_get_dimension, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Exact search over a memory-mapped file. Read-only; build one with\n"
                       "`DiskIndexBuilder`.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(disk_dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_sq_length, reinterpret_cast<void*>(disk_length)},
    {Py_mp_length, reinterpret_cast<void*>(disk_length)},
    {0, nullptr},
};

PyType_Spec type_spec = {
    "lumora.DiskIndex",
    sizeof(DiskIndexObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

PyTypeObject* type = nullptr;

}  // namespace

PyTypeObject* disk_index_type() { return cached_type(type, type_spec); }

}  // namespace lumora::py
