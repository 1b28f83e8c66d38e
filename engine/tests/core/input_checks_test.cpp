// The shared input checks: each case is one call and the message of its
// first failing check, so the order of the checks is pinned here once for
// every index that uses them.
#include "input_checks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "test_support.h"

namespace lumora {
namespace {

using test::error_of;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(CheckDimension, AcceptsOneUpToJustBelowTwoToThe62) {
  EXPECT_EQ(error_of(check_dimension(0)), "dimension must be > 0");
  EXPECT_EQ(error_of(check_dimension(1)), "ok");
  // A float takes 4 bytes, so this largest accepted dimension needs 2^64 - 4 bytes, which still
  // fits in 64 bits; one more makes it exactly 2^64, which does not.
  EXPECT_EQ(error_of(check_dimension((uint64_t{1} << 62) - 1)), "ok");
  EXPECT_EQ(error_of(check_dimension(uint64_t{1} << 62)),
            "invalid parameter: dim * size_of::<f32>() overflows usize");
  EXPECT_EQ(error_of(check_dimension(kMax)),
            "invalid parameter: dim * size_of::<f32>() overflows usize");
}

struct QueryCase {
  const char* name;
  std::vector<float> query;
  uint64_t k;
  // The complete expected message, or "ok" for a query that passes.
  const char* error;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// QueryCase to be used in failure output.
void PrintTo(const QueryCase& c, std::ostream* out) {
  *out << c.name << ": query " << testing::PrintToString(c.query) << ", k " << c.k;
}

class CheckQuery : public testing::TestWithParam<QueryCase> {};

TEST_P(CheckQuery, FirstFailingCheckDecides) {
  const QueryCase& c = GetParam();
  EXPECT_EQ(error_of(check_query(2, c.query, c.k)), c.error);
}

// The second case breaks length, finiteness and k together, the third only the last two, which
// fixes the order. The names become test names, so they must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    InputChecks, CheckQuery,
    testing::Values(
        QueryCase{"Fine", {1, 2}, 1, "ok"},
        QueryCase{"ShortNaNAndKZero", {kNaN}, 0, "dimension mismatch: expected 2, got 1"},
        QueryCase{"InfinityAndKZero", {1, kInf}, 0, "query must contain only finite values"},
        QueryCase{"KZero", {1, 2}, 0, "k must be > 0"}),
    [](const testing::TestParamInfo<QueryCase>& info) { return std::string(info.param.name); });

TEST(CheckVector, NamesItsSubject) {
  const std::vector<float> bad = {kNaN, 1};
  EXPECT_EQ(error_of(check_vector(2, bad)), "vector must contain only finite values");
  // The NaN is still there, so this shows that length is checked before finiteness.
  EXPECT_EQ(error_of(check_vector(3, bad)), "dimension mismatch: expected 3, got 2");
}

TEST(CheckBatch, OverflowThenLengthThenFiniteness) {
  const std::vector<uint64_t> two_ids = {1, 2};
  const std::vector<float> three = {1, 2, kNaN};
  // Two ids times 2^64 - 1 overflows, and is reported although the length is wrong too.
  EXPECT_EQ(error_of(check_batch(kMax, two_ids, three)),
            "invalid parameter: ids.len() * dim overflows usize");
  EXPECT_EQ(error_of(check_batch(2, two_ids, three)),
            "batch length mismatch: 2 ids need 4 floats at dimension 2, got 3");
  // The span starts at the third float, so the batch is one NaN of the right length.
  EXPECT_EQ(error_of(check_batch(1, {two_ids.data(), 1}, {three.data() + 2, 1})),
            "vector batch must contain only finite values");
  EXPECT_EQ(error_of(check_batch(1, two_ids, {three.data(), 2})), "ok");
  // With no ids the product is 0, so even the largest dimension neither overflows nor needs
  // floats.
  EXPECT_EQ(error_of(check_batch(kMax, {}, {})), "ok");
}

}  // namespace
}  // namespace lumora
