// Engine errors: every message template, and the not-found / other split of
// system errors.
#include "engine_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace lumora {
namespace {

// Appears in the expected texts as 18446744073709551615, so the cases using it also check that a
// full 64-bit value prints unsigned.
constexpr uint64_t kMax = UINT64_MAX;

struct MessageCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  EngineError error;
  ErrorKind kind;
  const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MessageCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.name; }

// The batch lengths sit on both sides of the 64-bit limit: 3 * 6148914691236517205 is exactly 2^64
// - 1 and still fits, while 2 * 2^63 is 2^64, which would wrap to 0. Among the errno cases only
// ENOENT expects kFileNotFound; ENOTDIR also concerns a bad path but stays kIo. Their texts spell
// out the system's own wording and number.
std::vector<MessageCase> message_cases() {
  // A braced list hands its elements over as const, so each entry is copied into the vector and
  // EngineError must be copyable.
  return {
      {"dimension_mismatch", EngineError::dimension_mismatch(128, 3),
       ErrorKind::kDimensionMismatch, "dimension mismatch: expected 128, got 3"},
      {"batch_length_mismatch", EngineError::batch_length_mismatch(2, 5, 3),
       ErrorKind::kBatchLengthMismatch,
       "batch length mismatch: 2 ids need 6 floats at dimension 3, got 5"},
      // The largest product that still fits is shown as it is...
      {"batch_length_largest_product",
       EngineError::batch_length_mismatch(3, 0, 6148914691236517205),
       ErrorKind::kBatchLengthMismatch,
       "batch length mismatch: 3 ids need 18446744073709551615 floats at dimension "
       "6148914691236517205, got 0"},
      // ...and one that overflows shows the saturated value, never a wrapped one.
      {"batch_length_overflow", EngineError::batch_length_mismatch(2, kMax, uint64_t{1} << 63),
       ErrorKind::kBatchLengthMismatch,
       "batch length mismatch: 2 ids need 18446744073709551615 floats at dimension "
       "9223372036854775808, got 18446744073709551615"},
      {"batch_length_overflow_large", EngineError::batch_length_mismatch(kMax, 7, kMax),
       ErrorKind::kBatchLengthMismatch,
       "batch length mismatch: 18446744073709551615 ids need 18446744073709551615 floats at "
       "dimension 18446744073709551615, got 7"},
      {"zero_dimension", EngineError::zero_dimension(), ErrorKind::kZeroDimension,
       "dimension must be > 0"},
      {"not_found_max", EngineError::not_found(kMax), ErrorKind::kNotFound,
       "vector not found: 18446744073709551615"},
      {"duplicate_id", EngineError::duplicate_id(0), ErrorKind::kDuplicateId, "duplicate id: 0"},
      {"invalid_k", EngineError::invalid_k(), ErrorKind::kInvalidK, "k must be > 0"},
      {"non_finite_vector", EngineError::non_finite("vector"), ErrorKind::kNonFinite,
       "vector must contain only finite values"},
      {"non_finite_query", EngineError::non_finite("query"), ErrorKind::kNonFinite,
       "query must contain only finite values"},
      {"non_finite_batch", EngineError::non_finite("vector batch"), ErrorKind::kNonFinite,
       "vector batch must contain only finite values"},
      {"invalid_parameter", EngineError::invalid_parameter("M must be >= 2"),
       ErrorKind::kInvalidParameter, "invalid parameter: M must be >= 2"},
      {"corrupt_file", EngineError::corrupt_file("corrupted file: vector values must be finite"),
       ErrorKind::kCorruptFile, "corrupt file: corrupted file: vector values must be finite"},
      {"backend_unavailable", EngineError::backend_unavailable("no device"),
       ErrorKind::kBackendUnavailable, "compute backend unavailable: no device"},
      {"io_not_found", EngineError::from_io("open", SystemError::from_errno(ENOENT)),
       ErrorKind::kFileNotFound, "open: No such file or directory (os error 2)"},
      {"io_permission", EngineError::from_io("rename", SystemError::from_errno(EACCES)),
       ErrorKind::kIo, "rename: Permission denied (os error 13)"},
      {"io_not_a_directory", EngineError::from_io("create", SystemError::from_errno(ENOTDIR)),
       ErrorKind::kIo, "create: Not a directory (os error 20)"},
      {"io_file_layer",
       EngineError::from_io("write", SystemError::custom("failed to write whole buffer")),
       ErrorKind::kIo, "write: failed to write whole buffer"},
  };
}

class MessageTest : public testing::TestWithParam<MessageCase> {};

TEST_P(MessageTest, FormatsTheTemplateOfItsKind) {
  EXPECT_EQ(GetParam().error.kind(), GetParam().kind);
  EXPECT_EQ(GetParam().error.message(), GetParam().message);
}

// GetParam() is const, so the result receives a copy and the table entry stays intact.
TEST_P(MessageTest, TravelsInAResultWithItsText) {
  // Errors are moved from the engine to the binding; the owned texts go along.
  Result<int> result = fail(GetParam().error);
  // Fatal, because error() below has a meaning only for a result that failed.
  ASSERT_FALSE(result.has_value());
  // Calling error() on an rvalue lets the text be moved out; result is not read again after this.
  const EngineError moved = std::move(result).error();
  EXPECT_EQ(moved.kind(), GetParam().kind);
  EXPECT_EQ(moved.message(), GetParam().message);
}

// Runs both tests above for each table entry, so a new message needs only a new entry. A full name
// reads AllKinds/MessageTest.FormatsTheTemplateOfItsKind/zero_dimension.
INSTANTIATE_TEST_SUITE_P(AllKinds, MessageTest, testing::ValuesIn(message_cases()),
                         [](const testing::TestParamInfo<MessageCase>& info) {
                           return std::string(info.param.name);
                         });

// Real failures of the operating system, classified the way every file
// operation of the engines classifies them.
EngineError open_error(const std::string& path, int flags) {
  // Neither caller passes O_CREAT, so a missing path fails instead of leaving a file behind, and
  // no mode argument is needed.
  const int fd = ::open(path.c_str(), flags);
  // Skipped when open fails, so close cannot replace the errno that is read below.
  if (fd >= 0) ::close(fd);
  // ASSERT_LT would not compile here, as it returns without a value.
  EXPECT_LT(fd, 0) << path << " opened unexpectedly";
  return EngineError::from_io("open", SystemError::from_errno(errno));
}

TEST(FromIoTest, AMissingPathIsFileNotFound) {
  // The parent directory is missing too, which open also reports as ENOENT.
  const EngineError error = open_error(testing::TempDir() + "/no-such-dir/missing.bin", O_RDONLY);
  EXPECT_EQ(error.kind(), ErrorKind::kFileNotFound);
  EXPECT_EQ(error.message(), "open: No such file or directory (os error 2)");
}

TEST(FromIoTest, AnyOtherFailureIsIo) {
  // Opening a directory for writing fails even for root.
  const EngineError error = open_error(testing::TempDir(), O_WRONLY);
  // The path exists, so the error is EISDIR rather than ENOENT. O_RDONLY would open the directory
  // and leave no error to classify.
  EXPECT_EQ(error.kind(), ErrorKind::kIo);
  EXPECT_EQ(error.message(), "open: Is a directory (os error 21)");
}

}  // namespace
}  // namespace lumora
