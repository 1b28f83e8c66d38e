// Module entry: multi-phase initialisation of the `lumora` extension.
#include <Python.h>

#include "conversions.h"
#include "module_types.h"
#include "py_ref.h"

namespace lumora::py {

namespace {

// From CMake's project() version, the one place the version is written.
constexpr const char* kVersion = LUMORA_VERSION;

// Sets the attribute. `value` is borrowed; null means the caller's
// construction of it failed and its exception stands.
bool add_attribute(PyObject* module, const char* name, PyObject* value) {
  if (value == nullptr) return false;
  return PyModule_AddObjectRef(module, name, value) == 0;
}

// The public names, in the order __all__ lists them.
bool set_all(PyObject* module) {
  PyRef all(Py_BuildValue("[ssssss]", "Metric", "FlatIndex", "ApproxIndex", "DiskIndex",
                          "DiskIndexBuilder", "__version__"));
  return all && PyModule_AddObjectRef(module, "__all__", all.get()) == 0;
}

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    raise_not_an_instance(module, "module");
    return -1;
  }
  PyRef version(PyUnicode_FromString(kVersion));
  const bool ok =
      add_attribute(module, "__version__", version.get()) &&
      add_attribute(module, "Metric", reinterpret_cast<PyObject*>(metric_type())) &&
      add_attribute(module, "FlatIndex", reinterpret_cast<PyObject*>(flat_index_type())) &&
      add_attribute(module, "ApproxIndex", reinterpret_cast<PyObject*>(approx_index_type())) &&
      add_attribute(module, "DiskIndex", reinterpret_cast<PyObject*>(disk_index_type())) &&
      add_attribute(module, "DiskIndexBuilder",
                    reinterpret_cast<PyObject*>(disk_index_builder_type())) &&
      set_all(module);
  return ok ? 0 : -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    // The classes are process-wide singletons, so one interpreter only.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "lumora",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace lumora::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_lumora() {
  return PyModuleDef_Init(&lumora::py::module_def);
}
