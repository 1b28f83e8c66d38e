// What the ApproxIndex class shares with other binding units (the methods
// that save and load a graph live beside the graph persistence).
#pragma once

#include <Python.h>

#include <memory>

#include "approx/hnsw_index.h"

namespace lumora::py {

// The engine of an ApproxIndex object.
HnswIndex& approx_engine_of(PyObject* self);

// A new ApproxIndex object owning `engine`; null with an exception set when
// the object cannot be allocated.
PyObject* wrap_approx_engine(std::unique_ptr<HnswIndex> engine);

}  // namespace lumora::py
