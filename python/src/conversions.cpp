#include "conversions.h"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "py_ref.h"

namespace lumora::py {

namespace {

enum class Scalar { kFloat, kUnsigned, kSigned, kOther };

struct ElementType {
  Scalar scalar;
  size_t size;
};

// Reads a struct-module format of one element. A missing prefix or "@" means
// native sizes; "=" and "<" mean standard sizes in little-endian order. Big
// endian prefixes and multi-element formats are not elements we take.
ElementType element_type(const char* format) {
  if (format == nullptr) return {Scalar::kUnsigned, 1};
  bool native = true;
  if (*format == '@') {
    ++format;
  } else if (*format == '=' || *format == '<') {
    native = false;
    ++format;
  }
  if (format[0] == '\0' || format[1] != '\0') return {Scalar::kOther, 0};
  switch (format[0]) {
    case 'f': return {Scalar::kFloat, 4};
    case 'd': return {Scalar::kFloat, 8};
    case 'B': return {Scalar::kUnsigned, 1};
    case 'H': return {Scalar::kUnsigned, 2};
    case 'I': return {Scalar::kUnsigned, native ? sizeof(unsigned int) : 4};
    case 'L': return {Scalar::kUnsigned, native ? sizeof(unsigned long) : 4};
    case 'Q': return {Scalar::kUnsigned, 8};
    case 'N': return {Scalar::kUnsigned, native ? sizeof(size_t) : 0};
    case 'b': return {Scalar::kSigned, 1};
    case 'h': return {Scalar::kSigned, 2};
    case 'i': return {Scalar::kSigned, native ? sizeof(int) : 4};
    case 'l': return {Scalar::kSigned, native ? sizeof(long) : 4};
    case 'q': return {Scalar::kSigned, 8};
    case 'n': return {Scalar::kSigned, native ? sizeof(Py_ssize_t) : 0};
    default: return {Scalar::kOther, 0};
  }
}

// A read-only buffer view, released on scope exit.
class BufferView {
 public:
  BufferView() = default;
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() { release(); }

  // Requests the buffer and keeps it only when its elements are `scalar` of
  // `size` bytes at an address aligned to `size`. Never raises.
  bool acquire(PyObject* object, Scalar scalar, size_t size) {
    if (!PyObject_CheckBuffer(object)) return false;
    if (PyObject_GetBuffer(object, &view_, PyBUF_RECORDS_RO) < 0) {
      PyErr_Clear();
      return false;
    }
    held_ = true;
    const ElementType type = element_type(view_.format);
    const bool accepted = type.scalar == scalar && type.size == size &&
                          static_cast<size_t>(view_.itemsize) == size &&
                          reinterpret_cast<uintptr_t>(view_.buf) % size == 0;
    if (!accepted) release();
    return accepted;
  }

  int ndim() const { return view_.ndim; }
  Py_ssize_t extent(int axis) const { return view_.shape[axis]; }
  size_t element_count() const {
    return static_cast<size_t>(view_.len / view_.itemsize);
  }

  // Copies the elements into `out` in row-major order, whatever the strides.
  template <typename T>
  bool copy_to(std::vector<T>* out) {
    out->resize(element_count());
    if (PyBuffer_ToContiguous(out->data(), &view_, view_.len, 'C') < 0) return false;
    return true;
  }

  const Py_buffer& view() const { return view_; }

 private:
  void release() {
    if (held_) PyBuffer_Release(&view_);
    held_ = false;
  }

