/*
 * Drives HnswIndex through its public calls: creation, adds, upserts, removals, searches,
 * compaction, loading from a record, and reads during writes. Most of the graph tests copy the
 * graph out with topology_of and compare whole snapshots, which works because the seed and the
 * order of operations decide each level and link. Others check the structural rules with
 * expect_well_formed, or compare searches with an exact scan. Rows of one flat float array serve
 * as vectors, and ids are often chosen equal to slots so that the two can be compared.
 */
#include "approx/hnsw_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "approx/level_generator.h"
#include "graph_test_util.h"
#include "test_support.h"

namespace lumora {
namespace {

using test::expect_well_formed;
using test::ids_of;
using test::random_floats;
using test::Topology;
using test::topology_of;

// The capacity of 1000 is not a cap on the number of vectors: the recall test puts 2000 into such
// an index. The check is EXPECT and not ASSERT because ASSERT returns without a value, which a
// function returning an index cannot do.
std::unique_ptr<HnswIndex> make_index(uint64_t dim, uint64_t m = 16, uint64_t seed = 42,
                                      Metric metric = Metric::kL2, uint64_t ef_construction = 200) {
  auto index = HnswIndex::create(dim, metric, 1000, m, ef_construction, seed);
  EXPECT_TRUE(index.has_value());
  return std::move(*index);
}

// A view and not a copy, so the data must outlive it. Neither i nor the length of the data is
// checked.
std::span<const float> row(const std::vector<float>& data, uint64_t dim, uint64_t i) {
  return {data.data() + i * dim, dim};
}

struct ConstructionCase {
  uint64_t dim, capacity, m;
  std::string message;  // empty: accepted
};

void PrintTo(const ConstructionCase& c, std::ostream* out) {
  *out << "dim " << c.dim << ", capacity " << c.capacity << ", m " << c.m;
}

class Construction : public testing::TestWithParam<ConstructionCase> {};

// Several cases break more than one rule, and the message must name the first in the order of the
// table. With dim 2^62 - 1, capacity 10 and M 2^63, both M * 2 and capacity * dim overflow, and M
// is reported. With capacity 200 million the product overflows and the capacity limit is exceeded
// too, and the product is reported.
TEST_P(Construction, ChecksInOrder) {
  const ConstructionCase& c = GetParam();
  auto index = HnswIndex::create(c.dim, Metric::kL2, c.capacity, c.m, 200, 42);
  if (c.message.empty()) {
    EXPECT_TRUE(index.has_value());
  } else {
    ASSERT_FALSE(index.has_value());
    EXPECT_EQ(index.error().message(), c.message);
  }
}

// Four bytes a float make 2^64 bytes at this dim, one more than 64 bits can hold. At kBig - 1 the
// size is 2^64 - 4 and passes.
constexpr uint64_t kBig = uint64_t{1} << 62;

INSTANTIATE_TEST_SUITE_P(
    Cases, Construction,
    testing::Values(
        ConstructionCase{0, 0, 1, "dimension must be > 0"},
        ConstructionCase{kBig, 0, 1, "invalid parameter: dim * size_of::<f32>() overflows usize"},
        ConstructionCase{8, 0, 1, "invalid parameter: capacity must be > 0"},
        ConstructionCase{8, 10, 1, "invalid parameter: M must be >= 2"},
        ConstructionCase{kBig - 1, 10, uint64_t{1} << 63, "invalid parameter: M * 2 overflows usize"},
        ConstructionCase{kBig - 1, 200'000'000, 2,
                         "invalid parameter: capacity * dim overflows usize"},
        ConstructionCase{8, 100'000'001, 2,
                         "invalid parameter: capacity exceeds the maximum this engine accepts"},
        ConstructionCase{8, 100'000'000, 2, ""}));

TEST(HnswIndex, ConstructionDerivesTheParameterBlock) {
  auto index = make_index(4, 16, 9, Metric::kCosine, 0);
  const HnswParams& p = index->params();
  EXPECT_EQ(p.m_max, 16u);
  EXPECT_EQ(p.m_max0, 32u);
  EXPECT_EQ(p.ef_construction, 16u);  // raised to m
  // This is 1 / ln(16), for the M of 16 given above.
  EXPECT_DOUBLE_EQ(p.mult, 0.36067376022224085);
  EXPECT_EQ(index->ef_search(), 50u);
  EXPECT_EQ(p.seed, 9u);
}

TEST(SlotLimit, CountsTombstonesAndRefusesOverflow) {
  const std::string message =
      "invalid parameter: stored slots exceed the 100 million persistence limit; "
      "compact deleted slots first";
  // Arguments are the slots already stored and those to be added. A total of exactly 100 million
  // is allowed, and 99,999,995 + 6 is one too many. UINT64_MAX + 2 would wrap round to 1 and look
  // small, so the check cannot rely on a plain sum.
  EXPECT_TRUE(check_slot_room(99'999'999, 1).has_value());
  EXPECT_TRUE(check_slot_room(100'000'000, 0).has_value());
  EXPECT_EQ(check_slot_room(100'000'000, 1).error().message(), message);
  EXPECT_EQ(check_slot_room(99'999'995, 6).error().message(), message);
  EXPECT_EQ(check_slot_room(UINT64_MAX, 2).error().message(), message);
}

TEST(HnswIndex, FirstAddBecomesTheEntryPointAndDuplicatesDrawNothing) {
  const uint64_t dim = 4;
  auto index = make_index(dim);
  const auto data = random_floats(3 * dim, 1);
  ASSERT_TRUE(index->add(10, row(data, dim, 0)));
  Topology t = topology_of(*index);
  // Runs beside the index's own generator from the same seed, 42, and so predicts its draws. The
  // two stay in step only if each accepted add draws one level and the refused duplicate draws
  // none. If the duplicate did draw, levels[1] would be compared with the wrong draw.
  LevelGenerator rng(42);
  const int32_t first_level = rng.random_level(index->params().mult);
  EXPECT_EQ(t.entry_point, 0u);
  EXPECT_EQ(t.max_level, first_level);
  EXPECT_TRUE(t.neighbors[0][0].empty());

  EXPECT_EQ(index->add(10, row(data, dim, 1)).error().message(), "duplicate id: 10");
  ASSERT_TRUE(index->add(11, row(data, dim, 1)));
  t = topology_of(*index);
  EXPECT_EQ(t.count, 2u);
  EXPECT_EQ(t.levels[1], rng.random_level(index->params().mult));  // draw number 1
}

TEST(HnswIndex, InputErrorsComeInOrderAndChangeNothing) {
  auto index = make_index(3);
  const std::vector<float> good = {1, 2, 3}, short_vec = {1, 2}, nan = {1, NAN, 3};
  EXPECT_EQ(index->add(1, short_vec).error().message(), "dimension mismatch: expected 3, got 2");
  EXPECT_EQ(index->add(1, nan).error().message(), "vector must contain only finite values");
  EXPECT_EQ(index->upsert(1, std::vector<float>{INFINITY, 0, 0}).error().message(),
            "vector must contain only finite values");
  // These two calls also pass k = 0, which shows that the length and the values of the query are
  // checked before k is.
  EXPECT_EQ(index->search(short_vec, 0, {}).error().message(),
            "dimension mismatch: expected 3, got 2");
  EXPECT_EQ(index->search(nan, 0, {}).error().message(), "query must contain only finite values");
  EXPECT_EQ(index->search(good, 0, {}).error().message(), "k must be > 0");
  EXPECT_EQ(index->remove(1).error().message(), "vector not found: 1");
  EXPECT_EQ(index->get(1).error().message(), "vector not found: 1");
  EXPECT_TRUE(index->search(good, 5, {})->empty());
  EXPECT_EQ(index->size(), 0u);
  EXPECT_EQ(index->tombstones(), 0u);
}

TEST(HnswIndex, FailedBatchesInsertNothing) {
  const uint64_t dim = 2;
  auto index = make_index(dim);
  ASSERT_TRUE(index->add(5, std::vector<float>{0, 0}));
  const Topology before = topology_of(*index);
  const std::vector<float> two = {1, 1, 2, 2}, with_nan = {1, 1, NAN, 2};
  auto message = [&](std::vector<uint64_t> ids, const std::vector<float>& floats) {
    return index->add_batch(ids, floats).error().message();
  };
  // Two ids at dimension 2 need 2 * 2 = 4 floats.
  EXPECT_EQ(message({1, 2}, {1, 1, 2}),
            "batch length mismatch: 2 ids need 4 floats at dimension 2, got 3");
  EXPECT_EQ(message({1, 2}, with_nan), "vector batch must contain only finite values");
  EXPECT_EQ(message({1, 5}, two), "duplicate id: 5");
  EXPECT_EQ(message({3, 3}, two), "duplicate id: 3");
  // Ids are checked in batch order: the live 5 comes before the repeated 4.
  EXPECT_EQ(index->add_batch(std::vector<uint64_t>{4, 5, 4}, std::vector<float>(6, 0.5f))
                .error()
                .message(),
            "duplicate id: 5");
  auto huge = HnswIndex::create(uint64_t{1} << 40, Metric::kL2, 1, 2, 1, 1);
  // The span claims 2^30 ids but points at a single one, so the overflow has to be found before an
  // id is read. The product is 2^30 * 2^40 = 2^70.
  const uint64_t fake_id = 0;
  EXPECT_EQ((*huge)->add_batch({&fake_id, uint64_t{1} << 30}, {}).error().message(),
            "invalid parameter: ids.len() * dim overflows usize");
  // One comparison covers all the refused batches above. Ids 1, 3 and 4 stood ahead of the
  // offending one in some of them, so a batch that inserted as it checked would have left slots
  // behind.
  EXPECT_EQ(topology_of(*index), before);

  ASSERT_TRUE(index->add_batch({}, {}));
  EXPECT_EQ(topology_of(*index), before);
}

// Mixes all the ways a slot can come about, 400 in total. The batch fills 300 slots, and every
// seventh id is then removed. The 50 upserts go to ids 1020 to 1039 and then 1000 to 1029, so they
// meet live ids, removed ones and ids upserted before: i = 301 gives 1021, which was removed. Each
// takes a new slot, as do the 50 adds at the end.
Topology build_with_operations(uint64_t seed) {
  const uint64_t dim = 8, n = 400;
  auto index = make_index(dim, 6, seed);
  const auto data = random_floats(n * dim, 3);
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < 300; ++i) ids.push_back(1000 + i);
  EXPECT_TRUE(index->add_batch(ids, {data.data(), 300 * dim}));
  for (uint64_t i = 0; i < 300; i += 7) EXPECT_TRUE(index->remove(1000 + i));
  for (uint64_t i = 300; i < 350; ++i) EXPECT_TRUE(index->upsert(1000 + i % 40, row(data, dim, i)));
  for (uint64_t i = 350; i < n; ++i) EXPECT_TRUE(index->add(5000 + i, row(data, dim, i)));
  expect_well_formed(*index);
  return topology_of(*index);
}

TEST(HnswIndex, SameSeedAndOperationsGiveTheSameGraph) {
  const Topology a = build_with_operations(42);
  EXPECT_EQ(a, build_with_operations(42));
  // The levels come straight from the seeded generator, and both graphs have 400 slots, so a
  // difference here is due to the seed alone.
  EXPECT_NE(a.levels, build_with_operations(43).levels);
}

// A graph worked out independently of this engine from the insertion rules
// (seed 42, m 2, ef_construction 3, integer coordinates so every distance is
// exact). Graph files store these lists as they are, so any change to their
// content or order is a change of behaviour.
TEST(HnswIndex, PinnedTopologyOfASmallGraph) {
  const std::vector<float> points = {
      -44, 29, 14, 5,   30, -26, 37,  -17, 47, -18, -14, -11, -18, 30, -32, -41,
      42,  -13, -29, 29, 23, 26,  24,  11,  48, -37, 27,  -14, 18,  37, -5,  48};
  auto index = make_index(2, 2, 42, Metric::kL2, 3);
  for (uint64_t i = 0; i < 16; ++i) ASSERT_TRUE(index->add(i, row(points, 2, i)));
  const Topology t = topology_of(*index);
  using Lists = std::vector<std::vector<uint32_t>>;
  // Indexed by slot, then by layer from 0 up, with each list in stored order. With M at 2 layer 0
  // holds at most four links and the others two. Slot 9 has nine layers and is the entry point;
  // its top four lists are empty because no other slot goes above layer 4. Links need not run both
  // ways: slot 7 lists 2, but 2 does not list 7.
  const std::vector<Lists> expected = {
      {{9, 6, 5, 1}},
      {{11, 10, 3, 5}},
      {{3, 13, 4, 12}},
      {{8, 4, 13, 2}, {8, 4}},
      {{3, 2, 8, 12}, {8, 3}, {8, 9}, {9}, {9}},
      {{1, 0, 7}, {3, 4}},
      {{9, 15, 0, 1}},
      {{5, 2}},
      {{3, 4}, {3, 4}, {4, 13}},
      {{6, 0}, {15, 3}, {15, 13}, {4}, {4}, {}, {}, {}, {}},
      {{1, 6, 11, 14}},
      {{1, 10, 14}},
      {{4, 2}, {4, 3}},
      {{3, 2}, {3, 8}, {8, 15}},
      {{10, 11, 15}},
      {{6, 14}, {9, 8}, {9, 13}}};
  EXPECT_EQ(t.neighbors, expected);
  EXPECT_EQ(t.entry_point, 9u);
  EXPECT_EQ(t.max_level, 8);
}

TEST(HnswIndex, BatchBuildsTheGraphOfSingleAdds) {
  const uint64_t dim = 5, n = 200;
  const auto data = random_floats(n * dim, 4);
  auto single = make_index(dim, 4), batch = make_index(dim, 4);
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < n; ++i) {
    // Ids run downwards, so slot 0 has id 200. A batch that sorted its ids before inserting would
    // give another graph.
    ids.push_back(n - i);
    ASSERT_TRUE(single->add(n - i, row(data, dim, i)));
  }
  ASSERT_TRUE(batch->add_batch(ids, data));
  EXPECT_EQ(topology_of(*single), topology_of(*batch));
}

