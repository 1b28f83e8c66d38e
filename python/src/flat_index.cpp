// The FlatIndex class: the Python face of one ExactIndex.
//
// Every entry point follows the same steps: bind the arguments, convert them
// in a fixed order, so the same bad call always raises the same error
// (attaching the argument note where the argument is named), release the
// interpreter lock around the engine call, then convert the result or raise
// the engine error. The engine orders concurrent calls with its own
// reader-writer lock; the binding adds none.
#include <Python.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "byte_images.h"
#include "class_support.h"
#include "member_docs.h"
#include "conveniences.h"
#include "file_errors.h"
#include "flat/exact_index.h"
#include "module_types.h"

namespace lumora::py {

namespace {

// Owned for the object's whole life. No method borrows the object
// exclusively (the engine locks itself), so no borrow flag is kept and calls
// from several threads run side by side.
using Owned = std::unique_ptr<ExactIndex>;

// The reference is borrowed from `self`, which owns the engine, so it must not be kept past the
// call. It is mutable; callers that only read narrow it to const themselves or in their lambda.
ExactIndex& engine_of(PyObject* self) { return *owned_by<Owned>(self); }

PyObject* flat_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return new_from_dim_and_metric<Owned>(
      "FlatIndex.__new__()", type, args, kwargs,
      [](uint64_t dim, uint8_t metric) {
        // The code becomes the enum value unchanged, and flat_get_metric casts back the same way.
        // The numbering of `Metric` must therefore match the member order in metric_type.cpp,
        // where 0 is L2, 1 is COSINE and 2 is DOT.
        return ExactIndex::create(dim, static_cast<Metric>(metric));
      });
}

PyObject* flat_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The lambda sees only a C++ id and a converted vector, never a Python object, so it can run
  // while the interpreter lock is released.
  return with_id_and_vector(
      "FlatIndex.add()", engine_of(self), args, nargs, kwnames,
      [](ExactIndex& engine, uint64_t id, const std::vector<float>& vector) {
        return engine.add(id, vector);
      });
}

PyObject* flat_add_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  ExactIndex& engine = engine_of(self);
  // The dimension is read without the index lock. That works because it is fixed at construction,
  // so no concurrent add or remove can change it.
  return add_batch("FlatIndex.add_batch()", engine, engine.dim(), args, nargs, kwnames);
}

PyObject* flat_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  return search_k_nearest("FlatIndex.search()", engine_of(self), args, nargs, kwnames);
}

PyObject* flat_search_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  const ExactIndex& engine = engine_of(self);
  return search_batch_k_nearest("FlatIndex.search_batch()", engine, engine.dim(), args, nargs,
                                kwnames);
}

PyObject* flat_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return get_row("FlatIndex.get()", engine_of(self), args, nargs, kwnames);
}

PyObject* flat_get_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  // Same helper and engine as flat_get; only the method name passed along differs, so a change to
  // one belongs in the other too.
  return get_row("FlatIndex.get_vector()", engine_of(self), args, nargs, kwnames);
}

PyObject* flat_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  // The lambda returns the engine's status untouched. Turning it into None or an exception is a
  // separate step, status_to_none, because that touches Python objects and so needs the
  // interpreter lock. A successful removal can reorder rows: removing b from a, b, c, d leaves a,
  // d, c.
  return with_id(
      "FlatIndex.remove()", engine_of(self), args, nargs, kwnames,
      [](ExactIndex& engine, uint64_t id) { return engine.remove(id); }, status_to_none);
}

PyObject* flat_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  // PyBool_FromLong serves directly as the converter: the engine's bool widens to 1 or 0 and comes
  // back as True or False.
  return with_id(
      "FlatIndex.contains()", engine_of(self), args, nargs, kwnames,
      [](const ExactIndex& engine, uint64_t id) { return engine.contains(id); }, PyBool_FromLong);
}

PyObject* flat_size(PyObject* self, PyObject*) { return size_without_gil(engine_of(self)); }

// Fills the length slots, which want a plain Py_ssize_t and not a Python int as flat_size returns.
// In these slots -1 means that an exception is set.
Py_ssize_t flat_length(PyObject* self) { return length_without_gil(engine_of(self)); }

