// Stopping the long graph operations through their ProgressHook: a stopped
// add_batch leaves exactly a prefix of its input (and a resumed one the
// graph of an uninterrupted batch), a stopped compact or relink leaves the
// graph byte for byte as it was; a hook that never stops changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "approx/hnsw_index.h"
#include "graph_test_util.h"
#include "support/graph_bytes.h"

namespace lumora {
namespace {

using test::expect_well_formed;
using test::encode_graph;
using test::random_floats;

constexpr uint64_t kDim = 8;
constexpr uint64_t kRows = 700;

struct Data {
  std::vector<uint64_t> ids;
  std::vector<float> vectors;

  std::span<const uint64_t> ids_from(uint64_t first, uint64_t end) const {
    return std::span(ids).subspan(first, end - first);
  }
  std::span<const float> vectors_from(uint64_t first, uint64_t end) const {
    return std::span(vectors).subspan(first * kDim, (end - first) * kDim);
  }
};

Data data() {
  Data d{std::vector<uint64_t>(kRows), random_floats(kRows * kDim, 21)};
  for (uint64_t i = 0; i < kRows; ++i) d.ids[i] = 1000 + 3 * i;
  return d;
}

std::unique_ptr<HnswIndex> empty_index() {
  auto created = HnswIndex::create(kDim, Metric::kL2, 2 * kRows, 4, 32, 9);
  EXPECT_TRUE(created.has_value());
  return std::move(*created);
}

// A hook that answers yes `passes` times, then no, recording what it saw.
struct StoppingHook {
  uint64_t passes;
  std::vector<std::pair<uint64_t, uint64_t>> asked;

