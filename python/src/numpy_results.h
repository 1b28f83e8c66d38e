// Batch search results as numpy arrays, made by numpy_arrays (numpy is
// imported when a batch method runs, never at import time).
#pragma once

#include <Python.h>

#include "batch_search.h"
#include "numpy_arrays.h"

namespace lumora::py {

// (ids, distances): uint64 and float32 arrays of shape (rows, width) holding
// the table, padding included.
PyObject* table_to_arrays(PyObject* numpy, const BatchHits& table);

}  // namespace lumora::py