PyObject* flat_get_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  ExactIndex& engine = engine_of(self);
  // The engine copies straight into `rows`, which has room for ids.size() * dim floats: 3 ids at
  // dimension 4 need 12. Rows follow the order of `ids`, not the order in the store.
  return rows_by_ids(
      "FlatIndex.get_batch()", engine, engine.dim(), args, nargs, kwnames,
      [](const ExactIndex& engine, std::span<const uint64_t> ids, std::span<float> rows) {
        return engine.get_batch(ids, rows);
      },
      status_to_none);
}

PyObject* flat_ids(PyObject* self, PyObject*) {
  // Two steps, because only the second may touch Python. The first lambda returns the ids by
  // value, so the array is built from a snapshot, and a removal on another thread cannot change it
  // halfway.
  return list_ids(
      engine_of(self), [](const ExactIndex& engine) { return engine.ids(); },
      [](const std::vector<uint64_t>& ids) { return ids_to_array("FlatIndex.ids()", ids); });
}

int flat_contains_key(PyObject* self, PyObject* key) {
  // Backs the `in` operator, whose slot returns a C int and not a Python bool: 1 for found, 0 for
  // absent, -1 with an exception set. Hence the int conversion where flat_contains uses
  // PyBool_FromLong.
  return contains_key(
      engine_of(self), key,
      [](const ExactIndex& engine, uint64_t id) { return engine.contains(id); },
      [](bool found) { return int{found}; });
}

// The engine holds the index lock shared for the whole save.
PyObject* flat_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const ExactIndex& engine = engine_of(self);
  // save_to_path deals only in paths, so the lambda captures the engine by reference. The capture
  // is valid because the engine lives as long as `self`.
  return save_to_path("FlatIndex.save()", args, nargs, kwnames,
                      [&](const std::string& path) { return engine.save(path); });
}

// Static, as ApproxIndex.load: the rows of a store file go into a new object.
PyObject* flat_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // A static method receives no class, so the type comes from flat_index_type. Nothing is lost by
  // that: the type spec does not allow subclasses, so no other class could be wanted.
  return read_from_path<Owned>(
      "FlatIndex.load()", args, nargs, kwnames,
      [](const std::string& path) { return ExactIndex::load(path); }, flat_index_type,
      Reads::kStore, "loading");
}

PyObject* flat_to_bytes(PyObject* self, PyObject*) {
  // There are no arguments to bind, so the body is guarded here directly: a fault or failed
  // allocation while encoding becomes a Python exception and a null result.
  return run_guarded([&]() -> PyObject* {
    const ExactIndex& engine = engine_of(self);
    return encoded_bytes([&](ByteSink& sink) { return engine.encode(sink); });
  });
}

PyObject* flat_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Decoding has two stages: the bytes are parsed into a StoreFile, then an index is built from
  // it. Either stage can fail, and no Python object is made inside the lambda. The class passed in
  // by METH_CLASS is ignored, as FlatIndex has no subclasses.
  return decoded_from_buffer(
      "FlatIndex.from_bytes()", args, nargs, kwnames,
      [](std::span<const std::byte> bytes) -> Result<std::unique_ptr<ExactIndex>> {
        Result<StoreFile> file = read_store_bytes(bytes);
        // The two stages have different Result types, so the error is moved out and wrapped again,
        // which keeps its content.
        if (!file) return fail(std::move(file.error()));
        return ExactIndex::from_store(*file);
      },
      new_from_decoded<Owned, Owned>(flat_index_type, Reads::kStore));
}

PyObject* flat_reduce(PyObject* self, PyObject*) {
  // The bytes are produced first, so when encoding fails the helper receives null with the
  // exception already set.
  return reduce_to_from_bytes(self, flat_to_bytes(self, nullptr));
}

PyObject* flat_repr(PyObject* self) {
  return run_guarded([&]() -> PyObject* {
    const ExactIndex& engine = engine_of(self);
    // size() may wait for the index lock, and no thread may do that while holding the interpreter
    // lock, or the two could deadlock. Only the number leaves the lambda; the text is built once
    // the interpreter lock is back.
    const uint64_t size = without_gil([&] { return engine.size(); });
    return index_repr("FlatIndex", engine.dim(), engine.metric(), size);
  });
}

// The two properties read fields fixed at construction: no lock, no release.
PyObject* flat_get_metric(PyObject* self, void*) {
  return run_guarded([&]() -> PyObject* {
    // metric_member gives a borrowed reference while a getter must return a new one, hence
    // Py_NewRef. Callers get the singleton itself, so comparing with `is` works. The members exist
    // by then because module setup creates Metric before FlatIndex.
    return Py_NewRef(metric_member(static_cast<uint8_t>(engine_of(self).metric())));
  });
}