  Py_buffer view_{};
  bool held_ = false;
};

// Copies a float buffer (float32 or float64) into float32 values.
bool copy_floats(BufferView& buffer, bool is_double, std::vector<float>* out) {
  if (!is_double) return buffer.copy_to(out);
  std::vector<double> wide;
  if (!buffer.copy_to(&wide)) return false;
  out->resize(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) (*out)[i] = static_cast<float>(wide[i]);
  return true;
}

// Tries float32 then float64; `is_double` tells which one was taken.
bool acquire_float_buffer(BufferView& buffer, PyObject* object, bool* is_double) {
  if (buffer.acquire(object, Scalar::kFloat, 4)) {
    *is_double = false;
    return true;
  }
  if (buffer.acquire(object, Scalar::kFloat, 8)) {
    *is_double = true;
    return true;
  }
  return false;
}

const char* type_name(PyObject* object) {
  // The type's __qualname__ for heap types, its tp_name otherwise.
  PyTypeObject* type = Py_TYPE(object);
  const char* name = type->tp_name;
  const char* dot = std::strrchr(name, '.');
  return dot != nullptr ? dot + 1 : name;
}

// Sizes `out` from a reported length. The length is only a hint: an object
// may claim more items than it yields, so a reservation that cannot be had
// is skipped and the items are counted as they arrive.
void reserve_hint(std::vector<float>* out, size_t length) {
  try {
    out->reserve(length);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
}

// Reads a sequence of numbers element by element through float(). Raises
// the not-a-Sequence TypeError or the first failing item's exception.
bool sequence_to_floats(PyObject* object, std::vector<float>* out) {
  if (!PySequence_Check(object)) {
    raise_not_an_instance(object, "Sequence");
    return false;
  }
  out->clear();
  const Py_ssize_t length = PySequence_Size(object);
  if (length < 0) {
    PyErr_Clear();
  } else {
    reserve_hint(out, static_cast<size_t>(length));
  }
  PyRef iterator(PyObject_GetIter(object));
  if (!iterator) return false;
  while (PyRef item{PyIter_Next(iterator.get())}) {
    const double value = PyFloat_AsDouble(item.get());
    if (value == -1.0 && PyErr_Occurred()) return false;
    out->push_back(static_cast<float>(value));
  }
  return !PyErr_Occurred();
}

void raise_value_error(const std::string& text) { PyErr_SetString(PyExc_ValueError, text.c_str()); }

std::string decimal(uint64_t value) { return std::to_string(value); }

std::string batch_dimension_mismatch(uint64_t dim, uint64_t got) {
  return "dimension mismatch: expected vectors of dimension " + decimal(dim) + ", got " +
         decimal(got);
}

// The row-sequence path of a batch: every failure here becomes one TypeError.
bool rows_from_sequence(PyObject* object, std::vector<std::vector<float>>* rows) {
  if (PyUnicode_Check(object) || !PySequence_Check(object)) return false;
  PyRef iterator(PyObject_GetIter(object));
  if (!iterator) return false;
  while (PyRef item{PyIter_Next(iterator.get())}) {
    if (PyUnicode_Check(item.get())) return false;
    std::vector<float> row;
    if (!sequence_to_floats(item.get(), &row)) return false;
    rows->push_back(std::move(row));
  }
  return !PyErr_Occurred();
}

bool ids_are_one_dimensional(const BufferView& buffer) {
  if (buffer.ndim() == 1) return true;
  raise_value_error("ids must be 1-D");
  return false;
}

// True when the pending exception is one the row conversion must never
// replace with its own TypeError.
bool passes_through_conversion() {
  return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) ||
         PyErr_ExceptionMatches(PyExc_SystemExit) || PyErr_ExceptionMatches(PyExc_MemoryError);
}

// A row sequence of a batch; every failure becomes the one TypeError, except
// an interrupt, an exit request or exhausted memory: those are not a malformed
// batch and pass through unchanged, so Ctrl-C still stops the program.
bool batch_rows_from_sequence(PyObject* object, std::vector<std::vector<float>>* rows) {
  if (rows_from_sequence(object, rows)) return true;
  if (passes_through_conversion()) return false;
  PyErr_Clear();
  PyErr_SetString(PyExc_TypeError,
                  "vectors must be a 2-D float32 buffer (e.g. numpy array) or a sequence of "
                  "float sequences");
  return false;
}

void raise_not_two_dimensional(uint64_t dim, int ndim) {
  PyErr_Format(PyExc_ValueError, "expected a 2-D array of shape (n, %llu), got a %d-D buffer",
               static_cast<unsigned long long>(dim), ndim);
}

bool concatenate_rows(const std::vector<std::vector<float>>& rows, uint64_t dim,
                      std::vector<float>* out) {
  for (const std::vector<float>& row : rows) {
    if (row.size() != dim) {
      raise_value_error(batch_dimension_mismatch(dim, row.size()));
      return false;
    }
  }
  uint64_t total;
  constexpr uint64_t kMaxValues = (uint64_t{1} << 61) - 1;
  if (__builtin_mul_overflow(static_cast<uint64_t>(rows.size()), dim, &total) ||
      total > kMaxValues) {
    raise_value_error("batch is too large");
    return false;
  }
  try {
    out->clear();
    out->reserve(total);
  } catch (const std::bad_alloc&) {
    raise_value_error("not enough memory for this batch");
    return false;
  } catch (const std::length_error&) {
    raise_value_error("not enough memory for this batch");
    return false;
  }
  for (const std::vector<float>& row : rows) out->insert(out->end(), row.begin(), row.end());
  return true;
}

}  // namespace

void raise_not_an_instance(PyObject* object, const char* expected) {
  PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", type_name(object),
               expected);
}