TEST(HnswIndex, DegreeLimitsHoldWithTwoLinks) {
  const uint64_t dim = 3, n = 600;
  auto index = make_index(dim, 2, 5);
  const auto data = random_floats(n * dim, 6);
  for (uint64_t i = 0; i < n; ++i) {
    ASSERT_TRUE(index->add(i, row(data, dim, i)));
    const Topology t = topology_of(*index);
    // A new slot picks at most M = 2 links of its own on each layer, layer 0 included. It can
    // reach the four allowed there only when later slots link back to it, so this has to be looked
    // at straight after the add.
    for (const auto& own : t.neighbors[i]) ASSERT_LE(own.size(), 2u);
  }
  expect_well_formed(*index);  // layer 0 at most 4, above at most 2
  // Makes sure the run has layers above 0, without which the upper limit would not have been
  // tested.
  EXPECT_GT(topology_of(*index).max_level, 2);
}

TEST(HnswIndex, SmallGraphsLinkToEveryFoundNode) {
  const uint64_t dim = 2;
  auto index = make_index(dim, 4);
  const auto data = random_floats(4 * dim, 7);
  for (uint64_t i = 0; i < 4; ++i) ASSERT_TRUE(index->add(i, row(data, dim, i)));
  const Topology t = topology_of(*index);
  // With M at 4 and only three earlier slots there is nothing to choose between, so all three must
  // be linked. The list is sorted because its stored order is not what this test is about.
  std::vector<uint32_t> last = t.neighbors[3][0];
  std::sort(last.begin(), last.end());
  EXPECT_EQ(last, (std::vector<uint32_t>{0, 1, 2}));
}

