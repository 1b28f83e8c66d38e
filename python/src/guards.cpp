/*
 * Creates the internal-fault exception class on first request and raises it for the guards in the
 * header, printing the description to stderr first so that it is reported even if the class cannot
 * be created.
 */
#include "guards.h"

#include <cstdio>

namespace lumora::py {

PyObject* internal_fault_type() {
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "lumora.InternalFault",
      "A broken internal invariant of lumora. Derives from BaseException so that\n"
      "handlers for Exception do not swallow it; please report it.",
      PyExc_BaseException, nullptr);
  return type;
}

void raise_internal_fault(const char* description) {
  std::fprintf(stderr, "lumora: internal fault: %s\n", description);
  std::fflush(stderr);
  PyObject* type = internal_fault_type();
  if (type == nullptr) return;  // creating the class failed; that error stands
  PyErr_SetString(type, description);
}

}  // namespace lumora::py
