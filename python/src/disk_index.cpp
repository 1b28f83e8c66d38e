// The DiskIndex class: the Python face of one StoreReader.
//
// Instances come only from the static `open`; the class cannot be called.
// The reader is immutable once opened; the one lock the object carries only
// keeps the reader in place until close() (see OpenedStore). open, search,
// get, contains, get_batch and ids run with the interpreter lock released;
// the plain field reads (size, len, metric, dimension, repr) run with it
// held.
#include <Python.h>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "class_support.h"
#include "member_docs.h"
#include "conveniences.h"
#include "file_errors.h"
#include "disk/store_reader.h"
#include "module_types.h"

namespace lumora::py {

namespace {

constexpr char kClosedMessage[] = "DiskIndex is closed";

// What an instance owns: the reader built in `open`, until close().
//
// `lock` guards `reader`. Every use of the reader holds it shared -- search,
// get, contains, get_batch, ids, and any member added later (a search_batch
// must too) -- and takes it only after releasing the interpreter lock (see
// read_open), so no thread waits for it while holding the interpreter lock.
// close() holds it exclusively while it destroys the reader, which unmaps
// the file: a search running in another thread finishes before the mapping
// goes, and one starting afterwards finds no reader.
//
// `closed` is set by close() with the interpreter lock held, before the
// reader goes. The members that keep the interpreter lock test it and read
// the copies of the header fields below instead of the reader.
struct OpenedStore {
  explicit OpenedStore(StoreReader&& opened) noexcept(
      std::is_nothrow_move_constructible_v<StoreReader>)
      : reader(std::move(opened)),
        size(reader->size()),
        dimension(reader->dimension()),
        metric(reader->metric()) {}

  mutable std::shared_mutex lock;
  std::optional<StoreReader> reader;
  bool closed = false;
  const uint64_t size;
  const uint64_t dimension;
  const Metric metric;
};

OpenedStore& store_of(PyObject* self) { return owned_by<OpenedStore>(self); }

// Runs `read(reader)` under the shared lock; empty once the store is closed.
// Called with the interpreter lock released.
template <typename Read>
auto read_open(const OpenedStore& store, Read read)
    -> std::optional<decltype(read(std::declval<const StoreReader&>()))> {
  std::shared_lock guard(store.lock);
  if (!store.reader) return std::nullopt;
  return read(*store.reader);
}

void raise_closed() { PyErr_SetString(PyExc_ValueError, kClosedMessage); }

// Adapts the conversion of a reader's outcome to the outcome of read_open:
// an empty one raises the closed error.
template <typename Convert>
auto unless_closed(Convert convert) {
  return [convert](const auto& outcome) {
    using Converted = decltype(convert(*outcome));
    if (!outcome) {
      raise_closed();
      return failure_value<Converted>();
    }
    return convert(*outcome);
  };
}

// For the members that keep the interpreter lock: false with the closed
// error raised once close() has run.
bool check_open(const OpenedStore& store) {
  if (store.closed) raise_closed();
  return !store.closed;
}

// Static: `self` is null, also when called through an instance.
PyObject* disk_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return read_from_path<OpenedStore>(
      "DiskIndex.open()", args, nargs, kwnames,
      [](const std::string& path) { return StoreReader::open(path); }, disk_index_type,
      Reads::kStore, "opening");
}

PyObject* disk_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  return with_query_and_k(
      "DiskIndex.search()", store_of(self), args, nargs, kwnames,
      [](const OpenedStore& store, const std::vector<float>& query, uint64_t k) {
        return read_open(store,
                         [&](const StoreReader& reader) { return reader.search(query, k); });
      },
      unless_closed(found_to_list));
}

// get and get_vector: one operation under two spellings.
PyObject* open_row(const char* function, PyObject* self, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames) {
  return with_id(
      function, store_of(self), args, nargs, kwnames,
      [](const OpenedStore& store, uint64_t id) {
        return read_open(store, [id](const StoreReader& reader) { return reader.get(id); });
      },
      unless_closed(row_to_list));
}