TEST(HnswIndex, TombstonesRouteButAreNeverReturned) {
  const uint64_t dim = 8, n = 500;
  auto index = make_index(dim, 8);
  const auto data = random_floats(n * dim, 8);
  for (uint64_t i = 0; i < n; ++i) ASSERT_TRUE(index->add(i, row(data, dim, i)));
  // The entry point is removed first, as the hardest case: every search still has to start from a
  // slot it may not return.
  const uint32_t entry = *topology_of(*index).entry_point;
  ASSERT_TRUE(index->remove(entry));  // ids equal slots here
  for (uint64_t i = 0; i < n; i += 3) {
    if (i != entry) {
      ASSERT_TRUE(index->remove(i));
    }
  }
  EXPECT_EQ(index->remove(3).error().message(), "vector not found: 3");
  EXPECT_FALSE(index->contains(3));
  EXPECT_EQ(index->get(3).error().message(), "vector not found: 3");
  // Multiples of 3 below 500 number 500 / 3 + 1 = 167. The entry point adds one more unless it is
  // itself such a multiple, in which case the loop skipped it as already removed.
  const uint64_t removed = n / 3 + 1 + (entry % 3 != 0);
  EXPECT_EQ(index->tombstones(), removed);
  EXPECT_EQ(index->size(), n - removed);
  EXPECT_EQ(topology_of(*index).entry_point, entry);  // removal never moves it

  for (uint64_t i = 0; i < n; ++i) {
    const auto hits = index->search(row(data, dim, i), 10, {});
    ASSERT_TRUE(hits.has_value());
    const bool live = i % 3 != 0 && i != entry;
    for (const SearchHit& hit : *hits) ASSERT_TRUE(hit.id % 3 != 0 && hit.id != entry);
    if (live) {
      ASSERT_FALSE(hits->empty());
      // A live row is its own nearest neighbour at distance 0, so it must come first even when its
      // links run through tombstones.
      EXPECT_EQ((*hits)[0].id, i);
    }
  }
  // Re-adding a removed id gives it a fresh slot; ext_ids holds it twice.
  ASSERT_TRUE(index->add(3, row(data, dim, 3)));
  const Topology t = topology_of(*index);
  EXPECT_EQ(std::count(t.ext_ids.begin(), t.ext_ids.end(), 3u), 2);
  // The count does not fall, because adding the id again neither revives nor reuses its old slot.
  EXPECT_EQ(index->tombstones(), removed);
  expect_well_formed(*index);
}

