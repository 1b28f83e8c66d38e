// The bytes of graphs that the bulk build and relink choose, pinned as the
// hashes of their files: how fast the links are found may change, which
// links are chosen may not. The coordinates are small integers, so every
// distance is exact and the same for every kernel form, and many of them
// tie, which exercises the (distance, slot) order.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "approx/hnsw_index.h"
#include "graph_test_util.h"
#include "support/graph_bytes.h"

namespace lumora {
namespace {

constexpr uint64_t kDim = 8;
constexpr uint64_t kRows = 1500;

// Coordinates in [-6, 6] from the generator's raw output, which the
// standard fixes (unlike its distributions).
const std::vector<float>& integer_points() {
  static const std::vector<float> data = [] {
    std::mt19937_64 engine(11);
    std::vector<float> values(kRows * kDim);
    for (float& value : values) value = static_cast<float>(static_cast<int>(engine() % 13) - 6);
    return values;
  }();
  return data;
}

std::vector<uint64_t> id_range(uint64_t first, uint64_t count) {
  std::vector<uint64_t> ids(count);
  std::iota(ids.begin(), ids.end(), first);
  return ids;
}

std::span<const float> rows(uint64_t first, uint64_t count) {
  return std::span<const float>(integer_points()).subspan(first * kDim, count * kDim);
}

// 64-bit FNV-1a.
uint64_t fingerprint(const std::vector<uint8_t>& bytes) {
  uint64_t hash = 0xcbf29ce484222325u;
  for (uint8_t byte : bytes) hash = (hash ^ byte) * 0x100000001b3u;
  return hash;
}

struct PinnedBuild {
  std::string name;
  Metric metric;
  uint64_t m;
  uint64_t ef_construction;
  uint64_t held;  // rows add_batch stores first (every fifth then removed)
  bool relink;    // relink after add_batch of the rest, instead of bulk_add
  uint64_t expected;
};

class PinnedBytes : public ::testing::TestWithParam<PinnedBuild> {};

TEST_P(PinnedBytes, GraphFileIsTheOneRecorded) {
  const PinnedBuild& build = GetParam();
  auto created = HnswIndex::create(kDim, build.metric, kRows, build.m, build.ef_construction, 3);
  ASSERT_TRUE(created.has_value());
  HnswIndex& index = **created;
  if (build.held > 0) {
    ASSERT_TRUE(index.add_batch(id_range(0, build.held), rows(0, build.held)));
    for (uint64_t id = 0; id < build.held; id += 5) ASSERT_TRUE(index.remove(id));
  }
  const uint64_t rest = kRows - build.held;
  if (build.relink) {
    ASSERT_TRUE(index.add_batch(id_range(build.held, rest), rows(build.held, rest)));
    index.relink(2);
  } else {
    ASSERT_TRUE(index.bulk_add(id_range(build.held, rest), rows(build.held, rest), 2, {}));
  }
  test::expect_well_formed(index);
  test::expect_every_slot_reachable(index);
  EXPECT_EQ(fingerprint(test::encode_graph(index)), build.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Graphs, PinnedBytes,
    ::testing::Values(
        PinnedBuild{"BulkOnEmpty", Metric::kL2, 6, 40, 0, false, 1568221244400115846u},
        PinnedBuild{"BulkOntoTombstones", Metric::kL2, 6, 40, 400, false, 5457778869745943621u},
        PinnedBuild{"BulkWideLists", Metric::kL2, 16, 100, 0, false, 14466867143687306087u},
        PinnedBuild{"BulkDot", Metric::kDot, 6, 40, 0, false, 15916615022205040698u},
        PinnedBuild{"RelinkAfterAddBatch", Metric::kL2, 6, 40, 0, true, 5053339472250058889u},
        PinnedBuild{"RelinkWithTombstones", Metric::kL2, 16, 100, 400, true, 6842453906205074687u},
        // Half of ef_construction is above four times m here, so relink's
        // walks are half as wide; in the two cases above, four times m.
        PinnedBuild{"RelinkHalfBeam", Metric::kL2, 4, 40, 0, true, 56906208112978192u}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lumora
