// The five classes of the module. Each is created once per process, on
// first use, and cached for the life of the process.
#pragma once

#include <Python.h>

#include <cstdint>

namespace lumora::py {

PyTypeObject* metric_type();
PyTypeObject* flat_index_type();
PyTypeObject* approx_index_type();
PyTypeObject* disk_index_type();
PyTypeObject* disk_index_builder_type();

// The single instance of the Metric member with this code (borrowed, never
// null once metric_type() has succeeded).
PyObject* metric_member(uint8_t code);

// Creates a heap type from `type_spec` once and caches it; null with an exception
// set when creation fails.
PyTypeObject* cached_type(PyTypeObject*& cache, PyType_Spec& type_spec);

}  // namespace lumora::py