TEST(HnswIndex, IdsFollowSlotsAndGetBatchSkipsNothingLive) {
  const uint64_t dim = 3;
  auto index = make_index(dim, 4);
  const auto data = random_floats(5 * dim, 10);
  for (uint64_t i = 0; i < 5; ++i) ASSERT_TRUE(index->add(10 + i, row(data, dim, i)));
  ASSERT_TRUE(index->remove(11));
  ASSERT_TRUE(index->upsert(10, row(data, dim, 4)));  // tombstones slot 0, takes slot 5
  EXPECT_EQ(index->ids(), (std::vector<uint64_t>{12, 13, 14, 10}));

  std::vector<float> out(2 * dim);
  // Rows are written in the order of the request, 10 and then 12, and not in slot order. The
  // buffer must already have room for ids * dim floats.
  ASSERT_TRUE(index->get_batch(std::vector<uint64_t>{10, 12}, out));
  std::vector<float> expected(data.begin() + 4 * dim, data.begin() + 5 * dim);  // upserted
  expected.insert(expected.end(), data.begin() + 2 * dim, data.begin() + 3 * dim);
  EXPECT_EQ(out, expected);
  std::vector<float> untouched(2 * dim, 9.0f);
  // Id 12 is live and comes before the missing 11, yet nothing may be written. All ids have to be
  // found before the first row is copied.
  EXPECT_EQ(index->get_batch(std::vector<uint64_t>{12, 11}, untouched).error().message(),
            "vector not found: 11");
  EXPECT_EQ(untouched, std::vector<float>(2 * dim, 9.0f));
}

