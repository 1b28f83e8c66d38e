#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "approx/hnsw_index.h"
#include "approx/persistence.h"
#include "graph_test_util.h"
#include "support/graph_bytes.h"
#include "test_support.h"

namespace lumora {
namespace {

using test::error_of;
using test::expect_well_formed;
using test::encode_graph;
using test::topology_of;

constexpr uint64_t kDim = 8;

// Gaussian groups of `spread` around centres in [-10, 10], interleaved as data
// usually arrives; a spread far below the distance between centres gives the
// tight groups that closest-first shrinking cuts off from each other.
std::vector<float> clusters(uint64_t groups, uint64_t rows, float spread, uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<float> centre(-10.0f, 10.0f);
  std::normal_distribution<float> offset(0.0f, spread);
  std::vector<float> centres(groups * kDim);
  for (float& c : centres) c = centre(engine);
  std::vector<float> data(rows * kDim);
  for (uint64_t i = 0; i < rows; ++i) {
    for (uint64_t d = 0; d < kDim; ++d) {
      data[i * kDim + d] = centres[(i % groups) * kDim + d] + offset(engine);
    }
  }
  return data;
}

std::vector<uint64_t> id_range(uint64_t first, uint64_t count) {
  std::vector<uint64_t> ids(count);
  std::iota(ids.begin(), ids.end(), first);
  return ids;
}

std::unique_ptr<HnswIndex> empty_index(uint64_t m = 6, uint64_t ef_construction = 40) {
  auto index = HnswIndex::create(kDim, Metric::kL2, 20'000, m, ef_construction, 5);
  EXPECT_TRUE(index.has_value());
  return std::move(*index);
}

// The rows [first, first + count) of `data`.
std::span<const float> rows(const std::vector<float>& data, uint64_t first, uint64_t count) {
  return std::span<const float>(data).subspan(first * kDim, count * kDim);
}

// Where a bulk build starts: empty, or holding vectors added one by one,
// some removed, and one id upserted.
struct Start {
  std::string name;
  uint64_t held;
};

std::unique_ptr<HnswIndex> started(const Start& start, const std::vector<float>& data) {
  auto index = empty_index();
  if (start.held == 0) return index;
  EXPECT_TRUE(index->add_batch(id_range(100'000, start.held), rows(data, 0, start.held)));
  for (uint64_t i = 0; i < start.held; i += 5) EXPECT_TRUE(index->remove(100'000 + i));
  EXPECT_TRUE(index->upsert(100'001, rows(data, 3, 1)));
  return index;
}

const std::vector<float>& data_set() {
  static const std::vector<float> data = clusters(20, 3000, 0.3f, 1);
  return data;
}

constexpr uint64_t kAdded = 2000;

// bulk_add of the rows [first, first + count) of `data` under their row
// numbers as ids.
Completion bulk_add_rows(HnswIndex& index, const std::vector<float>& data, uint64_t first,
                         uint64_t count, unsigned threads, const ProgressHook& progress = {}) {
  auto done = index.bulk_add(id_range(first, count), rows(data, first, count), threads, progress);
  EXPECT_TRUE(done.has_value()) << error_of(done);
  return done.value_or(Completion{});
}

Completion bulk_add(HnswIndex& index, uint64_t first, uint64_t count, unsigned threads,
                    const ProgressHook& progress = {}) {
  return bulk_add_rows(index, data_set(), first, count, threads, progress);
}

class BulkThreads : public ::testing::TestWithParam<std::tuple<Start, unsigned>> {};

TEST_P(BulkThreads, SameFileForEveryThreadCountAndRun) {
  const auto& [start, threads] = GetParam();
  // A tenth of the rows repeat earlier ones, so many distances tie.
  std::vector<float> data = data_set();
  std::copy(data.begin(), data.begin() + 200 * kDim, data.begin() + 1800 * kDim);
  auto reference = started(start, data);
  ASSERT_TRUE(reference->bulk_add(id_range(0, kAdded), rows(data, 0, kAdded), 1, {}));
  for (int run = 0; run < 2; ++run) {
    auto index = started(start, data);
    auto done = index->bulk_add(id_range(0, kAdded), rows(data, 0, kAdded), threads, {});
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->done, kAdded);
    EXPECT_FALSE(done->stopped);
    expect_well_formed(*index);
    EXPECT_EQ(encode_graph(*index), encode_graph(*reference)) << "run " << run;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bulk, BulkThreads,
    ::testing::Combine(::testing::Values(Start{"Empty", 0}, Start{"HoldingTombstones", 700}),
                       ::testing::Values(1u, 2u, 3u, 8u)),
    [](const auto& info) {
      return std::get<0>(info.param).name + "On" + std::to_string(std::get<1>(info.param));
    });

TEST(Bulk, SlotsIdsAndLevelsAreAddBatchs) {
  auto bulk = started(Start{"", 700}, data_set());
  auto batch = started(Start{"", 700}, data_set());
  bulk_add(*bulk, 0, kAdded, 2);
  ASSERT_TRUE(batch->add_batch(id_range(0, kAdded), rows(data_set(), 0, kAdded)));
  const test::Topology built = topology_of(*bulk);
  test::expect_same_nodes(topology_of(*batch), built);
  EXPECT_NE(built.neighbors, topology_of(*batch).neighbors);
  // The generator is where add_batch leaves it: the next insertions agree.
  ASSERT_TRUE(bulk->add(9'999'999, rows(data_set(), 2500, 1)));
  ASSERT_TRUE(batch->add(9'999'999, rows(data_set(), 2500, 1)));
  EXPECT_EQ(topology_of(*bulk).levels, topology_of(*batch).levels);
}

// A hook that asks to stop at its first call with `done` at least
// `stop_from`, recording every call.
struct StoppingHook {
  uint64_t stop_from;
  std::vector<uint64_t> done_seen;
  std::vector<uint64_t> totals;
  bool operator()(uint64_t done, uint64_t total) {
    done_seen.push_back(done);
    totals.push_back(total);
    return done < stop_from;
  }
};

// Enough rows that the refinement's two steps go in several rounds each.
constexpr uint64_t kManyRows = 26'000;

const std::vector<float>& many_rows() {
  static const std::vector<float> data = clusters(20, kManyRows, 0.3f, 2);
  return data;
}

Completion bulk_add_many(HnswIndex& index, uint64_t first, uint64_t count, unsigned threads,
                         const ProgressHook& progress = {}) {
  return bulk_add_rows(index, many_rows(), first, count, threads, progress);
}

struct StopPoint {
  std::string name;
  uint64_t stop_from;  // in progress units: kManyRows inserted, then 2 * kManyRows refined
};

class BulkStop : public ::testing::TestWithParam<StopPoint> {};

// Progress counts each vector inserted, then each slot twice while the
// links are refined. A stop while inserting leaves the whole batches done,
// a prefix; one while refining leaves every vector in. Either way the index
// is valid, and a second call with the rest (none, after a refining stop)
// builds what one uninterrupted call builds.
TEST_P(BulkStop, LeavesAValidIndexThatResumesToTheSameGraph) {
  StoppingHook hook{GetParam().stop_from, {}, {}};
  auto index = empty_index();
  const Completion done = bulk_add_many(*index, 0, kManyRows, 2, std::ref(hook));
  EXPECT_TRUE(done.stopped);
  EXPECT_GE(hook.done_seen.back(), GetParam().stop_from);
  EXPECT_EQ(done.done, std::min(hook.done_seen.back(), kManyRows));
  EXPECT_TRUE(std::is_sorted(hook.done_seen.begin(), hook.done_seen.end()));
  EXPECT_EQ(std::set<uint64_t>(hook.totals.begin(), hook.totals.end()),
            std::set<uint64_t>{3 * kManyRows});
  for (uint64_t id = 0; id < kManyRows; id += 97) {
    EXPECT_EQ(index->contains(id), id < done.done) << id;
  }
  expect_well_formed(*index);
  auto hits = index->search(rows(many_rows(), 0, 1), 1, 50);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(test::ids_of(*hits), std::vector<uint64_t>{0});

  auto whole = empty_index();
  bulk_add_many(*whole, 0, kManyRows, 1);
  StoppingHook resumed{UINT64_MAX, {}, {}};
  const Completion rest =
      bulk_add_many(*index, done.done, kManyRows - done.done, 3, std::ref(resumed));
  EXPECT_FALSE(rest.stopped);
  EXPECT_EQ(rest.done, kManyRows - done.done);
  EXPECT_EQ(encode_graph(*index), encode_graph(*whole));
}

INSTANTIATE_TEST_SUITE_P(
    Bulk, BulkStop,
    ::testing::Values(StopPoint{"AfterTheFirstBatch", 1}, StopPoint{"Inserting", 5000},
                      StopPoint{"AfterTheLastBatch", kManyRows},
                      StopPoint{"ChoosingRefinedLinks", kManyRows + 1},
                      StopPoint{"MergingRefinedLinks", 2 * kManyRows + 1}),
    [](const auto& info) { return info.param.name; });

// A refinement stopped while merging is finished before the next vectors
// go in: the graph is the one two uninterrupted calls build.
TEST(Bulk, AStoppedMergeIsFinishedBeforeMoreVectorsGoIn) {
  StoppingHook hook{2 * 20'000 + 1, {}, {}};
  auto index = empty_index();
  const Completion done = bulk_add_many(*index, 0, 20'000, 2, std::ref(hook));
  ASSERT_TRUE(done.stopped);
  ASSERT_EQ(done.done, 20'000u);
  ASSERT_GT(hook.done_seen.back(), 2 * 20'000u);
  bulk_add_many(*index, 20'000, kManyRows - 20'000, 2);
  auto twice = empty_index();
  bulk_add_many(*twice, 0, 20'000, 1);
  bulk_add_many(*twice, 20'000, kManyRows - 20'000, 1);
  EXPECT_EQ(encode_graph(*index), encode_graph(*twice));
}

using BulkFiles = test::ScratchDirTest;

TEST_F(BulkFiles, StoppedIndexSearchesSavesLoadsAndCompacts) {
  StoppingHook hook{1000, {}, {}};
  auto index = empty_index();
  const Completion done = bulk_add(*index, 0, kAdded, 2, std::ref(hook));
  ASSERT_TRUE(done.stopped);
  const std::string path = this->path("stopped.lmra");
  ASSERT_TRUE(save_graph(*index, path));
  auto loaded = load_graph(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(encode_graph(**loaded), encode_graph(*index));
  for (HnswIndex* graph : {index.get(), loaded->get()}) {
    auto hits = graph->search(rows(data_set(), 0, 1), 1, 50);
    ASSERT_TRUE(hits.has_value());
    EXPECT_EQ(test::ids_of(*hits), std::vector<uint64_t>{0});
    ASSERT_TRUE(graph->upsert(1, rows(data_set(), 2, 1)));
    ASSERT_TRUE(graph->remove(0));
    graph->relink(2);
    expect_well_formed(*graph);
    graph->compact();
    expect_well_formed(*graph);
    EXPECT_EQ(graph->tombstones(), 0u);
  }
  EXPECT_EQ(encode_graph(**loaded), encode_graph(*index));
}

struct BadInput {
  std::string name;
  std::vector<uint64_t> ids;
  uint64_t floats;        // taken from the data set
  uint64_t poisoned_row;  // this row gets a NaN when below ids.size()
};

class BulkErrors : public ::testing::TestWithParam<BadInput> {};

TEST_P(BulkErrors, FailLikeAddBatchAndChangeNothing) {
  const BadInput& bad = GetParam();
  std::vector<float> floats(data_set().begin(), data_set().begin() + bad.floats);
  if (bad.poisoned_row < bad.ids.size()) floats[bad.poisoned_row * kDim + 3] = std::nanf("");
  auto index = started(Start{"", 700}, data_set());
  const std::vector<uint8_t> before = encode_graph(*index);
  const auto bulk = index->bulk_add(bad.ids, floats, 2, [](uint64_t, uint64_t) {
    ADD_FAILURE() << "progress reported for a refused input";
    return true;
  });
  ASSERT_FALSE(bulk.has_value());
  EXPECT_EQ(encode_graph(*index), before);
  EXPECT_EQ(bulk.error().message(), error_of(index->add_batch(bad.ids, floats)));
}

INSTANTIATE_TEST_SUITE_P(
    Bulk, BulkErrors,
    ::testing::Values(BadInput{"ShortFloats", {1, 2, 3}, 3 * kDim - 1, 99},
                      BadInput{"NotFinite", {1, 2, 3}, 3 * kDim, 2},
                      BadInput{"StoredId", {1, 100'002, 3}, 3 * kDim, 99},
                      BadInput{"RepeatedInCall", {1, 2, 1}, 3 * kDim, 99},
                      BadInput{"StoredIdBeforeBadRow", {100'001, 2}, 2 * kDim, 1}),
    [](const auto& info) { return info.param.name; });

TEST(Bulk, ReusesTheIdsOfTombstones) {
  auto index = started(Start{"", 700}, data_set());
  // 100'000 was removed; bulk_add takes it like add_batch does.
  bulk_add(*index, 0, 10, 1);
  const std::vector<uint64_t> ids = {100'000};
  ASSERT_TRUE(index->bulk_add(ids, rows(data_set(), 20, 1), 1, {}));
  EXPECT_TRUE(index->contains(100'000));
}

// M fixes only the limits: the memory a bulk build takes follows the graph,
// not M (at 2^40, lists of M slots per new vector cannot be allocated).
TEST(Bulk, HugeMCostsWhatTheGraphHolds) {
  auto index = HnswIndex::create(kDim, Metric::kL2, 1000, uint64_t{1} << 40, 16, 5);
  ASSERT_TRUE(index.has_value());
  bulk_add(**index, 0, 300, 2);
  expect_well_formed(**index);
  EXPECT_EQ((**index).size(), 300u);
}

// Recall@10 of `index` against an exact scan of the first `count` rows, for
// the next 200 rows of the data set as queries.
double recall_at_10(const HnswIndex& index, const std::vector<float>& data, uint64_t count,
                    uint64_t ef) {
  uint64_t found = 0;
  const uint64_t queries = 200;
  for (uint64_t q = count; q < count + queries; ++q) {
    std::vector<std::pair<float, uint64_t>> exact;
    for (uint64_t i = 0; i < count; ++i) {
      exact.push_back({index.params().distance_fn(&data[q * kDim], &data[i * kDim], kDim), i});
    }
    std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
    std::set<uint64_t> truth;
    for (int i = 0; i < 10; ++i) truth.insert(exact[i].second);
    auto hits = index.search(rows(data, q, 1), 10, ef);
    EXPECT_TRUE(hits.has_value());
    for (const SearchHit& hit : *hits) found += truth.count(hit.id);
  }
  return static_cast<double>(found) / (queries * 10);
}

TEST(Bulk, RecallOnGroupsMatchesAnExactScan) {
  // Groups tight enough that insertion's closest-first shrinking strands
  // some of their members.
  const std::vector<float> data = clusters(40, 3200, 0.1f, 4);
  auto bulk = empty_index(8, 40);
  auto batch = empty_index(8, 40);
  ASSERT_TRUE(bulk->bulk_add(id_range(0, 3000), rows(data, 0, 3000), 2, {}));
  ASSERT_TRUE(batch->add_batch(id_range(0, 3000), rows(data, 0, 3000)));
  const double bulk_recall = recall_at_10(*bulk, data, 3000, 64);
  EXPECT_GE(bulk_recall, 0.95);
  EXPECT_GT(bulk_recall, recall_at_10(*batch, data, 3000, 64));
}

}  // namespace
}  // namespace lumora
