// Conversions between Python objects and plain engine values.
//
// Every conversion returns false with a Python exception set on failure and
// leaves nothing behind. They run with the interpreter lock held, before any
// engine call.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ranking.h"

namespace lumora::py {

// int (bool included) or any __index__ object, 0 .. 2^64-1. Out of range:
// ValueError "<label> out of range for an unsigned integer".
bool to_unsigned(PyObject* object, const char* label, uint64_t* out);

// A 1-D float32/float64 buffer, or a sequence of numbers (not a str).
bool to_vector(PyObject* object, std::vector<float>* out);

// A 1-D uint64/int64 buffer, or any iterable of ids.
bool to_id_list(PyObject* object, std::vector<uint64_t>* out);

// A 2-D float32/float64 buffer of shape (n, dim), or a sequence of rows.
// Produces the row count and the rows back to back. A sequence that cannot
// be read as rows is one TypeError, except that KeyboardInterrupt,
// SystemExit and MemoryError raised while reading it pass through.
bool to_batch(PyObject* object, uint64_t dim, uint64_t* rows, std::vector<float>* out);

// The queries of a batch search, each row as given (of any length; the
// engine checks each as a single search checks its query).
struct QueryBatch {
  std::vector<float> values;                    // a buffer's rows, back to back
  std::vector<std::vector<float>> rows;         // or a sequence's rows
  std::vector<std::span<const float>> queries;  // one view per row, into either
};

// Converted as to_batch converts, except that the row lengths are left to
// the engine's per-query checks. `dim` only appears in the message about a
// buffer that is not 2-D.
bool to_query_batch(PyObject* object, uint64_t dim, QueryBatch* out);

// os.fspath, then str only; produces the file system encoding of the text.
// A NUL anywhere in it is ValueError "embedded null byte".
bool to_path(PyObject* object, std::string* out);

// A Metric member; `object` may be null (omitted), meaning Metric.L2.
bool to_metric_code(PyObject* object, uint8_t* out);

// Attaches the note `text` (PEP 678) to the exception being raised. A
// failure to attach it leaves that exception as it was.
void add_note(const char* text);

// The argument-error form: after a failed conversion of the argument `name`,
// attaches the note "while processing '<name>'". Returns `ok`.
bool noted(bool ok, const char* name);

// Raises TypeError "'<type>' object is not an instance of '<expected>'".
void raise_not_an_instance(PyObject* object, const char* expected);

PyObject* hits_to_list(const std::vector<SearchHit>& hits);
PyObject* floats_to_list(const std::vector<float>& values);
PyObject* size_to_int(uint64_t value);
// len(): an int that fits Py_ssize_t, else OverflowError without a message.
Py_ssize_t size_to_length(uint64_t value);

}  // namespace lumora::py