TEST(HnswIndex, AllRemovedSearchesReturnNothing) {
  const uint64_t dim = 4, n = 50;
  auto index = make_index(dim, 4);
  const auto data = random_floats(n * dim, 9);
  for (uint64_t i = 0; i < n; ++i) ASSERT_TRUE(index->add(i, row(data, dim, i)));
  for (uint64_t i = 0; i < n; ++i) ASSERT_TRUE(index->remove(i));
  EXPECT_TRUE(index->search(row(data, dim, 0), 5, {})->empty());
}

TEST(HnswIndex, ThousandUpsertsOfOneIdLeaveOneLiveSlot) {
  const uint64_t dim = 4;
  auto index = make_index(dim, 4);
  const auto data = random_floats(1000 * dim, 10);
  for (uint64_t i = 0; i < 1000; ++i) ASSERT_TRUE(index->upsert(77, row(data, dim, i)));
  EXPECT_EQ(index->size(), 1u);
  // The first upsert finds no slot to replace, so 1000 of them leave 999 tombstones.
  EXPECT_EQ(index->tombstones(), 999u);
  const auto last = row(data, dim, 999);
  EXPECT_EQ(*index->get(77), std::vector<float>(last.begin(), last.end()));
  // The query is a vector that has been replaced, so the closest slots are tombstones. The search
  // has to pass through them to the one live slot and not stop once it has met enough deleted
  // ones.
  const auto hits = index->search(row(data, dim, 3), 10, {});
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, 77u);
}