bool to_unsigned(PyObject* object, const char* label, uint64_t* out) {
  PyRef integer;
  if (PyLong_Check(object)) {
    integer = PyRef::borrow(object);
  } else {
    integer = PyRef(PyNumber_Index(object));
    if (!integer) return false;
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(integer.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
    PyErr_Format(PyExc_ValueError, "%s out of range for an unsigned integer", label);
    return false;
  }
  *out = value;
  return true;
}

bool to_vector(PyObject* object, std::vector<float>* out) {
  {
    BufferView buffer;
    bool is_double;
    if (acquire_float_buffer(buffer, object, &is_double)) {
      if (buffer.ndim() != 1) {
        PyErr_Format(PyExc_ValueError, "expected a 1-D vector, got a %d-D buffer", buffer.ndim());
        return false;
      }
      return copy_floats(buffer, is_double, out);
    }
  }
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "a `str` cannot be extracted into a vector");
    return false;
  }
  return sequence_to_floats(object, out);
}

bool to_id_list(PyObject* object, std::vector<uint64_t>* out) {
  {
    BufferView buffer;
    if (buffer.acquire(object, Scalar::kUnsigned, 8)) {
      return ids_are_one_dimensional(buffer) && buffer.copy_to(out);
    }
  }
  {
    BufferView buffer;
    if (buffer.acquire(object, Scalar::kSigned, 8)) {
      if (!ids_are_one_dimensional(buffer)) return false;
      std::vector<int64_t> signed_ids;
      if (!buffer.copy_to(&signed_ids)) return false;
      out->resize(signed_ids.size());
      for (size_t i = 0; i < signed_ids.size(); ++i) {
        if (signed_ids[i] < 0) {
          raise_value_error("negative id: " + std::to_string(signed_ids[i]));
          return false;
        }
        (*out)[i] = static_cast<uint64_t>(signed_ids[i]);
      }
      return true;
    }
  }
  PyRef iterator(PyObject_GetIter(object));
  if (!iterator) return false;
  out->clear();
  while (PyRef item{PyIter_Next(iterator.get())}) {
    uint64_t id;
    if (!to_unsigned(item.get(), "id", &id)) return false;
    out->push_back(id);
  }
  return !PyErr_Occurred();
}

