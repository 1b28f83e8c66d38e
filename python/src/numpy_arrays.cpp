#include "numpy_arrays.h"

#include "py_ref.h"

namespace lumora::py {

namespace {

PyObject* shape_of(Py_ssize_t rows, Py_ssize_t cols) {
  return cols < 0 ? Py_BuildValue("(n)", rows) : Py_BuildValue("(nn)", rows, cols);
}

}  // namespace

PyRef import_numpy(const char* function) {
  PyRef numpy(PyImport_ImportModule("numpy"));
  if (numpy || !PyErr_ExceptionMatches(PyExc_ImportError)) return numpy;
  PyRef cause(PyErr_GetRaisedException());
  PyErr_Format(PyExc_ImportError, "%s needs numpy, which could not be imported", function);
  PyRef raised(PyErr_GetRaisedException());
  PyException_SetCause(raised.get(), cause.release());  // steals the cause
  PyErr_SetRaisedException(raised.release());
  return PyRef();
}

PyObject* new_numpy_array(const char* function, NumpyDtype dtype, Py_ssize_t rows,
                          Py_ssize_t cols, void** data_out) {
  PyRef numpy(import_numpy(function));
  if (!numpy) return nullptr;
  return new_numpy_array(numpy.get(), dtype, rows, cols, data_out);
}

PyObject* new_numpy_array(PyObject* numpy, NumpyDtype dtype, Py_ssize_t rows, Py_ssize_t cols,
                          void** data_out) {
  PyRef empty(PyObject_GetAttrString(numpy, "empty"));
  if (!empty) return nullptr;
  PyRef shape(shape_of(rows, cols));
  if (!shape) return nullptr;
  PyRef dtype_name(PyUnicode_FromString(dtype.name));
  if (!dtype_name) return nullptr;
  PyObject* call_args[] = {shape.get(), dtype_name.get()};
  PyRef array(PyObject_Vectorcall(empty.get(), call_args, 2, nullptr));
  if (!array) return nullptr;

  Py_buffer view;
  if (PyObject_GetBuffer(array.get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) {
    return nullptr;
  }
  // Whatever answers to numpy.empty must have handed back exactly the bytes
  // asked for before anything is written into them.
  Py_ssize_t bytes;
  const bool fits = !__builtin_mul_overflow(rows, cols < 0 ? 1 : cols, &bytes) &&
                    !__builtin_mul_overflow(bytes, dtype.item_size, &bytes);
  if (!fits || view.len != bytes || view.readonly) {
    PyBuffer_Release(&view);
    PyErr_SetString(PyExc_SystemError, "numpy.empty returned a buffer of an unexpected size");
    return nullptr;
  }
  *data_out = view.buf;
  // The array owns its data and only we hold it, so nothing can resize it:
  // the pointer stays valid after the view is released.
  PyBuffer_Release(&view);
  return array.release();
}

}  // namespace lumora::py
