// The ApproxIndex class. Placeholder: the class is registered with its doc
// string; its members arrive with the engine behind it.
#include <Python.h>

#include "module_types.h"

namespace lumora::py {

namespace {

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("ApproxIndex(dim, metric=..., capacity=100000, m=16, ef_construction=200, seed=42)\n--\n\nHNSW approximate nearest-neighbor index.")},
    {0, nullptr},
};

PyType_Spec type_spec = {
    "lumora.ApproxIndex",
    sizeof(PyObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

PyTypeObject* type = nullptr;

}  // namespace

PyTypeObject* approx_index_type() { return cached_type(type, type_spec); }

}  // namespace lumora::py