TEST(HnswIndex, SearchWidthIsAtLeastKAndHitsAreRanked) {
  const uint64_t dim = 2;
  auto index = make_index(dim, 4);
  // Two ids at the same distance from the query: the smaller id first.
  ASSERT_TRUE(index->add(9, std::vector<float>{1, 0}));
  ASSERT_TRUE(index->add(4, std::vector<float>{-1, 0}));
  ASSERT_TRUE(index->add(6, std::vector<float>{0, 3}));
  const std::vector<float> origin = {0, 0};
  // The width used is the larger of ef and k. With ef 0 and k 10 all three vectors are still
  // found, and below an override of 1 with k 2 still gives two hits.
  index->set_ef_search(0);
  EXPECT_EQ(ids_of(*index->search(origin, 10, {})), (std::vector<uint64_t>{4, 9, 6}));
  EXPECT_EQ(ids_of(*index->search(origin, 2, uint64_t{1})), (std::vector<uint64_t>{4, 9}));
  EXPECT_EQ(index->ef_search(), 0u);  // an override never writes the default
}

TEST(HnswIndex, CompactionEqualsAFreshBuildInTheSameOrder) {
  const uint64_t dim = 6, n = 300;
  const auto data = random_floats(n * dim, 11);
  auto index = make_index(dim, 5, 77);
  for (uint64_t i = 0; i < n; ++i) ASSERT_TRUE(index->add(i, row(data, dim, i)));
  for (uint64_t i = 0; i < n; i += 4) ASSERT_TRUE(index->remove(i));
  // Upserting ten ids moves them to new slots at the end, so slot order is no longer id order. The
  // live pairs must therefore be gathered by slot: sorting them by id would build a different
  // graph.
  for (uint64_t i = 1; i < 40; i += 4) ASSERT_TRUE(index->upsert(i, row(data, dim, i + 2)));

  // The live pairs in slot order, as the fresh build must receive them.
  std::vector<uint64_t> ids;
  std::vector<float> vectors;
  const Topology before = topology_of(*index);
  for (uint32_t slot = 0; slot < before.count; ++slot) {
    if (before.deleted[slot]) continue;
    ids.push_back(before.ext_ids[slot]);
    const auto v = *index->get(before.ext_ids[slot]);
    vectors.insert(vectors.end(), v.begin(), v.end());
  }
  // Has to follow the loop above, which reads the old slots and their deleted marks.
  index->compact();
  auto fresh = make_index(dim, 5, 77);
  ASSERT_TRUE(fresh->add_batch(ids, vectors));
  EXPECT_EQ(topology_of(*index), topology_of(*fresh));
  EXPECT_EQ(index->tombstones(), 0u);
  EXPECT_EQ(index->size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(*index->get(ids[i]), std::vector<float>(vectors.begin() + i * dim,
                                                      vectors.begin() + (i + 1) * dim));
  }
  // Both continue identically: the generators were reseeded alike.
  ASSERT_TRUE(index->add(9999, row(data, dim, 0)));
  ASSERT_TRUE(fresh->add(9999, row(data, dim, 0)));
  EXPECT_EQ(topology_of(*index), topology_of(*fresh));
}

