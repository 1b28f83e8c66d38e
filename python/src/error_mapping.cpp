#include "error_mapping.h"

#include <string>

#include "py_ref.h"

namespace lumora::py {

namespace {

PyObject* exception_type_for(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNotFound: return PyExc_KeyError;
    case ErrorKind::kFileNotFound: return PyExc_FileNotFoundError;
    case ErrorKind::kIo: return PyExc_OSError;
    default: return PyExc_ValueError;
  }
}

PyObject* raise_with_text(ErrorKind kind, const std::string& text) {
  PyRef message(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!message) return nullptr;
  // Built from one argument, so OSError's errno, strerror and filename stay None.
  PyRef exception(PyObject_CallOneArg(exception_type_for(kind), message.get()));
  if (!exception) return nullptr;
  PyErr_SetRaisedException(exception.release());
  return nullptr;
}

}  // namespace

PyObject* raise_engine_error(const EngineError& error) {
  return raise_with_text(error.kind(), error.message());
}

PyObject* raise_row_error(const RowError& error) {
  if (!error.row) return raise_engine_error(error.error);
  return raise_with_text(error.error.kind(),
                         "queries[" + std::to_string(*error.row) + "]: " + error.error.message());
}

}  // namespace lumora::py
