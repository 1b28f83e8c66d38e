#include "approx/neighbor_selection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lumora {
namespace {

// Picks links from three stored points around the origin: `near` comes first
// and is always kept; `tied` is exactly as far from `near` as from the origin;
// `far` is farther from the origin than `tied` and not dominated by `near`.
// A candidate is passed over only when a kept one is strictly closer to it
// than the new node, so `tied` is kept and, with m = 2, `far` is never looked
// at. A rule that also passed over ties would choose `far` instead.
class TiedSelection : public testing::Test {
 protected:
  TiedSelection()
      : params_(*HnswParams::validate(2, Metric::kL2, 8, 2, 8, 42)), graph_(params_, 8) {}

  Candidate stored(uint64_t id, std::vector<float> point) {
    const uint32_t slot = graph_.append_slot(id, point.data(), 0);
    return {params_.distance_fn(kOrigin, point.data(), params_.dim), slot};
  }

  static constexpr float kOrigin[2] = {0.0f, 0.0f};
  HnswParams params_;
  GraphState graph_;
};

TEST_F(TiedSelection, ATieWithAKeptNeighbourKeepsTheCandidate) {
  const Candidate near = stored(1, {1.0f, 0.0f});  // 1 from the origin
  const Candidate tied = stored(2, {0.5f, 1.0f});  // 1.25 from the origin and from near
  const Candidate far = stored(3, {-1.5f, 0.0f});  // 2.25 from the origin, 6.25 from near
  ASSERT_EQ(params_.distance_fn(graph_.vector(tied.slot), graph_.vector(near.slot), 2),
            tied.distance);

  const std::vector<Candidate> sorted = {near, tied, far};
  std::vector<Candidate> chosen;
  select_neighbors(params_, graph_, sorted, 2, TopUp::kPassedOver, chosen);
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0].slot, near.slot);
  EXPECT_EQ(chosen[1].slot, tied.slot);
}

TEST_F(TiedSelection, AStrictlyCloserKeptNeighbourPassesOverTheCandidate) {
  // Moving `tied` a little toward `near` makes it dominated: `far` is chosen
  // and the passed-over candidate only fills up when room is left.
  const Candidate near = stored(1, {1.0f, 0.0f});
  const Candidate leaning = stored(2, {0.75f, 1.0f});  // 1.5625 from the origin, 1.0625 from near
  const Candidate far = stored(3, {-1.5f, 0.0f});

  const std::vector<Candidate> sorted = {near, leaning, far};
  std::vector<Candidate> chosen;
  select_neighbors(params_, graph_, sorted, 2, TopUp::kPassedOver, chosen);
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[1].slot, far.slot);
  select_neighbors(params_, graph_, sorted, 3, TopUp::kPassedOver, chosen);
  ASSERT_EQ(chosen.size(), 3u);
  EXPECT_EQ(chosen[1].slot, far.slot);
  EXPECT_EQ(chosen[2].slot, leaning.slot);
  // Without the top-up the room stays empty.
  select_neighbors(params_, graph_, sorted, 3, TopUp::kNone, chosen);
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0].slot, near.slot);
  EXPECT_EQ(chosen[1].slot, far.slot);
}

TEST_F(TiedSelection, RelaxedTopUpFillsWithTheLeastCoveredFirst) {
  // Both leftovers are passed over by `near`. `crowded` sits next to it
  // (0.10 away, 1.30 from the origin) and is covered even at 1.5 times that;
  // `aside` is 1.60 from `near` and 1.80 from the origin, so 1.5 times its
  // distance to `near` no longer covers it: it fills first.
  const Candidate near = stored(1, {1.0f, 0.0f});
  const Candidate crowded = stored(2, {1.1f, 0.3f});
  const Candidate aside = stored(3, {0.6f, 1.2f});

  const std::vector<Candidate> sorted = {near, crowded, aside};
  std::vector<Candidate> chosen;
  select_neighbors(params_, graph_, sorted, 2, TopUp::kPassedOver, chosen);
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[1].slot, crowded.slot);
  select_neighbors(params_, graph_, sorted, 2, TopUp::kRelaxedThenPassedOver, chosen);
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[1].slot, aside.slot);
  select_neighbors(params_, graph_, sorted, 3, TopUp::kRelaxedThenPassedOver, chosen);
  ASSERT_EQ(chosen.size(), 3u);
  EXPECT_EQ(chosen[0].slot, near.slot);
  EXPECT_EQ(chosen[1].slot, aside.slot);
  EXPECT_EQ(chosen[2].slot, crowded.slot);
}

// shrink_list around an owner at the origin, from candidates given out of
// distance order: `a` and `b` lie at one distance (25) and close to each
// other (10), `c` farther (100) on the other side. Closest first keeps the two nearest, ties
// in the order given; the diversity rule keeps one of the pair, the smaller
// slot first, and then `c`, which the pair does not dominate; with room for
// three it tops up with the other of the pair, unless told to keep only
// what it chose.
struct ShrinkCase {
  std::string name;
  ShrinkRule rule;
  uint64_t limit;
  std::vector<int> given;  // indexes into {a, b, c}
  std::vector<int> kept;
};

class Shrink : public TiedSelection, public ::testing::WithParamInterface<ShrinkCase> {};

TEST_P(Shrink, KeepsWhatTheRuleKeeps) {
  const uint32_t owner = stored(0, {0.0f, 0.0f}).slot;
  const uint32_t points[3] = {stored(1, {5.0f, 0.0f}).slot, stored(2, {4.0f, 3.0f}).slot,
                              stored(3, {-6.0f, -8.0f}).slot};
  std::vector<uint32_t> given;
  for (int i : GetParam().given) given.push_back(points[i]);
  std::vector<uint32_t> kept;
  shrink_list(params_, graph_, owner, given, GetParam().limit, GetParam().rule, kept);
  std::vector<uint32_t> expected;
  for (int i : GetParam().kept) expected.push_back(points[i]);
  EXPECT_EQ(kept, expected);
}

INSTANTIATE_TEST_SUITE_P(
    NeighborSelection, Shrink,
    ::testing::Values(
        ShrinkCase{"ClosestInGivenOrder", ShrinkRule::kClosest, 2, {2, 1, 0}, {1, 0}},
        ShrinkCase{"ClosestOtherOrder", ShrinkRule::kClosest, 2, {0, 2, 1}, {0, 1}},
        ShrinkCase{"DiverseBySlot", ShrinkRule::kDiverse, 2, {2, 1, 0}, {0, 2}},
        ShrinkCase{"DiverseAnyOrder", ShrinkRule::kDiverse, 2, {1, 2, 0}, {0, 2}},
        ShrinkCase{"DiverseToppedUp", ShrinkRule::kDiverse, 3, {2, 1, 0}, {0, 2, 1}},
        ShrinkCase{"DiverseOnlyLeavesRoom", ShrinkRule::kDiverseOnly, 3, {2, 1, 0}, {0, 2}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lumora
