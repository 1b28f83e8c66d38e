/*
 * Turns a Python `threads` argument into a count in two steps: convert picks the value or sets the
 * exception, then noted receives its success flag and the argument's name.
 */
#include "thread_count.h"

#include <algorithm>

#include "conversions.h"
#include "py_ref.h"
#include "thread_pool.h"

namespace lumora::py {

namespace {

bool convert(PyObject* object, size_t* out) {
  if (object == nullptr || object == Py_None) {
    *out = usable_processors();
    return true;
  }
  if (!PyIndex_Check(object)) {
    PyErr_Format(PyExc_TypeError, "threads must be an int or None, not '%s'",
                 Py_TYPE(object)->tp_name);
    return false;
  }
  const PyRef integer(PyNumber_Index(object));
  if (!integer) return false;
  int overflow;
  const long long value = PyLong_AsLongLongAndOverflow(integer.get(), &overflow);
  // -1 is also a legitimate result, so only a pending exception marks failure.
  if (value == -1 && PyErr_Occurred()) return false;
  // Overflow also leaves value at -1, so its sign decides: 2**70 gives 1 and becomes kMaxThreads,
  // -2**70 gives -1 and is rejected.
  if (overflow < 0 || (overflow == 0 && value < 1)) {
    PyErr_SetString(PyExc_ValueError, "threads must be a positive int or None");
    return false;
  }
  *out = overflow > 0 ? kMaxThreads
                      : static_cast<size_t>(std::min<unsigned long long>(value, kMaxThreads));
  return true;
}

}  // namespace

bool to_thread_count(PyObject* object, size_t* out) {
  return noted(convert(object, out), "threads");
}

}  // namespace lumora::py
