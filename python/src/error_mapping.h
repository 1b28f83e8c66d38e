// Raising engine errors as Python exceptions.
#pragma once

#include <Python.h>

#include "batch_search.h"
#include "engine_error.h"
#include "py_ref.h"

namespace lumora::py {

// Raises the exception of the error's kind (KeyError, FileNotFoundError,
// OSError or ValueError) with the message as its only argument; an OSError
// also gets the system's errno, when there is one. Returns null so callers
// can `return raise_engine_error(...)`.
PyObject* raise_engine_error(const EngineError& error);

// Adds the note `make_note()` returns (a new reference to a str, or null) to
// the exception being raised, through add_note (PEP 678). The exception is
// set aside first, so a note that cannot be made or attached is dropped and
// the original exception stays the one raised.
template <typename MakeNote>
void note_raised(MakeNote make_note) {
  PyObject* exception = PyErr_GetRaisedException();
  PyRef note(make_note());
  PyRef result;
  if (note) result = PyRef(PyObject_CallMethod(exception, "add_note", "O", note.get()));
  if (!result) PyErr_Clear();
  PyErr_SetRaisedException(exception);
}

// A batch search's failure: the error of the query's own search, of the same
// exception type, its message prefixed with "queries[<row>]: ".
PyObject* raise_row_error(const RowError& error);

}  // namespace lumora::py