TEST(HnswIndex, CompactingEmptyAndAllRemovedIndexes) {
  const uint64_t dim = 3;
  auto index = make_index(dim);
  index->compact();
  EXPECT_EQ(topology_of(*index).count, 0u);
  const auto data = random_floats(10 * dim, 12);
  for (uint64_t i = 0; i < 10; ++i) ASSERT_TRUE(index->add(i, row(data, dim, i)));
  for (uint64_t i = 0; i < 10; ++i) ASSERT_TRUE(index->remove(i));
  index->compact();
  EXPECT_EQ(index->size(), 0u);
  EXPECT_EQ(index->tombstones(), 0u);
  EXPECT_TRUE(index->search(row(data, dim, 0), 3, {})->empty());
  // Compacting away every slot must also clear the entry point. This add then starts afresh in
  // slot 0 and becomes the entry point, as in a new index.
  ASSERT_TRUE(index->add(42, row(data, dim, 1)));
  const Topology t = topology_of(*index);
  EXPECT_EQ(t.entry_point, 0u);
  EXPECT_EQ(t.ext_ids, std::vector<uint64_t>{42});
}

TEST(HnswIndex, FromRecordRestoresTheGraphAndTheGenerator) {
  const uint64_t dim = 4, n = 120;
  const auto data = random_floats((n + 1) * dim, 13);
  auto index = make_index(dim, 4, 5);
  // Ids are multiples of 3, so id 1 is free for the add that follows the load, and the extra row n
  // is its vector.
  for (uint64_t i = 0; i < n; ++i) ASSERT_TRUE(index->add(i * 3, row(data, dim, i)));
  for (uint64_t i = 0; i < n; i += 5) ASSERT_TRUE(index->remove(i * 3));
  index->set_ef_search(77);

  // The whole record is copied inside one read_shared call, so its parts all describe the same
  // state of the graph.
  GraphRecord record = index->read_shared([&](const GraphState& graph) {
    const HnswParams& p = index->params();
    GraphRecord out;
    out.dim = p.dim;
    out.metric = p.metric;
    out.max_elements = p.max_elements;
    out.m = p.m;
    out.ef_construction = p.ef_construction;
    out.ef_search = index->ef_search();
    out.seed = p.seed;
    out.count = graph.count;
    out.max_level = graph.max_level;
    out.ext_ids = graph.ext_ids;
    // These three bytes are far from the 624 words a graph file must hold, so the add after the
    // load cannot get its level by decoding them. The count goes with them: 120 slots were made by
    // 120 adds, each of which drew one level.
    out.rng = RngSection{2, {1, 2, 3}, graph.count};
    if (graph.entry_point) out.entry_point = *graph.entry_point;
    out.vectors.emplace(p.dim, graph.count);
    for (uint32_t slot = 0; slot < graph.count; ++slot) {
      out.vectors->push(graph.vector(slot));
      out.vector_values += p.dim;
      out.levels.push_back(graph.levels[slot]);
      // The slot is opened before its lists are added, one for each layer from 0 up to its level,
      // empty ones included. Leaving one out would put the lists out of step with the levels.
      out.links.add_slot();
      for (int32_t layer = 0; layer <= graph.levels[slot]; ++layer) {
        const auto list = graph.neighbors.get(slot, layer);
        out.links.add_list(std::vector<uint64_t>(list.begin(), list.end()));
      }
      // Deleted slots keep their entry in ext_ids but stay out of the map, which is how the record
      // tells them from live ones.
      if (!graph.deleted[slot]) out.id_map.insert(graph.ext_ids[slot], slot);
    }
    return out;
  });
  auto loaded = HnswIndex::from_record(std::move(record));
  EXPECT_EQ(topology_of(*loaded), topology_of(*index));
  EXPECT_EQ(loaded->ef_search(), 77u);
  EXPECT_EQ(loaded->size(), index->size());
  EXPECT_TRUE(loaded->read_shared([](const GraphState& g) { return g.rng_section.has_value(); }));
  ASSERT_TRUE(index->add(1, row(data, dim, n)));
  ASSERT_TRUE(loaded->add(1, row(data, dim, n)));
  EXPECT_EQ(topology_of(*loaded), topology_of(*index));
  loaded->compact();
  // Loading keeps the section, and compaction drops it: the graph is built again from the seed,
  // and the stored section no longer belongs to it.
  EXPECT_FALSE(loaded->read_shared([](const GraphState& g) { return g.rng_section.has_value(); }));
}

