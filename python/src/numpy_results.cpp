#include "numpy_results.h"

#include <cstring>

namespace lumora::py {

namespace {

// A new array of `dtype` and shape (rows, width) holding the rows * width
// values at `source`.
PyObject* filled_array(PyObject* numpy, NumpyDtype dtype, uint64_t rows, uint64_t width,
                       const void* source) {
  void* data;
  PyRef array(new_numpy_array(numpy, dtype, static_cast<Py_ssize_t>(rows),
                              static_cast<Py_ssize_t>(width), &data));
  if (!array) return nullptr;
  const size_t bytes = static_cast<size_t>(rows * width * dtype.item_size);
  if (bytes != 0) std::memcpy(data, source, bytes);
  return array.release();
}

}  // namespace

PyObject* table_to_arrays(PyObject* numpy, const BatchHits& table) {
  PyRef ids(filled_array(numpy, kUint64, table.rows, table.width, table.ids.data()));
  if (!ids) return nullptr;
  PyRef distances(filled_array(numpy, kFloat32, table.rows, table.width, table.distances.data()));
  if (!distances) return nullptr;
  return PyTuple_Pack(2, ids.get(), distances.get());
}

}  // namespace lumora::py