PyObject* disk_search_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  const OpenedStore& store = store_of(self);
  return search_batch_k_nearest(
      "DiskIndex.search_batch()", store, store.dimension, args, nargs, kwnames,
      [](const OpenedStore& store, QueryRows queries, uint64_t k, size_t threads,
         const std::vector<uint64_t>* allowed) {
        return read_open(store, [&](const StoreReader& reader) {
          return search_engine_batch(reader, queries, k, threads, allowed);
        });
      },
      [](PyObject* numpy, const auto& outcome) -> PyObject* {
        if (!outcome) {
          raise_closed();
          return nullptr;
        }
        return batch_to_arrays(numpy, *outcome);
      });
}

PyObject* disk_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return open_row("DiskIndex.get()", self, args, nargs, kwnames);
}

PyObject* disk_get_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return open_row("DiskIndex.get_vector()", self, args, nargs, kwnames);
}

std::optional<bool> open_contains(const OpenedStore& store, uint64_t id) {
  return read_open(store, [id](const StoreReader& reader) { return reader.contains(id); });
}

PyObject* disk_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return with_id("DiskIndex.contains()", store_of(self), args, nargs, kwnames, open_contains,
                 unless_closed([](bool found) { return PyBool_FromLong(found); }));
}

int disk_contains_key(PyObject* self, PyObject* key) {
  return contains_key(store_of(self), key, open_contains,
                      unless_closed([](bool found) { return int{found}; }));
}

PyObject* disk_get_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  OpenedStore& store = store_of(self);
  return rows_by_ids(
      "DiskIndex.get_batch()", store, store.dimension, args, nargs, kwnames,
      [](const OpenedStore& store, std::span<const uint64_t> ids, std::span<float> rows) {
        return read_open(store,
                         [&](const StoreReader& reader) { return reader.get_batch(ids, rows); });
      },
      unless_closed(status_to_none));
}

PyObject* disk_ids(PyObject* self, PyObject*) {
  return list_ids(
      store_of(self),
      [](const OpenedStore& store) {
        return read_open(store, [](const StoreReader& reader) { return reader.ids(); });
      },
      unless_closed(
          [](const std::vector<uint64_t>& ids) { return ids_to_array("DiskIndex.ids()", ids); }));
}

// Unmaps the file once no other thread reads it; idempotent.
PyObject* disk_close(PyObject* self, PyObject*) {
  return run_guarded([&]() -> PyObject* {
    OpenedStore& store = store_of(self);
    store.closed = true;
    without_gil([&] {
      std::unique_lock guard(store.lock);
      store.reader.reset();
    });
    Py_RETURN_NONE;
  });
}

PyObject* disk_enter(PyObject* self, PyObject*) {
  if (!check_open(store_of(self))) return nullptr;
  return Py_NewRef(self);
}

PyObject* disk_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  return run_guarded([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {
        {"exc_type", true}, {"exc_value", true}, {"traceback", true}};
    PyObject* bound[3];
    if (!bind_fastcall(Signature{"DiskIndex.__exit__()", kParameters}, args, nargs, kwnames,
                       bound)) {
      return nullptr;
    }
    PyRef closed(disk_close(self, nullptr));
    if (!closed) return nullptr;
    Py_RETURN_FALSE;
  });
}

// size, len, metric, dimension and repr read the header fields copied at
// open: no release, no lock.
PyObject* disk_size(PyObject* self, PyObject*) {
  return run_guarded([&]() -> PyObject* {
    const OpenedStore& store = store_of(self);
    if (!check_open(store)) return nullptr;
    return size_to_int(store.size);
  });
}

Py_ssize_t disk_length(PyObject* self) {
  return run_guarded([&]() -> Py_ssize_t {
    const OpenedStore& store = store_of(self);
    if (!check_open(store)) return -1;
    return size_to_length(store.size);
  });
}

