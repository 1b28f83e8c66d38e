// EngineError: the one error type every engine operation returns.
//
// An operation yields either its value or exactly one EngineError; a failed
// operation has changed nothing. Messages are short phrases without a
// trailing period, carrying their numbers in decimal.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>

namespace lumora {

enum class ErrorKind : uint8_t {
  kDimensionMismatch,
  kBatchLengthMismatch,
  kZeroDimension,
  kNotFound,
  kDuplicateId,
  kInvalidK,
  kNonFinite,
  kInvalidParameter,
  kFileNotFound,
  kCorruptFile,
  kBackendUnavailable,
  kIo,
};

// A failure reported by the operating system or by our own file layer.
// `code` is the errno value, or 0 for failures the file layer detects itself
// (such as a write that accepts zero bytes).
struct SystemError {
  int code = 0;
  std::string text;  // what follows "<operation>: " in the message

  // errno value -> "<strerror text> (os error N)".
  static SystemError from_errno(int code);
  // A file-layer failure without an errno, carrying `text` verbatim.
  static SystemError custom(std::string text);
};

class EngineError {
 public:
  static EngineError dimension_mismatch(uint64_t expected, uint64_t got);
  static EngineError batch_length_mismatch(uint64_t ids, uint64_t got, uint64_t dim);
  static EngineError zero_dimension();
  static EngineError not_found(uint64_t id);
  static EngineError duplicate_id(uint64_t id);
  static EngineError invalid_k();
  // `subject` is a fixed text: "vector", "query" or "vector batch".
  static EngineError non_finite(const char* subject);
  // `detail` is a fixed text, e.g. "M must be >= 2".
  static EngineError invalid_parameter(const char* detail);
  static EngineError corrupt_file(std::string detail);
  static EngineError backend_unavailable(std::string detail);
  // `operation` is a fixed word ("open", "read", "create", ...). A not-found
  // system error becomes kFileNotFound, every other one kIo.
  static EngineError from_io(const char* operation, SystemError error);

  ErrorKind kind() const { return kind_; }
  // The errno value of a FileNotFound or Io error; 0 for every other error
  // and for failures the file layer detects itself.
  int system_code() const {
    const bool io = kind_ == ErrorKind::kFileNotFound || kind_ == ErrorKind::kIo;
    return io ? static_cast<int>(a_) : 0;
  }
  // The display text of the error, formatted from its payload.
  std::string message() const;

 private:
  EngineError(ErrorKind kind) : kind_(kind) {}

  ErrorKind kind_;
  uint64_t a_ = 0, b_ = 0, c_ = 0;  // numeric payload, in the order of the kind
  const char* fixed_ = nullptr;     // subject, detail or operation word
  std::string owned_;               // corrupt-file detail or system error text
};

template <typename T>
using Result = std::expected<T, EngineError>;
using Status = std::expected<void, EngineError>;

inline std::unexpected<EngineError> fail(EngineError error) {
  return std::unexpected<EngineError>(std::move(error));
}

// A CorruptFile error whose detail joins the pieces: text as it is, numbers
// in decimal. Every file decoder words its failures through this.
template <typename... Pieces>
EngineError corrupt(const Pieces&... pieces) {
  std::string detail;
  const auto append = [&detail](const auto& piece) {
    if constexpr (std::is_arithmetic_v<std::decay_t<decltype(piece)>>) {
      detail += std::to_string(piece);
    } else {
      detail += piece;
    }
  };
  (append(pieces), ...);
  return EngineError::corrupt_file(std::move(detail));
}

}  // namespace lumora
