// Raising engine errors as Python exceptions.
#pragma once

#include <Python.h>

#include "batch_search.h"
#include "engine_error.h"

namespace lumora::py {

// Raises the exception of the error's kind (KeyError, FileNotFoundError,
// OSError or ValueError) with the message as its only argument. Returns null
// so callers can `return raise_engine_error(...)`.
PyObject* raise_engine_error(const EngineError& error);

// A batch search's failure: the error of the query's own search, of the same
// exception type, its message prefixed with "queries[<row>]: ".
PyObject* raise_row_error(const RowError& error);

}  // namespace lumora::py