PyObject* flat_get_dimension(PyObject* self, void*) {
  return run_guarded([&]() -> PyObject* { return size_to_int(engine_of(self).dim()); });
}

// Methods with arguments go through the fastcall wrapper; those marked METH_NOARGS match the C
// signature already and are listed bare. In each doc string, the part before `--` is the signature
// that Python's introspection reads. The type keeps pointers into this table, so it must have
// static storage.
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
    {"get_batch", fastcall<flat_get_batch>(), kFastcall,
     LUMORA_GET_BATCH_DOC("One lock hold; the GIL is\n"
                          "released while copying. ")},
    {"ids", flat_ids, METH_NOARGS,
     "ids($self)\n--\n\n"
     "The stored ids as a uint64 numpy array, in row order. Row order is not\n"
     "insertion order once anything is removed: `remove` moves the last row\n"
     "into the gap. Needs numpy."},
    {"search_batch", fastcall<flat_search_batch>(), kFastcall,
     "search_batch($self, queries, k, *, threads=None, allowed=None)\n--\n\n"
     LUMORA_SEARCH_BATCH_BODY " Needs numpy.\n\n" LUMORA_EXACT_ALLOWED_DOC("FlatIndex")},
    {"save", fastcall<flat_save>(), kFastcall,
     "save($self, path)\n--\n\n"
     "Writes the index to `path` as a disk store file: the bytes a\n"
     "`DiskIndexBuilder` given the same ids and vectors in row order writes,\n"
     "so `DiskIndex.open` maps it as well. Atomic, like every save."},
    {"load", fastcall<flat_load>(), METH_STATIC | kFastcall,
     "load(path)\n--\n\n"
     "Reads a disk store file (from `save` or `DiskIndexBuilder.save`) into\n"
     "memory, with every check `DiskIndex.open` makes; rows keep file order."},
    {"to_bytes", flat_to_bytes, METH_NOARGS,
     "to_bytes($self)\n--\n\n"
     "The bytes `save` writes, as a `bytes` object."},
    {"from_bytes", fastcall<flat_from_bytes>(), METH_CLASS | kFastcall,
     "from_bytes($type, data)\n--\n\n"
     "A new index from the bytes of a store file, in any buffer, checked as\n"
     "`load` checks a file, with the same messages."},
    {"__reduce__", flat_reduce, METH_NOARGS,
     "__reduce__($self)\n--\n\n"
     "Pickles through `to_bytes` and `from_bytes`, at every protocol."},
    {nullptr, nullptr, 0, nullptr},
};

// Null setters make both properties read-only: assigning to one raises AttributeError.
PyGetSetDef getset[] = {
    {"metric", flat_get_metric, nullptr,
     "The metric this index was built with.\n\n"
     "Use this to confirm the distance convention expected by queries.",
     nullptr},
    {"dimension", flat_get_dimension, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No comparison or hash slot is given, so two indexes are equal only when they are the same
// object.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("FlatIndex(dim, metric=...)\n--\n\n"
                                  "Brute-force vector store with thread-safe k-NN search.")},
    {Py_tp_new, reinterpret_cast<void*>(flat_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_owning<Owned>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_sq_length, reinterpret_cast<void*>(flat_length)},
    {Py_mp_length, reinterpret_cast<void*>(flat_length)},
    {Py_sq_contains, reinterpret_cast<void*>(flat_contains_key)},
    {Py_tp_repr, reinterpret_cast<void*>(flat_repr)},
    {0, nullptr},
};

// The size must be that of the OwningObject<Owned> that flat_new creates and dealloc_owning
// destroys. Without Py_TPFLAGS_BASETYPE the class cannot be subclassed, and the immutable flag
// refuses changes to its attributes. The text before the dot becomes `__module__`, which pickle
// uses to find the class.
PyType_Spec type_spec = {
    "lumora.FlatIndex",
    sizeof(OwningObject<Owned>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

// Null until flat_index_type first succeeds; the reference is then kept for good.
PyTypeObject* type = nullptr;

}  // namespace

// The result is borrowed from the cache, so callers must not release it. A failed creation leaves
// the cache null, and the next call tries again.
PyTypeObject* flat_index_type() { return cached_type(type, type_spec); }

}  // namespace lumora::py