class Recall : public testing::TestWithParam<Metric> {};

TEST_P(Recall, AtLeastNinetyFivePercentAtTen) {
  const uint64_t dim = 32, n = 2000, queries = 100, k = 10;
  const Metric metric = GetParam();
  auto index = make_index(dim, 16, 42, metric);
  const auto data = random_floats(n * dim, 14);
  const auto probe = random_floats(queries * dim, 15);
  std::vector<uint64_t> ids(n);
  for (uint64_t i = 0; i < n; ++i) ids[i] = i;
  ASSERT_TRUE(index->add_batch(ids, data));
  // The exact scan uses the distance function for the same metric as the index, so a miss comes
  // from the graph walk and not from a different measure.
  const DistanceFn distance = kernel_for(metric);
  uint64_t found = 0;
  for (uint64_t q = 0; q < queries; ++q) {
    std::vector<SearchHit> exact;
    for (uint64_t i = 0; i < n; ++i) {
      exact.push_back({i, distance(probe.data() + q * dim, data.data() + i * dim, dim)});
    }
    sort_hits(exact);
    const auto hits = index->search(row(probe, dim, q), k, {});
    ASSERT_EQ(hits->size(), k);
    // Hits must come in the order of hit_less, not merely be the right ones.
    ASSERT_TRUE(std::is_sorted(hits->begin(), hits->end(), hit_less));
    std::set<uint64_t> truth;
    for (uint64_t i = 0; i < k; ++i) truth.insert(exact[i].id);
    // Adds 1 for a hit among the ten true nearest and 0 otherwise. Over 100 queries at most 1000
    // can be found, so 0.95 asks for 950.
    for (const SearchHit& hit : *hits) found += truth.count(hit.id);
  }
  EXPECT_GE(static_cast<double>(found) / (queries * k), 0.95);
}

INSTANTIATE_TEST_SUITE_P(Metrics, Recall,
                         testing::Values(Metric::kL2, Metric::kCosine, Metric::kDot));

TEST(HnswIndex, ReadersNeverSeeAnUpsertedIdMissing) {
  const uint64_t dim = 8;
  auto index = make_index(dim, 8);
  const auto data = random_floats(600 * dim, 16);
  for (uint64_t i = 0; i < 100; ++i) ASSERT_TRUE(index->add(i, row(data, dim, i)));
  std::atomic<bool> done{false};
  std::atomic<uint64_t> missing{0};
  // An upsert has to replace the old slot and publish the new one as a single step for readers. If
  // a reader could get in between, id 7 would be gone for a moment, or the size would be 99 or 101
  // and not 100. Each failed check adds 1 to the counter, which is only judged once the thread has
  // ended.
  std::thread reader([&] {
    while (!done.load()) {
      missing += !index->contains(7);
      missing += !index->get(7).has_value();
      missing += index->size() != 100;
    }
  });
  // The upserts are checked only after the join: a failing assertion must
  // not return while the reader still runs.
  uint64_t failed_upserts = 0;
  for (uint64_t i = 100; i < 600; ++i) failed_upserts += !index->upsert(7, row(data, dim, i));
  // Must come before the join, because the reader loops until it sees this flag and the join would
  // otherwise wait for ever.
  done = true;
  reader.join();
  EXPECT_EQ(failed_upserts, 0u);
  EXPECT_EQ(missing.load(), 0u);
  EXPECT_EQ(index->tombstones(), 500u);
}

}  // namespace
}  // namespace lumora
