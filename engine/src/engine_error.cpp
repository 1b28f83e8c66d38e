/*
 * Builds error values cheaply and turns them into text only when message() is called. Each factory
 * fixes the kind and fills generic payload slots whose meaning depends on that kind. message()
 * switches on the same kind to read them back, so a factory and its case must change together.
 * Operating system failures first become a SystemError with finished text, which from_io then
 * wraps with the operation's name.
 */
#include "engine_error.h"

#include <cerrno>
#include <cstring>
#include <limits>

namespace lumora {

SystemError SystemError::from_errno(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may not live in `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  // The text is copied into a string before the local buffer goes away. ENOENT on Linux gives "No
  // such file or directory (os error 2)".
  return SystemError{code, std::string(text) + " (os error " + std::to_string(code) + ")"};
}

// Code 0 is not ENOENT, so from_io classes such a failure as kIo.
SystemError SystemError::custom(std::string text) { return SystemError{0, std::move(text)}; }

EngineError EngineError::dimension_mismatch(uint64_t expected, uint64_t got) {
  EngineError e(ErrorKind::kDimensionMismatch);
  e.a_ = expected;
  e.b_ = got;
  return e;
}

// The slots hold ids, floats received and dimension in that order; the number of floats needed is
// not stored but computed in message().
EngineError EngineError::batch_length_mismatch(uint64_t ids, uint64_t got, uint64_t dim) {
  EngineError e(ErrorKind::kBatchLengthMismatch);
  e.a_ = ids;
  e.b_ = got;
  e.c_ = dim;
  return e;
}

EngineError EngineError::zero_dimension() { return EngineError(ErrorKind::kZeroDimension); }

EngineError EngineError::not_found(uint64_t id) {
  EngineError e(ErrorKind::kNotFound);
  e.a_ = id;
  return e;
}

EngineError EngineError::duplicate_id(uint64_t id) {
  EngineError e(ErrorKind::kDuplicateId);
  e.a_ = id;
  return e;
}

EngineError EngineError::invalid_k() { return EngineError(ErrorKind::kInvalidK); }

// Only the pointer is kept, so the text must outlive the error and its copies, as a string literal
// does.
EngineError EngineError::non_finite(const char* subject) {
  EngineError e(ErrorKind::kNonFinite);
  e.fixed_ = subject;
  return e;
}

// The same lifetime rule applies to `detail` as to the subject of non_finite.
EngineError EngineError::invalid_parameter(const char* detail) {
  EngineError e(ErrorKind::kInvalidParameter);
  e.fixed_ = detail;
  return e;
}

// The detail may be assembled at run time, so the error owns the string.
EngineError EngineError::corrupt_file(std::string detail) {
  EngineError e(ErrorKind::kCorruptFile);
  e.owned_ = std::move(detail);
  return e;
}

EngineError EngineError::backend_unavailable(std::string detail) {
  EngineError e(ErrorKind::kBackendUnavailable);
  e.owned_ = std::move(detail);
  return e;
}

EngineError EngineError::from_io(const char* operation, SystemError error) {
  EngineError e(error.code == ENOENT ? ErrorKind::kFileNotFound : ErrorKind::kIo);
  e.fixed_ = operation;
  // system_code() casts this slot back to int for the two kinds chosen above.
  e.a_ = static_cast<uint64_t>(error.code);
  e.owned_ = std::move(error.text);
  return e;
}

namespace {

std::string decimal(uint64_t value) { return std::to_string(value); }

// ids * dim for the batch message; saturates instead of wrapping.
uint64_t saturating_product(uint64_t x, uint64_t y) {
  uint64_t product;
  // The product is only for display, and a wrapped value would show a misleadingly small need:
  // 2^63 ids at dimension 2 would read as 0 floats.
  if (__builtin_mul_overflow(x, y, &product)) return std::numeric_limits<uint64_t>::max();
  return product;
}

}  // namespace

std::string EngineError::message() const {
  switch (kind_) {
    case ErrorKind::kDimensionMismatch:
      return "dimension mismatch: expected " + decimal(a_) + ", got " + decimal(b_);
    case ErrorKind::kBatchLengthMismatch:
      // Three ids at dimension 4 with 10 floats give "3 ids need 12 floats at dimension 4, got
      // 10".
      return "batch length mismatch: " + decimal(a_) + " ids need " +
             decimal(saturating_product(a_, c_)) + " floats at dimension " + decimal(c_) +
             ", got " + decimal(b_);
    case ErrorKind::kZeroDimension:
      return "dimension must be > 0";
    case ErrorKind::kNotFound:
      return "vector not found: " + decimal(a_);
    case ErrorKind::kDuplicateId:
      return "duplicate id: " + decimal(a_);
    case ErrorKind::kInvalidK:
      return "k must be > 0";
    case ErrorKind::kNonFinite:
      return std::string(fixed_) + " must contain only finite values";
    case ErrorKind::kInvalidParameter:
      return std::string("invalid parameter: ") + fixed_;
    case ErrorKind::kFileNotFound:
    case ErrorKind::kIo:
      // Both kinds come from from_io and share one layout, operation first, as in "open: "
      // followed by the system text.
      return std::string(fixed_) + ": " + owned_;
    case ErrorKind::kCorruptFile:
      return "corrupt file: " + owned_;
    case ErrorKind::kBackendUnavailable:
      return "compute backend unavailable: " + owned_;
  }
  // Reached only when kind_ matches no case above; a new kind without its own case would yield an
  // empty message.
  return {};
}

}  // namespace lumora
