// The DiskIndexBuilder class: the Python face of one StoreBuilder.
//
// The builder has no lock of its own, so the object carries one: add takes
// it exclusively; save, size, len and dimension take it shared, a save for
// its whole length, so adds issued meanwhile wait and miss that file. Every
// member releases the interpreter lock before taking the builder lock and
// re-acquires it only after letting that lock go: a thread waiting for the
// builder lock never holds the interpreter lock.
#include <Python.h>

#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <vector>

#include "arg_binder.h"
#include "conversions.h"
#include "disk/store_builder.h"
#include "error_mapping.h"
#include "guards.h"
#include "module_types.h"

namespace lumora::py {

namespace {

struct DiskIndexBuilderObject {
  PyObject_HEAD
  // Both constructed in tp_new once Create has succeeded, destroyed in
  // tp_dealloc. `lock` guards `builder`.
  std::shared_mutex lock;
  StoreBuilder builder;
};

DiskIndexBuilderObject& object_of(PyObject* self) {
  return *reinterpret_cast<DiskIndexBuilderObject*>(self);
}

// Runs `read(builder)` under the shared builder lock, the interpreter lock
// released throughout.
template <typename Read>
auto read_shared(PyObject* self, Read read) {
  DiskIndexBuilderObject& object = object_of(self);
  return without_gil([&] {
    std::shared_lock guard(object.lock);
    return read(object.builder);
  });
}

PyObject* builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return run_guarded([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"dim", true}, {"metric", false}};
    static constexpr Signature kSignature{"DiskIndexBuilder.__new__()", kParameters};
    PyObject* bound[2];
    if (!bind_tuple_dict(kSignature, args, kwargs, bound)) return nullptr;
    uint64_t dim;
    if (!noted(to_unsigned(bound[0], "size", &dim), "dim")) return nullptr;
    uint8_t metric;
    if (!noted(to_metric_code(bound[1], &metric), "metric")) return nullptr;
    // Creation reserves nothing, so the interpreter lock stays held.
    Result<StoreBuilder> created = StoreBuilder::create(dim, static_cast<Metric>(metric));
    if (!created) return raise_engine_error(created.error());
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    DiskIndexBuilderObject& object = object_of(self);
    new (&object.lock) std::shared_mutex();
    new (&object.builder) StoreBuilder(std::move(*created));
    return self;
  });
}

void builder_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  DiskIndexBuilderObject& object = object_of(self);
  object.builder.~StoreBuilder();
  object.lock.~shared_mutex();
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

PyObject* status_to_none(const Status& status) {
  if (!status) return raise_engine_error(status.error());
  Py_RETURN_NONE;
}

PyObject* builder_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  return run_guarded([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"id", true}, {"vector", true}};
    static constexpr Signature kSignature{"DiskIndexBuilder.add()", kParameters};
    PyObject* bound[2];
    if (!bind_fastcall(kSignature, args, nargs, kwnames, bound)) return nullptr;
    uint64_t id;
    if (!noted(to_unsigned(bound[0], "id", &id), "id")) return nullptr;
    std::vector<float> vector;
    if (!to_vector(bound[1], &vector)) return nullptr;
    DiskIndexBuilderObject& object = object_of(self);
    return status_to_none(without_gil([&] {
      std::unique_lock guard(object.lock);
      return object.builder.add(id, vector);
    }));
  });
}

PyObject* builder_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  return run_guarded([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"path", true}};
    static constexpr Signature kSignature{"DiskIndexBuilder.save()", kParameters};
    PyObject* bound[1];
    if (!bind_fastcall(kSignature, args, nargs, kwnames, bound)) return nullptr;
    std::string path;
    if (!noted(to_path(bound[0], &path), "path")) return nullptr;
    return status_to_none(
        read_shared(self, [&](const StoreBuilder& builder) { return builder.save(path); }));
  });
}

PyObject* builder_size(PyObject* self, PyObject*) {
  return run_guarded([&]() -> PyObject* {
    return size_to_int(
        read_shared(self, [](const StoreBuilder& builder) { return builder.size(); }));
  });
}

Py_ssize_t builder_length(PyObject* self) {
  return run_guarded([&]() -> Py_ssize_t {
    return size_to_length(
        read_shared(self, [](const StoreBuilder& builder) { return builder.size(); }));
  });
}

PyObject* builder_get_dimension(PyObject* self, void*) {
  return run_guarded([&]() -> PyObject* {
    return size_to_int(
        read_shared(self, [](const StoreBuilder& builder) { return builder.dimension(); }));
  });
}

template <auto Method>
constexpr PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Method));
}

constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef methods[] = {
    {"add", fastcall<builder_add>(), kFastcall, "add($self, id, vector)\n--\n\n"},
    {"save", fastcall<builder_save>(), kFastcall,
     "save($self, path)\n--\n\n"
     "Writes the store to `path`, atomically: built beside the destination\n"
     "and renamed in after an fsync. `path` may be a `str` or any\n"
     "`os.PathLike` \u2014 `pathlib.Path` included."},
    {"size", builder_size, METH_NOARGS, "size($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"dimension", builder_get_dimension, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("DiskIndexBuilder(dim, metric=...)\n--\n\n"
                                  "Builds a `DiskIndex` file. Vectors are held in memory until "
                                  "`save`; the\nmemory saving is on the reading side.")},
    {Py_tp_new, reinterpret_cast<void*>(builder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(builder_dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_sq_length, reinterpret_cast<void*>(builder_length)},
    {Py_mp_length, reinterpret_cast<void*>(builder_length)},
    {0, nullptr},
};

PyType_Spec type_spec = {
    "lumora.DiskIndexBuilder",
    sizeof(DiskIndexBuilderObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

PyTypeObject* type = nullptr;

}  // namespace

PyTypeObject* disk_index_builder_type() { return cached_type(type, type_spec); }

}  // namespace lumora::py
