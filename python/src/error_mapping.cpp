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

PyObject* raise_with_text(ErrorKind kind, const std::string& text, int system_code = 0) {
  PyRef message(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!message) return nullptr;
  // Built from one argument, so OSError's strerror and filename stay None.
  PyRef exception(PyObject_CallOneArg(exception_type_for(kind), message.get()));
  if (!exception) return nullptr;
  // errno alone leaves OSError's text as it is: str() shows "[Errno N] ..."
  // only once strerror is set as well, and the filename changes it too
  // (OSError.__str__), so the path goes into a note instead (file_errors.h).
  if (system_code != 0) {
    PyRef code(PyLong_FromLong(system_code));
    if (!code || PyObject_SetAttrString(exception.get(), "errno", code.get()) != 0) return nullptr;
  }
  PyErr_SetRaisedException(exception.release());
  return nullptr;
}

}  // namespace

PyObject* raise_engine_error(const EngineError& error) {
  return raise_with_text(error.kind(), error.message(), error.system_code());
}

PyObject* raise_row_error(const RowError& error) {
  if (!error.row) return raise_engine_error(error.error);
  return raise_with_text(error.error.kind(),
                         "queries[" + std::to_string(*error.row) + "]: " + error.error.message());
}

}  // namespace lumora::py
