// PackedSlots: three bytes an entry while every slot is below 2^24, four
// beyond, and no entry's write reaching its neighbours.
#include "approx/packed_slots.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace lumora {
namespace {

struct PackedCase {
  uint64_t slot_limit;
  std::vector<uint32_t> values;
};

class PackedSlotsTest : public testing::TestWithParam<PackedCase> {};

TEST_P(PackedSlotsTest, KeepsEveryValueBesideItsNeighbours) {
  const PackedCase& c = GetParam();
  PackedSlots table(c.values.size(), c.slot_limit);
  // Written from the last back, so each write lands after its successor's.
  for (uint64_t i = c.values.size(); i-- > 0;) table.set(i, c.values[i]);
  for (uint64_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(table.get(i), c.values[i]) << i;
}

constexpr uint32_t kLargestThreeByte = (1u << 24) - 1;

INSTANTIATE_TEST_SUITE_P(
    Widths, PackedSlotsTest,
    testing::Values(PackedCase{1u << 24, {kLargestThreeByte, 0, kLargestThreeByte, 1, 0x00ABCDEF}},
                    PackedCase{(1u << 24) + 1, {1u << 24, kLargestThreeByte, 0, 1u << 24}},
                    PackedCase{uint64_t{1} << 32, {UINT32_MAX, 0, UINT32_MAX, 0x01020304}}));

}  // namespace
}  // namespace lumora
