#include "numpy_results.h"

#include <cstring>

namespace lumora::py {

namespace {

// A new C-contiguous numpy array of `dtype` and shape (rows, width) holding
// the `rows * width` values at `source`.
PyObject* filled_array(PyObject* numpy, const char* dtype, uint64_t rows, uint64_t width,
                       const void* source, size_t element_size) {
  PyRef array(PyObject_CallMethod(numpy, "empty", "(KK)s", static_cast<unsigned long long>(rows),
                                  static_cast<unsigned long long>(width), dtype));
  if (!array) return nullptr;
  Py_buffer view;
  if (PyObject_GetBuffer(array.get(), &view, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) < 0) {
    return nullptr;
  }
  const size_t bytes = static_cast<size_t>(rows * width) * element_size;
  const bool fits = view.len == static_cast<Py_ssize_t>(bytes);
  if (fits && bytes != 0) std::memcpy(view.buf, source, bytes);
  PyBuffer_Release(&view);
  if (!fits) {
    PyErr_Format(PyExc_SystemError, "numpy.empty gave a buffer of an unexpected size for %s",
                 dtype);
    return nullptr;
  }
  return array.release();
}

}  // namespace

PyRef import_numpy(const char* function) {
  PyRef numpy(PyImport_ImportModule("numpy"));
  if (numpy || !PyErr_ExceptionMatches(PyExc_ImportError)) return numpy;
  PyObject* cause = PyErr_GetRaisedException();
  PyErr_Format(PyExc_ImportError, "%s needs numpy, which could not be imported", function);
  PyObject* error = PyErr_GetRaisedException();
  PyException_SetCause(error, cause);  // steals `cause`
  PyErr_SetRaisedException(error);
  return PyRef();
}

PyObject* table_to_arrays(PyObject* numpy, const BatchHits& table) {
  PyRef ids(filled_array(numpy, "uint64", table.rows, table.width, table.ids.data(),
                         sizeof(uint64_t)));
  if (!ids) return nullptr;
  PyRef distances(filled_array(numpy, "float32", table.rows, table.width,
                               table.distances.data(), sizeof(float)));
  if (!distances) return nullptr;
  return PyTuple_Pack(2, ids.get(), distances.get());
}

}  // namespace lumora::py
