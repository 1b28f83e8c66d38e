/*
 * Builds id arrays and repr text for the index classes and turns `in` keys into ids; contains_key
 * runs the engine only when key_to_id gives 1.
 */
#include "conveniences.h"

#include <cstring>

#include "module_types.h"

namespace lumora::py {

PyObject* ids_to_array(const char* function, const std::vector<uint64_t>& ids) {
  void* data;
  PyObject* array =
      new_numpy_array(function, kUint64, static_cast<Py_ssize_t>(ids.size()), -1, &data);
  if (array == nullptr) return nullptr;
  // An empty vector's data() may be null, which memcpy must not receive even for zero bytes.
  if (!ids.empty()) {
    without_gil([&] { std::memcpy(data, ids.data(), ids.size() * sizeof(uint64_t)); });
  }
  return array;
}

int key_to_id(PyObject* key, uint64_t* id) {
  if (to_unsigned(key, "id", id)) return 1;
  // A key of -1 arrives here as to_unsigned's ValueError, a str as TypeError; both give 0.
  if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
      PyErr_ExceptionMatches(PyExc_OverflowError)) {
    PyErr_Clear();
    return 0;
  }
  return -1;
}

PyObject* index_repr(const char* class_name, uint64_t dim, Metric metric, uint64_t size,
                     const std::string& more) {
  // %llu needs unsigned long long, and uint64_t may be another type, hence the casts.
  return PyUnicode_FromFormat("<lumora.%s dim=%llu metric=%R size=%llu%s>", class_name,
                              static_cast<unsigned long long>(dim), metric_member(static_cast<uint8_t>(metric)),
                              static_cast<unsigned long long>(size), more.c_str());
}

}  // namespace lumora::py
