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
#include <shared_mutex>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "byte_images.h"
#include "class_support.h"
#include "conveniences.h"
#include "file_errors.h"
#include "disk/store_builder.h"
#include "module_types.h"

namespace lumora::py {

namespace {

// What an instance owns, built in tp_new once creation has succeeded.
// `lock` guards `builder`.
struct LockedBuilder {
  explicit LockedBuilder(StoreBuilder&& created) noexcept(
      std::is_nothrow_move_constructible_v<StoreBuilder>)
      : builder(std::move(created)) {}

  std::shared_mutex lock;
  StoreBuilder builder;
};

LockedBuilder& object_of(PyObject* self) { return owned_by<LockedBuilder>(self); }

// Runs `read(builder)` under the shared builder lock, the interpreter lock
// released throughout.
template <typename Read>
auto read_shared(PyObject* self, Read read) {
  LockedBuilder& object = object_of(self);
  return without_gil([&] {
    std::shared_lock guard(object.lock);
    return read(object.builder);
  });
}

PyObject* builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return new_from_dim_and_metric<LockedBuilder>(
      "DiskIndexBuilder.__new__()", type, args, kwargs, [](uint64_t dim, uint8_t metric) {
        return StoreBuilder::create(dim, static_cast<Metric>(metric));
      });
}

PyObject* builder_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  return with_id_and_vector(
      "DiskIndexBuilder.add()", object_of(self), args, nargs, kwnames,
      [](LockedBuilder& object, uint64_t id, const std::vector<float>& vector) {
        std::unique_lock guard(object.lock);
        return object.builder.add(id, vector);
      });
}

// What add_batch adds to: the builder, under its lock held exclusively.
struct ExclusiveBuilder {
  LockedBuilder& object;
  Status add_batch(std::span<const uint64_t> ids, std::span<const float> values) {
    std::unique_lock guard(object.lock);
    return object.builder.add_batch(ids, values);
  }
  bool contains(uint64_t id) const {
    std::shared_lock guard(object.lock);
    return object.builder.contains(id);
  }
};

// The dimension never changes, so it is read without the builder lock. The
// builder checks a batch before it copies it, so it gets a copy of its own.
PyObject* builder_add_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  LockedBuilder& object = object_of(self);
  ExclusiveBuilder target{object};
  return add_batch<std::vector<float>>("DiskIndexBuilder.add_batch()", target, object.builder.dimension(), args,
                   nargs, kwnames);
}

PyObject* builder_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  LockedBuilder& object = object_of(self);
  return save_to_path("DiskIndexBuilder.save()", args, nargs, kwnames,
                      [&](const std::string& path) {
                        std::shared_lock guard(object.lock);
                        return object.builder.save(path);
                      });
}

// The builder lock is taken inside each pass of the encoding, whose passes
// release the interpreter lock themselves.
PyObject* builder_to_bytes(PyObject* self, PyObject*) {
  return run_guarded([&]() -> PyObject* {
    LockedBuilder& object = object_of(self);
    return encoded_bytes([&](ByteSink& sink) {
      std::shared_lock guard(object.lock);
      return object.builder.encode(sink);
    });
  });
}

PyObject* builder_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return decoded_from_buffer(
      "DiskIndexBuilder.from_bytes()", args, nargs, kwnames,
      [](std::span<const std::byte> bytes) -> Result<StoreBuilder> {
        Result<StoreFile> file = read_store_bytes(bytes);
        if (!file) return fail(std::move(file.error()));
        return StoreBuilder::from_store(*file);
      },
      new_from_decoded<LockedBuilder, StoreBuilder>(disk_index_builder_type, Reads::kStore));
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

PyObject* builder_repr(PyObject* self) {
  return run_guarded([&]() -> PyObject* {
    struct Fields {
      uint64_t dimension;
      Metric metric;
      uint64_t size;
    };
    const Fields fields = read_shared(self, [](const StoreBuilder& builder) {
      return Fields{builder.dimension(), builder.metric(), builder.size()};
    });
    return index_repr("DiskIndexBuilder", fields.dimension, fields.metric,
                      fields.size);
  });
}

PyMethodDef methods[] = {
    {"add", fastcall<builder_add>(), kFastcall, "add($self, id, vector)\n--\n\n"},
    {"add_batch", fastcall<builder_add_batch>(), kFastcall,
     "add_batch($self, ids, vectors)\n--\n\n"
     "Bulk add, in row order. `ids`: 1-D uint64/int64 buffer or int sequence;\n"
     "`vectors`: 2-D float32 buffer of shape (n, dim) or sequence of float\n"
     "sequences. Checked as `FlatIndex.add_batch` checks; all-or-nothing."},
    {"save", fastcall<builder_save>(), kFastcall,
     "save($self, path)\n--\n\n"
     "Writes the store to `path`, atomically: built beside the destination\n"
     "and renamed in after an fsync. `path` may be a `str` or any\n"
     "`os.PathLike` \u2014 `pathlib.Path` included."},
    {"size", builder_size, METH_NOARGS, "size($self)\n--\n\n"},
    {"to_bytes", builder_to_bytes, METH_NOARGS,
     "to_bytes($self)\n--\n\n"
     "The bytes `save` writes, as a `bytes` object."},
    {"from_bytes", fastcall<builder_from_bytes>(), METH_CLASS | kFastcall,
     "from_bytes($type, data)\n--\n\n"
     "A builder holding the rows of a store file's bytes, in any buffer,\n"
     "checked as `DiskIndex.open` checks a file, with the same messages."},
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
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_owning<LockedBuilder>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_sq_length, reinterpret_cast<void*>(builder_length)},
    {Py_mp_length, reinterpret_cast<void*>(builder_length)},
    {Py_tp_repr, reinterpret_cast<void*>(builder_repr)},
    {0, nullptr},
};

PyType_Spec type_spec = {
    "lumora.DiskIndexBuilder",
    sizeof(OwningObject<LockedBuilder>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

PyTypeObject* type = nullptr;

}  // namespace

PyTypeObject* disk_index_builder_type() { return cached_type(type, type_spec); }

}  // namespace lumora::py
