// New numpy arrays for the members that return them (get_batch, ids,
// search_batch).
//
// numpy is imported when such a member is called, through the Python API
// only: the module is built without numpy's headers, and `import lumora` and
// every other member work without numpy installed.
#pragma once

#include <Python.h>

#include "py_ref.h"

namespace lumora::py {

// A numpy dtype by name, with the size of one item in bytes.
struct NumpyDtype {
  const char* name;
  Py_ssize_t item_size;
};

inline constexpr NumpyDtype kFloat32{"float32", 4};
inline constexpr NumpyDtype kUint64{"uint64", 8};

// The numpy module, or null with ImportError "<function> needs numpy, which
// could not be imported" (the import's own ImportError as its cause). Any
// other exception of the import (KeyboardInterrupt, MemoryError) propagates
// unchanged.
PyRef import_numpy(const char* function);

// A new, uninitialised, C-contiguous array of `dtype` with shape (rows,
// cols), or (rows,) when cols is -1, made by `numpy`.empty. `*data_out`
// receives its writable buffer, which stays in place while the array lives.
// Null with an exception set on failure.
PyObject* new_numpy_array(PyObject* numpy, NumpyDtype dtype, Py_ssize_t rows, Py_ssize_t cols,
                          void** data_out);

// The same after importing numpy, `function` naming the caller as above.
PyObject* new_numpy_array(const char* function, NumpyDtype dtype, Py_ssize_t rows,
                          Py_ssize_t cols, void** data_out);

}  // namespace lumora::py
