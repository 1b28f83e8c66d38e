// Batch search results as numpy arrays.
//
// numpy is imported only here, when a batch method runs: importing lumora
// and every other member need nothing beyond CPython. The arrays are built
// through numpy's Python API and filled through the buffer protocol, so the
// extension is never compiled against numpy's headers.
#pragma once

#include <Python.h>

#include "batch_search.h"
#include "py_ref.h"

namespace lumora::py {

// The numpy module, or null with ImportError "<function> needs numpy, ..."
// (the import's own ImportError as its cause). Any other exception of the
// import propagates unchanged.
PyRef import_numpy(const char* function);

// (ids, distances): uint64 and float32 arrays of shape (rows, width) holding
// the table, padding included.
PyObject* table_to_arrays(PyObject* numpy, const BatchHits& table);

}  // namespace lumora::py
