// The beam search keeps its nearest set in one of two heap layouts: pushing
// a closer slot and popping the farthest (walk_layer, whose layout
// insertion's ties depend on), or letting the closer slot take the
// farthest one's place (the walks whose callers rank what they get). Both
// must keep exactly the same slots, and the sorted walk must give them in
// (distance, slot) order. Integer coordinates make many distances tie.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "approx/graph_walk.h"
#include "approx/hnsw_index.h"

namespace lumora {
namespace {

constexpr uint64_t kDim = 6;
constexpr uint64_t kRows = 700;

std::vector<float> integer_points(uint64_t count, uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::vector<float> values(count * kDim);
  for (float& value : values) value = static_cast<float>(static_cast<int>(engine() % 9) - 4);
  return values;
}

bool same_candidate(const Candidate& a, const Candidate& b) {
  return a.slot == b.slot && a.distance == b.distance;
}

void expect_same_candidates(const std::vector<Candidate>& expected,
                            const std::vector<Candidate>& actual) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(same_candidate(actual[i], expected[i])) << "at " << i;
  }
}

class BeamWidths : public ::testing::TestWithParam<uint64_t> {};

TEST_P(BeamWidths, EveryHeapLayoutKeepsTheSameSlots) {
  const uint64_t ef = GetParam();
  auto index = std::move(*HnswIndex::create(kDim, Metric::kL2, kRows, 5, 30, 17));
  std::vector<uint64_t> ids(kRows);
  for (uint64_t i = 0; i < kRows; ++i) ids[i] = i;
  ASSERT_TRUE(index->add_batch(ids, integer_points(kRows, 3)));
  const std::vector<float> queries = integer_points(40, 9);

  index->read_shared([&](const GraphState& graph) {
    const HnswParams& params = index->params();
    for (uint64_t q = 0; q < 40; ++q) {
      const Point query = point_of(params, queries.data() + q * kDim);
      const uint32_t entry = *graph.entry_point;
      std::vector<Candidate> pushed_then_popped, replaced, sorted;
      walk_layer(params, graph, query, entry, ef, 0, false, pushed_then_popped);
      walk_layer_excluding(params, graph, query, entry, ef, 0, nullptr, replaced);
      walk_layer_sorted(params, graph, query, entry, ef, 0, sorted);
      sort_by_distance_then_slot(pushed_then_popped);
      sort_by_distance_then_slot(replaced);
      expect_same_candidates(pushed_then_popped, replaced);
      expect_same_candidates(pushed_then_popped, sorted);
    }
    return 0;
  });
}

// From a beam of one to one wider than the graph.
INSTANTIATE_TEST_SUITE_P(Walks, BeamWidths, ::testing::Values(1, 2, 7, 64, kRows + 1));

}  // namespace
}  // namespace lumora