bool to_batch(PyObject* object, uint64_t dim, uint64_t* rows, std::vector<float>* out) {
  {
    BufferView buffer;
    bool is_double;
    if (acquire_float_buffer(buffer, object, &is_double)) {
      if (buffer.ndim() != 2) {
        raise_not_two_dimensional(dim, buffer.ndim());
        return false;
      }
      const uint64_t columns = static_cast<uint64_t>(buffer.extent(1));
      if (columns != dim) {
        raise_value_error(batch_dimension_mismatch(dim, columns));
        return false;
      }
      *rows = static_cast<uint64_t>(buffer.extent(0));
      return copy_floats(buffer, is_double, out);
    }
  }
  std::vector<std::vector<float>> sequence_rows;
  if (!batch_rows_from_sequence(object, &sequence_rows)) return false;
  if (!concatenate_rows(sequence_rows, dim, out)) return false;
  *rows = sequence_rows.size();
  return true;
}

bool to_query_batch(PyObject* object, uint64_t dim, QueryBatch* out) {
  out->queries.clear();
  {
    BufferView buffer;
    bool is_double;
    if (acquire_float_buffer(buffer, object, &is_double)) {
      if (buffer.ndim() != 2) {
        raise_not_two_dimensional(dim, buffer.ndim());
        return false;
      }
      if (!copy_floats(buffer, is_double, &out->values)) return false;
      const auto rows = static_cast<size_t>(buffer.extent(0));
      const auto columns = static_cast<size_t>(buffer.extent(1));
      out->queries.reserve(rows);
      for (size_t r = 0; r < rows; ++r) {
        out->queries.emplace_back(out->values.data() + r * columns, columns);
      }
      return true;
    }
  }
  if (!batch_rows_from_sequence(object, &out->rows)) return false;
  out->queries.assign(out->rows.begin(), out->rows.end());
  return true;
}

bool to_path(PyObject* object, std::string* out) {
  PyRef path(PyOS_FSPath(object));
  if (!path) return false;
  if (!PyUnicode_Check(path.get())) {
    raise_not_an_instance(path.get(), "str");
    return false;
  }
  // The file system encoding with surrogateescape, so lone surrogates name
  // the bytes they stand for.
  PyRef encoded(PyUnicode_EncodeFSDefault(path.get()));
  if (!encoded) return false;
  // The system cuts a path at its first NUL: "victim\0.bin" would name
  // "victim" and its temporary ".victim". Refused as open() refuses it.
  const char* bytes = PyBytes_AS_STRING(encoded.get());
  const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(encoded.get()));
  if (std::memchr(bytes, '\0', size) != nullptr) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return false;
  }
  out->assign(bytes, size);
  return true;
}

void add_note(const char* text) {
  PyObject* exception = PyErr_GetRaisedException();
  PyRef note(PyUnicode_FromString(text));
  PyRef result;
  if (note) result = PyRef(PyObject_CallMethod(exception, "add_note", "O", note.get()));
  // A failure to attach the note must not replace the original exception.
  if (!result) PyErr_Clear();
  PyErr_SetRaisedException(exception);
}

bool noted(bool ok, const char* name) {
  if (ok) return true;
  add_note(("while processing '" + std::string(name) + "'").c_str());
  return false;
}

PyObject* hits_to_list(const std::vector<SearchHit>& hits) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(hits.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < hits.size(); ++i) {
    PyRef id(PyLong_FromUnsignedLongLong(hits[i].id));
    PyRef distance(PyFloat_FromDouble(hits[i].distance));
    if (!id || !distance) return nullptr;
    PyObject* pair = PyTuple_Pack(2, id.get(), distance.get());
    if (pair == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list.release();
}

PyObject* floats_to_list(const std::vector<float>& values) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* value = PyFloat_FromDouble(values[i]);
    if (value == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value);
  }
  return list.release();
}

PyObject* size_to_int(uint64_t value) { return PyLong_FromUnsignedLongLong(value); }

Py_ssize_t size_to_length(uint64_t value) {
  if (value > static_cast<uint64_t>(std::numeric_limits<Py_ssize_t>::max())) {
    PyErr_SetNone(PyExc_OverflowError);
    return -1;
  }
  return static_cast<Py_ssize_t>(value);
}

}  // namespace lumora::py
