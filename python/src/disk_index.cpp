// The DiskIndex class: the Python face of one StoreReader.
//
// Instances come only from the static `open`; the class cannot be called.
// The reader is immutable once opened, so the binding takes no lock: open,
// search, get and contains run with the interpreter lock released, and the
// plain field reads (size, len, metric, dimension) run with it held.
#include <Python.h>

#include <string>
#include <utility>

#include "class_support.h"
#include "disk/store_reader.h"
#include "module_types.h"

namespace lumora::py {

namespace {

// An instance owns its reader, built in `open`; destroying it (in
// tp_dealloc) unmaps the file.
const StoreReader& reader_of(PyObject* self) { return owned_by<StoreReader>(self); }

// Static: `self` is null, also when called through an instance.
PyObject* disk_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_guarded([&]() -> PyObject* {
    std::string path;
    if (!bind_path("DiskIndex.open()", args, nargs, kwnames, &path)) return nullptr;
    Result<StoreReader> opened = without_gil([&] { return StoreReader::open(path); });
    if (!opened) return raise_engine_error(opened.error());
    PyTypeObject* type = disk_index_type();
    if (type == nullptr) return nullptr;
    return new_owning<StoreReader>(type, std::move(*opened));  // on failure `opened` unmaps
  });
}

PyObject* disk_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  return search_k_nearest("DiskIndex.search()", reader_of(self), args, nargs, kwnames);
}

PyObject* disk_search_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  const StoreReader& reader = reader_of(self);
  return search_batch_k_nearest("DiskIndex.search_batch()", reader, reader.dimension(), args,
                                nargs, kwnames);
}

PyObject* disk_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return get_row("DiskIndex.get()", reader_of(self), args, nargs, kwnames);
}

PyObject* disk_get_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return get_row("DiskIndex.get_vector()", reader_of(self), args, nargs, kwnames);
}

PyObject* disk_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return with_id(
      "DiskIndex.contains()", reader_of(self), args, nargs, kwnames,
      [](const StoreReader& reader, uint64_t id) { return reader.contains(id); }, PyBool_FromLong);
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
    {"search_batch", fastcall<disk_search_batch>(), kFastcall,
     "search_batch($self, queries, k, *, threads=None)\n--\n\n"
     "Answers `search(queries[i], k)` for every row i at once, spread over\n"
     "`threads` threads (default: every processor this process may use; 1\n"
     "runs on the calling thread) with the GIL released. `queries`: 2-D\n"
     "float32 buffer of shape (n, dim) or sequence of float sequences.\n"
     "Returns `(ids, distances)`, numpy arrays of dtype uint64 and float32 and\n"
     "shape (n, min(k, len(self))); row i holds exactly the hits\n"
     "`search(queries[i], k)` returns, in the same order, with the same\n"
     "distances. Every row is checked as `search` checks its query; an error\n"
     "names the first bad row (\"queries[i]: ...\"). Needs numpy."},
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
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_owning<StoreReader>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_sq_length, reinterpret_cast<void*>(disk_length)},
    {Py_mp_length, reinterpret_cast<void*>(disk_length)},
    {0, nullptr},
};

PyType_Spec type_spec = {
    "lumora.DiskIndex",
    sizeof(OwningObject<StoreReader>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

PyTypeObject* type = nullptr;

}  // namespace

PyTypeObject* disk_index_type() { return cached_type(type, type_spec); }

}  // namespace lumora::py
