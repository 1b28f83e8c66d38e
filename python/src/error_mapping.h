// Raising engine errors as Python exceptions.
#pragma once

#include <Python.h>

#include "engine_error.h"

namespace lumora::py {

// Raises the exception of the error's kind (KeyError, FileNotFoundError,
// OSError or ValueError) with the message as its only argument. Returns null
// so callers can `return raise_engine_error(...)`.
PyObject* raise_engine_error(const EngineError& error);

}  // namespace lumora::py