PyObject* disk_get_metric(PyObject* self, void*) {
  return run_guarded([&]() -> PyObject* {
    const OpenedStore& store = store_of(self);
    if (!check_open(store)) return nullptr;
    return Py_NewRef(metric_member(static_cast<uint8_t>(store.metric)));
  });
}

PyObject* disk_get_dimension(PyObject* self, void*) {
  return run_guarded([&]() -> PyObject* {
    const OpenedStore& store = store_of(self);
    if (!check_open(store)) return nullptr;
    return size_to_int(store.dimension);
  });
}

PyObject* disk_repr(PyObject* self) {
  return run_guarded([&]() -> PyObject* {
    const OpenedStore& store = store_of(self);
    if (store.closed) return PyUnicode_FromString("<lumora.DiskIndex closed>");
    return index_repr("DiskIndex", store.dimension, store.metric,
                      store.size);
  });
}

// A mapping belongs to one process and its file to one machine, so an open
// store does not travel: pickling (and copy, deepcopy) says what does.
PyObject* disk_reduce(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError,
                  "cannot pickle 'lumora.DiskIndex' object: a memory mapping does not travel; "
                  "pickle the path and call DiskIndex.open(path) again, or use "
                  "FlatIndex.load(path) for an index that pickles");
  return nullptr;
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
    {"__reduce__", disk_reduce, METH_NOARGS,
     "__reduce__($self)\n--\n\n"
     "Refuses: a mapping does not travel. Pickle the path and `open` it\n"
     "again, or use `FlatIndex.load(path)`."},
    {"get", fastcall<disk_get>(), kFastcall, "get($self, id)\n--\n\n"},
    {"get_vector", fastcall<disk_get_vector>(), kFastcall,
     "get_vector($self, id)\n--\n\n"
     "The same operation as `get`, under the spelling `ApproxIndex` uses.\n"
     "Both exist so a program is not tied to one index type (#85)."},
    {"contains", fastcall<disk_contains>(), kFastcall, "contains($self, id)\n--\n\n"},
    {"size", disk_size, METH_NOARGS, "size($self)\n--\n\n"},
    {"get_batch", fastcall<disk_get_batch>(), kFastcall,
     LUMORA_GET_BATCH_DOC("The GIL is released while\n"
                          "copying. ")},
    {"ids", disk_ids, METH_NOARGS,
     "ids($self)\n--\n\n"
     "The stored ids as a uint64 numpy array, in file order. Needs numpy."},
    {"close", disk_close, METH_NOARGS,
     "close($self)\n--\n\n"
     "Releases the mapping; calling it again does nothing.\n\n"
     "Waits for searches running in other threads to finish first. Afterwards\n"
     "every other member raises ValueError(\"DiskIndex is closed\")."},
    {"__enter__", disk_enter, METH_NOARGS, "__enter__($self)\n--\n\nReturns the index."},
    {"__exit__", fastcall<disk_exit>(), kFastcall,
     "__exit__($self, exc_type, exc_value, traceback)\n--\n\n"
     "Closes the index; exceptions propagate."},
    {"search_batch", fastcall<disk_search_batch>(), kFastcall,
     "search_batch($self, queries, k, *, threads=None, allowed=None)\n--\n\n"
     LUMORA_SEARCH_BATCH_BODY " Needs numpy.\n\n" LUMORA_EXACT_ALLOWED_DOC("DiskIndex")},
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
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_owning<OpenedStore>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_sq_length, reinterpret_cast<void*>(disk_length)},
    {Py_mp_length, reinterpret_cast<void*>(disk_length)},
    {Py_sq_contains, reinterpret_cast<void*>(disk_contains_key)},
    {Py_tp_repr, reinterpret_cast<void*>(disk_repr)},
    {0, nullptr},
};

PyType_Spec type_spec = {
    "lumora.DiskIndex",
    sizeof(OwningObject<OpenedStore>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

PyTypeObject* type = nullptr;

}  // namespace

PyTypeObject* disk_index_type() { return cached_type(type, type_spec); }

}  // namespace lumora::py