  ProgressHook hook() {
    return [this](uint64_t done, uint64_t total) {
      asked.emplace_back(done, total);
      return asked.size() <= passes;
    };
  }
};

// An index of the first `rows` vectors, with every fifth of them removed.
std::unique_ptr<HnswIndex> with_tombstones(const Data& d, uint64_t rows) {
  auto index = empty_index();
  EXPECT_TRUE(index->add_batch(d.ids_from(0, rows), d.vectors_from(0, rows)));
  for (uint64_t i = 0; i < rows; i += 5) EXPECT_TRUE(index->remove(d.ids[i]));
  return index;
}

class StoppedAddBatch : public ::testing::TestWithParam<uint64_t> {};

// Stopped after 1, 4 and 9 questions, and never (the batch has 650 rows).
TEST_P(StoppedAddBatch, LeavesAPrefixAndResumesToTheSameGraph) {
  const Data d = data();
  const uint64_t passes = GetParam();
  const uint64_t rows = kRows - 50;
  auto stopped = with_tombstones(d, 50);
  StoppingHook hook{passes, {}};
  const auto outcome = stopped->add_batch(d.ids_from(50, kRows), d.vectors_from(50, kRows),
                                          hook.hook());
  ASSERT_TRUE(outcome.has_value());
  const uint64_t prefix = std::min((passes + 1) * kInsertionsPerHook, rows);
  EXPECT_EQ(outcome->stopped, prefix < rows);
  EXPECT_EQ(outcome->done, prefix);
  ASSERT_FALSE(hook.asked.empty());
  for (uint64_t i = 0; i < hook.asked.size(); ++i) {
    EXPECT_EQ(hook.asked[i], std::make_pair((i + 1) * kInsertionsPerHook, rows));
  }
  auto prefix_only = with_tombstones(d, 50);
  ASSERT_TRUE(prefix_only->add_batch(d.ids_from(50, 50 + prefix),
                                     d.vectors_from(50, 50 + prefix)));
  EXPECT_EQ(encode_graph(*stopped), encode_graph(*prefix_only));
  expect_well_formed(*stopped);

  ASSERT_TRUE(stopped->add_batch(d.ids_from(50 + prefix, kRows),
                                 d.vectors_from(50 + prefix, kRows)));
  auto whole = with_tombstones(d, 50);
  ASSERT_TRUE(whole->add_batch(d.ids_from(50, kRows), d.vectors_from(50, kRows)));
  EXPECT_EQ(encode_graph(*stopped), encode_graph(*whole));
}

INSTANTIATE_TEST_SUITE_P(AtEveryStage, StoppedAddBatch, ::testing::Values(0, 3, 8, 100));

// Errors come before any question to the hook and change nothing.
TEST(StoppedAddBatch, ErrorsNeverAskTheHook) {
  const Data d = data();
  auto index = with_tombstones(d, 50);
  const auto before = encode_graph(*index);
  StoppingHook hook{0, {}};
  const auto repeated = index->add_batch(d.ids_from(40, 200), d.vectors_from(40, 200), hook.hook());
  ASSERT_FALSE(repeated.has_value());
  EXPECT_TRUE(hook.asked.empty());
  EXPECT_EQ(encode_graph(*index), before);
}

// The operations that must leave the graph as it was when stopped:
// compact and relink, with a hook that stops after `passes` answers.
struct Rebuild {
  const char* name;
  Completion (*run)(HnswIndex&, const ProgressHook&);
};

const Rebuild kRebuilds[] = {
    {"compact", [](HnswIndex& index, const ProgressHook& hook) { return index.compact(hook); }},
    {"relink_one_thread",
     [](HnswIndex& index, const ProgressHook& hook) { return index.relink(1, hook); }},
    {"relink_three_threads",
     [](HnswIndex& index, const ProgressHook& hook) { return index.relink(3, hook); }},
};

class StoppedRebuild : public ::testing::TestWithParam<std::tuple<Rebuild, uint64_t>> {};

TEST_P(StoppedRebuild, LeavesTheGraphAsItWas) {
  const auto& [rebuild, passes] = GetParam();
  const Data d = data();
  auto index = with_tombstones(d, kRows);
  const auto before = encode_graph(*index);
  StoppingHook hook{passes, {}};
  const Completion outcome = rebuild.run(*index, hook.hook());
  ASSERT_TRUE(outcome.stopped);
  EXPECT_EQ(hook.asked.size(), passes + 1);
  EXPECT_EQ(outcome.done, hook.asked.back().first);
  EXPECT_EQ(encode_graph(*index), before);
  // Still whole: it goes on like an index that was never asked.
  auto untouched = with_tombstones(d, kRows);
  rebuild.run(*index, {});
  rebuild.run(*untouched, {});
  EXPECT_EQ(encode_graph(*index), encode_graph(*untouched));
}

// Relink's rounds hold 128 slots for each thread it runs, so on three free
// cores it asks the hook only four times over these rows: the last stop
// point must come before that on every machine.
INSTANTIATE_TEST_SUITE_P(
    AtEveryStage, StoppedRebuild,
    ::testing::Combine(::testing::ValuesIn(kRebuilds), ::testing::Values(0, 2, 3)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_after_" +
             std::to_string(std::get<1>(info.param));
    });

class RebuildAsked : public ::testing::TestWithParam<Rebuild> {};

TEST_P(RebuildAsked, AHookThatNeverStopsChangesNothing) {
  const Data d = data();
  auto asked = with_tombstones(d, kRows);
  auto plain = with_tombstones(d, kRows);
  StoppingHook hook{~uint64_t{0}, {}};
  const Completion outcome = GetParam().run(*asked, hook.hook());
  GetParam().run(*plain, {});
  EXPECT_FALSE(outcome.stopped);
  ASSERT_FALSE(hook.asked.empty());
  for (size_t i = 1; i < hook.asked.size(); ++i) {
    EXPECT_LT(hook.asked[i - 1].first, hook.asked[i].first);
  }
  EXPECT_LE(hook.asked.back().first, hook.asked.back().second);
  EXPECT_EQ(encode_graph(*asked), encode_graph(*plain));
  expect_well_formed(*asked);
}

INSTANTIATE_TEST_SUITE_P(Each, RebuildAsked, ::testing::ValuesIn(kRebuilds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumora
