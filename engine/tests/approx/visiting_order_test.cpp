/*
 * Checks breadth_first_order on a small hand-linked graph. From the start slot it follows one
 * layer's links level by level, then begins again at the lowest slot not yet visited.
 */
#include "approx/visiting_order.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "approx/hnsw_params.h"

namespace lumora {
namespace {

// Six slots; on layer 0, 4 -> 1 -> {5, 2} forms one part, 0 <-> 3 another
// that no link from 4 reaches. Slots 1 and 3 also have lists on layer 1,
// where 3 -> 1.
class BreadthFirstOrder : public testing::Test {
 protected:
  BreadthFirstOrder()
      : params_(*HnswParams::validate(1, Metric::kL2, 6, 2, 8, 42)), graph_(params_, 6) {
    const int32_t levels[6] = {0, 1, 0, 1, 0, 0};
    for (uint32_t slot = 0; slot < 6; ++slot) {
      const float value = static_cast<float>(slot);
      graph_.append_slot(slot, &value, levels[slot]);
    }
    link(4, 0, {1});
    link(1, 0, {5, 2});
    link(0, 0, {3});
    link(3, 0, {0});
    link(3, 1, {1});
  }

  void link(uint32_t owner, int32_t layer, std::vector<uint32_t> targets) {
    graph_.neighbors.assign(owner, layer, targets);
  }

  // Must stay declared before graph_, which is constructed from it.
  HnswParams params_;
  GraphState graph_;
};

TEST_F(BreadthFirstOrder, ReachedSlotsFirstThenTheRestFromEachInSlotOrder) {
  // Slot 1 yields 5 before 2, in list order and not by number. Slot 0 is then the lowest one left.
  EXPECT_EQ(breadth_first_order(graph_, 0, 4), (std::vector<uint32_t>{4, 1, 5, 2, 0, 3}));
}

TEST_F(BreadthFirstOrder, OnlySlotsWithAListOnTheLayer) {
  EXPECT_EQ(breadth_first_order(graph_, 1, 3), (std::vector<uint32_t>{3, 1}));
  // Slot 1 has no links on layer 1, so 3 comes in as a leftover.
  EXPECT_EQ(breadth_first_order(graph_, 1, 1), (std::vector<uint32_t>{1, 3}));
}

}  // namespace
}  // namespace lumora
