// The guards every binding call runs under: releasing the interpreter lock
// around engine work, and turning internal faults into a Python exception.
#pragma once

#include <Python.h>

#include <new>
#include <type_traits>

#include "internal_fault.h"

namespace lumora::py {

// Releases the interpreter lock for its lifetime. While released, the code
// inside touches no Python object. The lock is re-acquired on every exit,
// including unwinding.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

template <typename Fn>
auto without_gil(Fn&& fn) {
  GilRelease release;
  return fn();
}

// The internal-fault exception class (derived directly from BaseException),
// created once per process.
PyObject* internal_fault_type();

// Raises the internal-fault exception and writes the description to stderr.
void raise_internal_fault(const char* description);

template <typename T>
T failure_value() {
  if constexpr (std::is_pointer_v<T>) {
    return nullptr;
  } else {
    return static_cast<T>(-1);
  }
}

// Runs a binding body; an internal fault or a stray C++ exception becomes a
// Python exception instead of reaching the interpreter.
template <typename Fn>
auto run_guarded(Fn&& fn) -> decltype(fn()) {
  using Return = decltype(fn());
  try {
    return fn();
  } catch (const InternalFault& fault) {
    raise_internal_fault(fault.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    raise_internal_fault(error.what());
  } catch (...) {
    raise_internal_fault("unknown exception in the engine");
  }
  return failure_value<Return>();
}

}  // namespace lumora::py
