// to_bytes, from_bytes and pickling: an index as the bytes of its file,
// held in memory.
//
// to_bytes counts the file's bytes first and then writes them straight into
// the new bytes object, so no second copy is ever made; both passes run with
// the interpreter lock released, each under one hold of the index's lock,
// and an index whose size changed between them is encoded again.
// from_bytes reads a C-contiguous buffer in place, with the interpreter
// lock released, holding the buffer (so it stays alive and cannot be
// resized) until the decoding is done; any other buffer is first copied into
// a bytes object.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "arg_binder.h"
#include "class_support.h"
#include "file_errors.h"
#include "file_format.h"
#include "guards.h"
#include "internal_fault.h"
#include "memory_sink.h"
#include "py_ref.h"

namespace lumora::py {

// A bytes object of what `encode(sink)` writes into a ByteSink.
template <typename Encode>
PyObject* encoded_bytes(Encode encode) {
  for (;;) {
    CountingSink counter;
    const auto counted = without_gil([&] { return encode(counter); });
    check_invariant(counted.has_value(), "counting the bytes of an encoding cannot fail");
    if (counter.count() > static_cast<uint64_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
    PyRef bytes(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(counter.count())));
    if (!bytes) return nullptr;
    SpanSink sink({reinterpret_cast<std::byte*>(PyBytes_AS_STRING(bytes.get())),
                   static_cast<size_t>(counter.count())});
    const auto written = without_gil([&] { return encode(sink); });
    check_invariant(written.has_value() || sink.overflowed(),
                    "filling the bytes of an encoding fails only when they run out");
    if (sink.exact()) return bytes.release();
  }
}

// Binds the one `data` argument of from_bytes and runs `decode(bytes)` on
// its buffer with the interpreter lock released; `make(decoded, found)`
// then turns the outcome into the new object, with the interpreter lock
// held, `found` being the format the bytes announce (for its error notes).
template <typename Decode, typename Make>
PyObject* decoded_from_buffer(const char* function, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames, Decode decode, Make make) {
  return run_guarded([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"data", true}};
    PyObject* bound[1];
    if (!bind_fastcall(Signature{function, kParameters}, args, nargs, kwnames, bound)) {
      return nullptr;
    }
    PyRef data(Py_NewRef(bound[0]));
    Py_buffer view;
    if (PyObject_GetBuffer(data.get(), &view, PyBUF_C_CONTIGUOUS) != 0) {
      // A buffer that is not contiguous (a strided array) is copied once.
      if (!PyObject_CheckBuffer(data.get())) return nullptr;
      PyErr_Clear();
      data = PyRef(PyBytes_FromObject(data.get()));
      if (!data || PyObject_GetBuffer(data.get(), &view, PyBUF_C_CONTIGUOUS) != 0) return nullptr;
    }
    const std::span<const std::byte> bytes(static_cast<const std::byte*>(view.buf),
                                           static_cast<size_t>(view.len));
    auto decoded = without_gil([&] { return decode(bytes); });
    const FileFormat found = file_format_of(bytes.first(std::min<size_t>(bytes.size(), 8)));
    PyBuffer_Release(&view);
    return make(std::move(decoded), found);
  });
}

// The `make` of decoded_from_buffer for a class whose instances own an
// `Owned` built from the decoded `Value`: a new instance of `type()`, or the
// decoding error raised with the note for bytes of the other kind of file.
template <typename Owned, typename Value>
auto new_from_decoded(PyTypeObject* (*type)(), Reads reads) {
  return [type, reads](Result<Value> decoded, FileFormat found) -> PyObject* {
    if (!decoded) return raise_bytes_error(decoded.error(), found, reads);
    PyTypeObject* made = type();
    if (made == nullptr) return nullptr;
    return new_owning<Owned>(made, std::move(*decoded));
  };
}

// __reduce__ of a class with from_bytes: (cls.from_bytes, (self.to_bytes(),)),
// `bytes` being the new reference to_bytes returned (or null).
inline PyObject* reduce_to_from_bytes(PyObject* self, PyObject* bytes) {
  PyRef data(bytes);
  if (!data) return nullptr;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
  PyRef from_bytes(PyObject_GetAttrString(type, "from_bytes"));
  if (!from_bytes) return nullptr;
  return Py_BuildValue("(O(O))", from_bytes.get(), data.get());
}

}  // namespace lumora::py
