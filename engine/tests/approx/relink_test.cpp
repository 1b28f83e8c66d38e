#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "approx/hnsw_index.h"
#include "approx/persistence.h"
#include "graph_test_util.h"
#include "test_support.h"

namespace lumora {
namespace {

using test::expect_same_nodes;
using test::expect_well_formed;
using test::random_floats;
using test::Topology;
using test::topology_of;

constexpr uint64_t kDim = 4;

// Tight groups far apart: insertion's closest-first shrinking drops the links
// between groups as they fill up, leaving some of them unreachable.
std::vector<float> tight_clusters(uint64_t clusters, uint64_t per_cluster, uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<float> centre(-100.0f, 100.0f);
  std::uniform_real_distribution<float> offset(-0.01f, 0.01f);
  std::vector<float> centres(clusters * kDim);
  for (float& c : centres) c = centre(engine);
  std::vector<float> data;
  for (uint64_t i = 0; i < clusters * per_cluster; ++i) {
    const uint64_t cluster = i % clusters;  // interleaved, as data usually arrives
    for (uint64_t d = 0; d < kDim; ++d) {
      data.push_back(centres[cluster * kDim + d] + offset(engine));
    }
  }
  return data;
}

std::unique_ptr<HnswIndex> build(const std::vector<float>& data, uint64_t m, uint64_t seed = 7) {
  auto created = HnswIndex::create(kDim, Metric::kL2, 1000, m, 40, seed);
  EXPECT_TRUE(created.has_value());
  std::vector<uint64_t> ids(data.size() / kDim);
  for (uint64_t i = 0; i < ids.size(); ++i) ids[i] = i;
  EXPECT_TRUE((*created)->add_batch(ids, data));
  return std::move(*created);
}

// The live ids that a search for their own vector does not return first.
std::vector<uint64_t> not_found_as_own_nearest(const HnswIndex& index,
                                               const std::vector<float>& data, uint64_t ef) {
  std::vector<uint64_t> missed;
  for (uint64_t id = 0; id < data.size() / kDim; ++id) {
    if (!index.contains(id)) continue;
    auto hits = index.search({data.data() + id * kDim, kDim}, 1, ef);
    EXPECT_TRUE(hits.has_value());
    if (hits->empty() || (*hits)[0].id != id) missed.push_back(id);
  }
  return missed;
}

TEST(Relink, ReachesEveryGroupThatInsertionCutOff) {
  const std::vector<float> data = tight_clusters(12, 60, 3);
  for (uint64_t m : {2, 3}) {
    SCOPED_TRACE(m);
    auto index = build(data, m);
    const Topology before = topology_of(*index);
    ASSERT_FALSE(not_found_as_own_nearest(*index, data, 32).empty())
        << "the fixture no longer shows the cut-off groups";
    index->relink(2);
    expect_well_formed(*index);
    expect_same_nodes(before, topology_of(*index));
    EXPECT_EQ(not_found_as_own_nearest(*index, data, 32), std::vector<uint64_t>{});
  }
}

TEST(Relink, SameGraphForEveryThreadCount) {
  // A third of the rows repeat others, so many distances tie.
  std::vector<float> data = random_floats(1500 * kDim, 11);
  std::copy(data.begin(), data.begin() + 500 * kDim, data.begin() + 1000 * kDim);
  std::vector<Topology> relinked;
  for (unsigned threads : {1u, 2u, 3u}) {
    auto index = build(data, 4);
    for (uint64_t id = 0; id < 1500; id += 7) ASSERT_TRUE(index->remove(id));
    index->relink(threads);
    expect_well_formed(*index);
    relinked.push_back(topology_of(*index));
  }
  EXPECT_NE(relinked[0], topology_of(*build(data, 4)));
  EXPECT_EQ(relinked[1], relinked[0]);
  EXPECT_EQ(relinked[2], relinked[0]);
}

TEST(Relink, TombstonesKeepRoutingAndAreNeverHits) {
  const std::vector<float> data = tight_clusters(6, 50, 5);
  auto index = build(data, 3);
  for (uint64_t id = 0; id < 300; id += 3) ASSERT_TRUE(index->remove(id));
  const Topology before = topology_of(*index);
  index->relink(2);
  expect_same_nodes(before, topology_of(*index));
  EXPECT_EQ(index->size(), 200u);
  EXPECT_EQ(index->tombstones(), 100u);
  for (uint64_t id = 0; id < 300; ++id) {
    auto hits = index->search({data.data() + id * kDim, kDim}, 10, 64);
    ASSERT_TRUE(hits.has_value());
    for (const SearchHit& hit : *hits) EXPECT_NE(hit.id % 3, 0u);
  }
  EXPECT_EQ(not_found_as_own_nearest(*index, data, 32), std::vector<uint64_t>{});
}

using RelinkFiles = test::ScratchDirTest;

TEST_F(RelinkFiles, RelinkedGraphSavesLoadsAndGrowsAsBefore) {
  const std::vector<float> data = tight_clusters(8, 40, 9);
  auto index = build(data, 3);
  ASSERT_TRUE(index->remove(5));
  index->relink(2);
  const std::string path = this->path("relinked.lmra");
  ASSERT_TRUE(save_graph(*index, path));
  auto loaded = load_graph(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(topology_of(**loaded), topology_of(*index));

  // Insertion after a relink is the default one, and compaction rebuilds the
  // default way: the relinked lists leave no trace in either.
  auto plain = build(data, 3);
  ASSERT_TRUE(plain->remove(5));
  for (HnswIndex* graph : {plain.get(), loaded->get()}) {
    ASSERT_TRUE(graph->add(1000, std::vector<float>(kDim, 0.5f)));
    ASSERT_TRUE(graph->upsert(7, std::vector<float>(kDim, -0.5f)));
    expect_well_formed(*graph);
    graph->compact();
  }
  EXPECT_EQ(topology_of(**loaded), topology_of(*plain));
}

// M fixes only the limits: with any M every list holds fewer slots than the
// graph, and the memory a relink takes follows the graph, not M. At 2^40,
// rows of 2M slots per list cannot be allocated; at 2^62 their total wraps
// around 64 bits.
class RelinkWithHugeM : public ::testing::TestWithParam<uint64_t> {};

TEST_P(RelinkWithHugeM, CostsWhatTheGraphHolds) {
  const std::vector<float> data = tight_clusters(4, 25, 13);
  auto index = build(data, GetParam());
  const Topology before = topology_of(*index);
  index->relink(2);
  expect_well_formed(*index);
  expect_same_nodes(before, topology_of(*index));
  EXPECT_EQ(not_found_as_own_nearest(*index, data, 32), std::vector<uint64_t>{});
}

INSTANTIATE_TEST_SUITE_P(Relink, RelinkWithHugeM,
                         ::testing::Values(uint64_t{1} << 40, uint64_t{1} << 62));

TEST(Relink, TinyGraphsAreLeftAlone) {
  for (uint64_t n : {0, 1}) {
    auto index = build(random_floats(n * kDim, 1), 2);
    const Topology before = topology_of(*index);
    index->relink(4);
    EXPECT_EQ(topology_of(*index), before);
  }
}

}  // namespace
}  // namespace lumora
