#include "error_mapping.h"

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

}  // namespace

PyObject* raise_engine_error(const EngineError& error) {
  const std::string text = error.message();
  PyRef message(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!message) return nullptr;
  // Built from one argument, so OSError's errno, strerror and filename stay None.
  PyRef exception(PyObject_CallOneArg(exception_type_for(error.kind()), message.get()));
  if (!exception) return nullptr;
  PyErr_SetRaisedException(exception.release());
  return nullptr;
}

}  // namespace lumora::py
