// The distance order, the hit order and bounded selection.
#include "ranking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "internal_fault.h"
#include "test_support.h"

namespace lumora {
namespace {

using test::ids_of;

constexpr float kInf = std::numeric_limits<float>::infinity();

float from_bits(uint32_t bits) { return std::bit_cast<float>(bits); }

// Values from first to last in the distance order; equal ranks are equal
// distances. NaNs follow everything, ordered by their totalOrder key, so
// negative NaNs (largest payload first) come before positive ones.
struct Ranked {
  float value;
  int rank;
};
// The order is not numeric past the finite values: +infinity follows the largest finite float,
// -infinity follows +infinity, and the NaNs come last. Only the two zeros share a rank.
const Ranked kLadder[] = {
    {-std::numeric_limits<float>::max(), 0},
    {-1.0f, 1},
    {-std::numeric_limits<float>::denorm_min(), 2},
    {-0.0f, 3},
    {0.0f, 3},
    {std::numeric_limits<float>::denorm_min(), 4},
    {1.0f, 5},
    {std::numeric_limits<float>::max(), 6},
    {kInf, 7},
    {-kInf, 8},
    {from_bits(0xFFFFFFFFu), 9},
    {from_bits(0xFFC00001u), 10},
    {from_bits(0xFFC00000u), 11},
    {from_bits(0xFF800001u), 12},
    {from_bits(0x7F800001u), 13},
    {from_bits(0x7FC00000u), 14},
    {from_bits(0x7FFFFFFFu), 15},
};

// Finds the entry by bit pattern, because float == would never match a NaN and would not tell
// -0.0f from 0.0f.
int rank_of(float value) {
  for (const Ranked& r : kLadder) {
    if (std::bit_cast<uint32_t>(r.value) == std::bit_cast<uint32_t>(value)) return r.rank;
  }
  // ADD_FAILURE records the failure without returning, so it can be used in a function that
  // returns int. The -1 that follows ranks below the whole ladder.
  ADD_FAILURE() << "value not on the ladder";
  return -1;
}

// The expected order of hits, computed from the ladder alone.
bool expected_before(const SearchHit& x, const SearchHit& y) {
  return std::make_tuple(rank_of(x.distance), x.id) < std::make_tuple(rank_of(y.distance), y.id);
}

// Runs over ordered pairs, so each pair is checked in both directions and each value against
// itself, where less must be false and equal true.
TEST(DistanceOrderTest, RanksEveryPairByClassValueAndNanKey) {
  for (const Ranked& x : kLadder) {
    for (const Ranked& y : kLadder) {
      SCOPED_TRACE(testing::Message() << std::hex << std::bit_cast<uint32_t>(x.value) << " vs "
                                      << std::bit_cast<uint32_t>(y.value));
      EXPECT_EQ(distance_less(x.value, y.value), x.rank < y.rank);
      EXPECT_EQ(distance_equal(x.value, y.value), x.rank == y.rank);
    }
  }
}

// Sorts and heaps compare integer keys instead of floats; the two orders must
// agree on every pair, special values and random bit patterns included.
TEST(DistanceKeyTest, AgreesWithTheDistanceOrder) {
  std::vector<float> values;
  for (const Ranked& r : kLadder) values.push_back(r.value);
  // Both 1e-40f values are subnormal, lying between the smallest subnormal and the normal floats.
  values.push_back(-1e-40f);
  values.push_back(1e-40f);
  values.push_back(0.5f);
  std::mt19937 engine(3);
  // The fixed seed gives the same bit patterns on each run, so a failing pair can be reproduced.
  for (int i = 0; i < 2000; ++i) values.push_back(from_bits(static_cast<uint32_t>(engine())));
  for (float a : values) {
    for (float b : values) {
      // As both (a, b) and (b, a) are visited, values that tie in the distance order must also
      // have equal keys, for example -0.0f and 0.0f.
      ASSERT_EQ(distance_key(a) < distance_key(b), distance_less(a, b))
          << std::bit_cast<uint32_t>(a) << " " << std::bit_cast<uint32_t>(b);
    }
  }
}

TEST(HitOrderTest, SortsByDistanceThenId) {
  // Each ladder value under several ids, every id distinct.
  std::vector<SearchHit> hits;
  for (uint64_t step = 0; step < std::size(kLadder); ++step) {
    // Multiplying by 32 leaves room for step, which stays below 17, so ids from different bases
    // cannot collide. The largest base gives 2^64 - 32, and adding at most 16 does not wrap.
    for (uint64_t base : {uint64_t{5}, uint64_t{0}, UINT64_MAX / 32, uint64_t{17}}) {
      hits.push_back({base * 32 + step, kLadder[step].value});
    }
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(hits.begin(), hits.end(), rng);
    std::vector<SearchHit> expected = hits;
    std::sort(expected.begin(), expected.end(), expected_before);
    sort_hits(hits);
    // Comparing ids is enough, since each id belongs to exactly one hit.
    EXPECT_EQ(ids_of(hits), ids_of(expected));
  }
}

TEST(HitOrderTest, SignedZerosTieAndFallBackToTheId) {
  EXPECT_TRUE(hit_less({3, -0.0f}, {7, 0.0f}));
  EXPECT_TRUE(hit_less({3, 0.0f}, {7, -0.0f}));
  // If -0.0f ranked before 0.0f, hit 7 would come first here; with the tie, the smaller id 3 wins.
  EXPECT_FALSE(hit_less({7, -0.0f}, {3, 0.0f}));
  EXPECT_FALSE(hit_less({3, 0.0f}, {3, -0.0f}));
}

// ---------------------------------------------------------------------------

struct SelectionCase {
  const char* name;
  uint64_t k;
  // Hits are offered in this order, which matters for the tie cases.
  std::vector<SearchHit> offered;
  std::vector<uint64_t> expected_ids;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes.
void PrintTo(const SelectionCase& c, std::ostream* out) { *out << c.name; }

class BoundedSelectionTest : public testing::TestWithParam<SelectionCase> {};

TEST_P(BoundedSelectionTest, KeepsTheBestKInHitOrder) {
  BoundedSelection selection(GetParam().k);
  for (const SearchHit& hit : GetParam().offered) selection.offer(hit);
  EXPECT_EQ(ids_of(selection.take_sorted()), GetParam().expected_ids);
}

// In the tie cases a full selection must compare ids as well as distances: with k = 1, id 4
// displaces id 9 at 0.5f, but 9 does not displace 4. In overflowed_distances, four of five hits
// fit, so the NaN is dropped and -infinity comes last.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, BoundedSelectionTest,
    testing::Values(
        SelectionCase{"best_two_of_three", 2, {{1, 0.5f}, {2, 0.25f}, {3, 1.0f}}, {2, 1}},
        SelectionCase{"tie_larger_id_first", 1, {{9, 0.5f}, {4, 0.5f}}, {4}},
        SelectionCase{"tie_smaller_id_first", 1, {{4, 0.5f}, {9, 0.5f}}, {4}},
        SelectionCase{"signed_zero_tie", 1, {{8, -0.0f}, {2, 0.0f}}, {2}},
        SelectionCase{"k_beyond_count", 10, {{5, 3.0f}, {6, -1.0f}, {7, 2.0f}}, {6, 7, 5}},
        SelectionCase{"overflowed_distances",
                      4,
                      {{1, -kInf}, {2, std::numeric_limits<float>::quiet_NaN()}, {3, kInf},
                       {4, -5.0f}, {5, 1.0f}},
                      {4, 5, 3, 1}},
        SelectionCase{"special_values_in_order",
                      3,
                      {{2, std::numeric_limits<float>::quiet_NaN()}, {1, -kInf}, {3, kInf}},
                      {3, 1, 2}}),
    [](const testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.name); });

TEST(BoundedSelectionPropertyTest, MatchesAFullSortWhateverTheOfferOrder) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 300; ++trial) {
    const size_t n = rng() % 40;
    // k runs from 1 to n + 3, so some trials never fill the selection; n itself may be 0.
    const uint64_t k = 1 + rng() % (n + 3);
    // Few distinct distances, so ties (and ties of the special values) abound.
    std::vector<SearchHit> hits;
    std::vector<uint64_t> ids(n);
    // Even positions give small ids and odd ones ids near UINT64_MAX, all distinct for n below 40.
    for (size_t i = 0; i < n; ++i) ids[i] = i % 2 ? UINT64_MAX - i : i * 1000003;
    std::shuffle(ids.begin(), ids.end(), rng);
    for (size_t i = 0; i < n; ++i) {
      hits.push_back({ids[i], kLadder[rng() % std::size(kLadder)].value});
    }

    BoundedSelection selection(k);
    std::vector<SearchHit> seen;
    for (const SearchHit& hit : hits) {
      selection.offer(hit);
      seen.push_back(hit);
      // Sorting all hits seen so far after each offer gives a reference for the intermediate
      // states, not just the final result.
      std::sort(seen.begin(), seen.end(), expected_before);
      ASSERT_EQ(selection.full(), seen.size() >= k);
      if (selection.full()) {
        // Once full, the worst kept hit is the k-th best so far; with k = 2 that is seen[1].
        // Before that, seen[k - 1] would be out of range.
        ASSERT_EQ(selection.worst().id, seen[k - 1].id);
      }
    }
    std::vector<SearchHit> expected = hits;
    std::sort(expected.begin(), expected.end(), expected_before);
    // The min keeps resize from appending default hits when k exceeds n.
    expected.resize(std::min<size_t>(k, n));
    ASSERT_EQ(ids_of(selection.take_sorted()), ids_of(expected)) << "trial " << trial;
    // The first take_sorted must leave the selection empty, so a second call returns nothing.
    EXPECT_TRUE(selection.take_sorted().empty());
  }
}

// The constructor itself must throw, before any hit is offered.
TEST(BoundedSelectionPropertyTest, RefusesAZeroCapacity) {
  EXPECT_THROW(BoundedSelection{0}, InternalFault);
}

}  // namespace
}  // namespace lumora
