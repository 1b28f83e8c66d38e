// New numpy arrays for the members that return them (get_batch, ids).
//
// numpy is imported when such a member is called, through the Python API
// only: the module is built without numpy's headers, and `import lumora` and
// every other member work without numpy installed.
#pragma once

#include <Python.h>

namespace lumora::py {

// A numpy dtype by name, with the size of one item in bytes.
struct NumpyDtype {
  const char* name;
  Py_ssize_t item_size;
};

inline constexpr NumpyDtype kFloat32{"float32", 4};
inline constexpr NumpyDtype kUint64{"uint64", 8};

// A new, uninitialised, C-contiguous numpy array of `dtype` with shape
// (rows, cols), or (rows,) when cols is -1, made by numpy.empty. `*data_out`
// receives its writable buffer, which stays in place while the array lives.
// `function` names the caller in the ImportError raised when numpy cannot be
// imported ("<function> needs numpy, which could not be imported"). Null
// with an exception set on failure.
PyObject* new_numpy_array(const char* function, NumpyDtype dtype, Py_ssize_t rows,
                          Py_ssize_t cols, void** data_out);

}  // namespace lumora::py
