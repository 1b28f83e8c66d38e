/*
 * Runs StoreBuilder through create, add and save, and judges it mostly by the bytes it leaves on
 * disk, compared with strings spelled out by hand or assembled by store_bytes. After a refused add
 * or a failed save the same builder is saved again, so the file shows whether its contents
 * survived. One test feeds the same rows to an ExactIndex and a builder and expects identical
 * files, which ties the row order of the two writers together. The fixtures derive from
 * ScratchDirTest, whose path() supplies the names of the files they write.
 */
#include "disk/store_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "disk/store_reader.h"
#include "flat/exact_index.h"
#include "store_test_support.h"

namespace lumora {
namespace {

using namespace test;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Its bit pattern is 0x00000001, so a save that flushed subnormals to zero would change the bytes
// in the file.
constexpr float kSubnormal = std::numeric_limits<float>::denorm_min();

// Uses EXPECT_TRUE because the ASSERT macros return without a value and do not compile in a
// function that returns one.
StoreBuilder make_builder(uint64_t dimension, Metric metric = Metric::kL2) {
  auto created = StoreBuilder::create(dimension, metric);
  EXPECT_TRUE(created.has_value());
  return std::move(*created);
}

TEST(StoreBuilderCreate, DimensionBounds) {
  EXPECT_EQ(error_of(StoreBuilder::create(0, Metric::kL2)), "dimension must be > 0");
  // At four bytes per float, 2^62 dimensions need 2^64 bytes, which wraps to 0 in 64 bits. One
  // dimension fewer needs 2^64 - 4 bytes and is accepted below.
  EXPECT_EQ(error_of(StoreBuilder::create(uint64_t{1} << 62, Metric::kL2)),
            "invalid parameter: dim * size_of::<f32>() overflows usize");
  auto largest = StoreBuilder::create((uint64_t{1} << 62) - 1, Metric::kDot);
  ASSERT_TRUE(largest.has_value());  // nothing is reserved up front
  EXPECT_EQ(largest->dimension(), (uint64_t{1} << 62) - 1);
  EXPECT_EQ(largest->size(), 0u);
}

// Each refused add names its first failing check and leaves the builder as
// it was: one vector, id 7.
struct RefusedAdd {
  // Becomes part of the test's name, so it must be unique in the list and use only letters, digits
  // and underscores.
  const char* name;
  uint64_t id;
  std::vector<float> vector;
  const char* error;
};

void PrintTo(const RefusedAdd& c, std::ostream* out) {
  *out << c.name << ": id " << c.id << ", vector " << testing::PrintToString(c.vector);
}

class StoreBuilderAdd : public ScratchDirTest, public ::testing::WithParamInterface<RefusedAdd> {};

TEST_P(StoreBuilderAdd, RefusalChangesNothing) {
  const RefusedAdd& c = GetParam();
  StoreBuilder builder = make_builder(3);
  ASSERT_TRUE(builder.add(7, std::vector<float>{1, 2, 3}).has_value());
  EXPECT_EQ(error_of(builder.add(c.id, c.vector)), c.error);
  EXPECT_EQ(builder.size(), 1u);
  // The size alone would not reveal a refused add that overwrote the stored values. The saved file
  // does, because it must still hold id 7 with 1, 2, 3.
  ASSERT_TRUE(builder.save(path("one.store")).has_value());
  EXPECT_EQ(read_all(path("one.store")), store_bytes(3, 1, 0, {7}, {1, 2, 3}));
}

// Several cases break more than one check to fix their order. The first has two values instead of
// three, a NaN and the stored id 7, and must report the length; the third has the right length, so
// its NaN is reported ahead of the duplicate.
INSTANTIATE_TEST_SUITE_P(
    Checks, StoreBuilderAdd,
    ::testing::Values(
        RefusedAdd{"short_vector_before_nan_and_duplicate", 7, {kNaN, 1},
                   "dimension mismatch: expected 3, got 2"},
        RefusedAdd{"long_vector", 8, {1, 2, 3, 4}, "dimension mismatch: expected 3, got 4"},
        RefusedAdd{"nan_before_duplicate", 7, {1, kNaN, 3},
                   "vector must contain only finite values"},
        RefusedAdd{"positive_infinity", 8, {kInf, 0, 0}, "vector must contain only finite values"},
        RefusedAdd{"negative_infinity", 8, {0, 0, -kInf}, "vector must contain only finite values"},
        RefusedAdd{"duplicate_keeps_first_vector", 7, {9, 9, 9}, "duplicate id: 7"}),
    [](const auto& info) { return info.param.name; });

class StoreBuilderSave : public ScratchDirTest {};

TEST_F(StoreBuilderSave, EmptyDotStoreIsTheBareHeader) {
  StoreBuilder builder = make_builder(4, Metric::kDot);
  ASSERT_TRUE(builder.save(path("empty.store")).has_value());
  // The explicit length of 32 is needed because the literal contains zero bytes, at which a plain
  // C string would end. The fields are magic, version, dimension 4, count 0, metric code 2 for
  // kDot, and a reserved word.
  const std::string expected(
      "LMRA\x01\0\0\0\x04\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0", 32);
  EXPECT_EQ(read_all(path("empty.store")), expected);
}

TEST_F(StoreBuilderSave, WritesRowsInInsertionOrderBitForBit) {
  StoreBuilder builder = make_builder(2, Metric::kCosine);
  ASSERT_TRUE(builder.add(9, std::vector<float>{1.5f, -0.0f}).has_value());
  ASSERT_TRUE(builder.add(2, std::vector<float>{kSubnormal, -3.25f}).has_value());
  ASSERT_TRUE(builder.save(path("a.store")).has_value());

  std::string expected("LMRA\x01\0\0\0\x02\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0", 32);
  // Id 9 comes before id 2 because it was added first; a writer that sorted ids would swap them.
  expected += std::string("\x09\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0", 16);
  // Values are little-endian: 1.5 is 0x3fc00000, so its bytes run 00 00 c0 3f. Negative zero
  // differs from zero only in the last byte, 0x80.
  expected += std::string("\x00\x00\xc0\x3f\x00\x00\x00\x80", 8);  // 1.5, -0.0
  expected += std::string("\x01\x00\x00\x00\x00\x00\x50\xc0", 8);  // denorm_min, -3.25
  EXPECT_EQ(read_all(path("a.store")), expected);
}

// A flat index saves the bytes a builder given its rows in row order
// writes, for every metric, empty, and after a removal reordered its rows.
TEST_F(StoreBuilderSave, FlatIndexSavesTheBuildersBytes) {
  for (const Metric metric : {Metric::kL2, Metric::kCosine, Metric::kDot}) {
    for (const size_t rows : {0, 5}) {
      auto flat = *ExactIndex::create(3, metric);
      for (uint64_t id = 0; id < rows; ++id) {
        ASSERT_TRUE(flat->add(id * 7, std::vector<float>{float(id), -0.0f, 0.5f * float(id)}));
      }
      // The last row fills the hole, so ids 0, 7, 14, 21, 28 become 0, 28, 14, 21. The empty round
      // has no id 7 to remove.
      if (rows != 0) {
        ASSERT_TRUE(flat->remove(7));
      }
      StoreBuilder builder = *StoreBuilder::create(3, metric);
      for (const uint64_t id : flat->ids()) ASSERT_TRUE(builder.add(id, *flat->get(id)));
      ASSERT_TRUE(flat->save(path("flat.store")));
      ASSERT_TRUE(builder.save(path("built.store")));
      EXPECT_EQ(read_all(path("flat.store")), read_all(path("built.store")));
      auto loaded = ExactIndex::load(path("flat.store"));
      ASSERT_TRUE(loaded);
      EXPECT_EQ((*loaded)->ids(), flat->ids());
    }
  }
}

TEST_F(StoreBuilderSave, LaterSaveWritesTheThenCurrentCollection) {
  StoreBuilder builder = make_builder(2);
  ASSERT_TRUE(builder.add(1, std::vector<float>{1, 2}).has_value());
  ASSERT_TRUE(builder.save(path("first.store")).has_value());
  ASSERT_TRUE(builder.add(5, std::vector<float>{3, 4}).has_value());
  ASSERT_TRUE(builder.save(path("second.store")).has_value());

  EXPECT_EQ(read_all(path("first.store")), store_bytes(2, 1, 0, {1}, {1, 2}));
  EXPECT_EQ(read_all(path("second.store")), store_bytes(2, 2, 0, {1, 5}, {1, 2, 3, 4}));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
  // Directory iteration has no specified order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"first.store", "second.store"}));  // no temporaries
}

TEST_F(StoreBuilderSave, FailedSaveKeepsTheBuilderUsable) {
  StoreBuilder builder = make_builder(1);
  ASSERT_TRUE(builder.add(3, std::vector<float>{0.5f}).has_value());
  Status missing = builder.save(path("no/such/dir/x.store"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::kFileNotFound);
  // rfind with position 0 tests for a prefix, leaving the system's own error text unpinned.
  EXPECT_EQ(missing.error().message().rfind("create: ", 0), 0u);

  ASSERT_TRUE(builder.save(path("x.store")).has_value());
  auto reader = StoreReader::open(path("x.store"));
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(*reader->get(3), std::vector<float>{0.5f});
}

}  // namespace
}  // namespace lumora
