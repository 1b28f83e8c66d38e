// The scan must give exactly what scoring every row with the kernel and
// sorting would give, including where it skips rows early (L2 at dimensions
// of 64 and more). The data sets below aim at that skipping: clustered rows
// (most rows skipped), ties at the selection bound, rounding-sensitive
// prefixes, overflow to +inf and underflow near zero.
#include "exact_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "id_map.h"
#include "metric.h"

namespace lumora {
namespace {

struct Rows {
  size_t dim;
  std::vector<float> values;
  std::vector<uint64_t> ids;

  StoredRows view() const { return {values.data(), ids.data(), ids.size(), dim}; }
  void add(uint64_t id, const std::vector<float>& row) {
    ids.push_back(id);
    values.insert(values.end(), row.begin(), row.end());
  }
};

// A copy of `rows` whose first row starts `line_offset` bytes past a
// 64-byte cache-line boundary (a disk store's rows start 32 bytes into one):
// the scans test a row's first values in a stage chosen by where it starts.
class PlacedRows {
 public:
  PlacedRows(const Rows& rows, size_t line_offset)
      : rows_(rows), storage_(rows.values.size() + 32) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(storage_.data());
    lead_ = ((64 - base % 64) % 64 + line_offset) / sizeof(float);
    std::copy(rows.values.begin(), rows.values.end(), storage_.begin() + lead_);
  }

  StoredRows view() const {
    return {storage_.data() + lead_, rows_.ids.data(), rows_.ids.size(), rows_.dim};
  }

 private:
  const Rows& rows_;
  std::vector<float> storage_;
  size_t lead_;
};

constexpr size_t kLineOffsets[] = {0, 32};

std::vector<SearchHit> reference(const Rows& rows, const float* query, Metric metric,
                                 uint64_t k) {
  std::vector<SearchHit> hits;
  for (size_t r = 0; r < rows.ids.size(); ++r) {
    hits.push_back({rows.ids[r], kernel_for(metric)(query, &rows.values[r * rows.dim], rows.dim)});
  }
  sort_hits(hits);
  if (hits.size() > k) hits.resize(k);
  return hits;
}

void expect_hits(const std::vector<SearchHit>& got, const std::vector<SearchHit>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].id, want[i].id) << "rank " << i;
    EXPECT_EQ(std::bit_cast<uint32_t>(got[i].distance), std::bit_cast<uint32_t>(want[i].distance))
        << "rank " << i;
  }
}

// The single scan (every way, and the one the chooser picks), and the batch
// scan with the query grouped with another one that rejects other rows
// early, all against the reference.
void expect_same(const Rows& rows, const std::vector<float>& query, Metric metric, uint64_t k,
                 size_t line_offset = 0) {
  SCOPED_TRACE(testing::Message() << "rows " << line_offset << " bytes into a line");
  const PlacedRows placed(rows, line_offset);
  const auto want = reference(rows, query.data(), metric, k);
  for (size_t w = 0; w < kScanWays; ++w) {
    if ((scan_ways(metric, rows.dim, placed.view().values) & way_bit(static_cast<ScanWay>(w))) == 0) {
      continue;
    }
    SCOPED_TRACE(testing::Message() << "scan way " << w);
    expect_hits(scan_nearest(placed.view(), query.data(), metric, k, static_cast<ScanWay>(w)),
                want);
  }
  const auto got = scan_nearest(placed.view(), query.data(), metric, k);
  std::vector<float> other = query;
  other[0] += 1.0f;
  const std::span<const float> group[] = {query, other};
  const BatchHits table =
      scan_nearest_batch(placed.view(), group, metric, k, 1);
  expect_hits(got, want);
  ASSERT_EQ(table.width, want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(table.ids[i], want[i].id) << "batch rank " << i;
    EXPECT_EQ(std::bit_cast<uint32_t>(table.distances[i]),
              std::bit_cast<uint32_t>(want[i].distance))
        << "batch rank " << i;
  }
  const auto want_other = reference(rows, other.data(), metric, k);
  for (size_t i = 0; i < want_other.size(); ++i) {
    EXPECT_EQ(table.ids[table.width + i], want_other[i].id) << "other query, rank " << i;
  }
}

Rows clustered(size_t n, size_t dim, size_t clusters, float spread, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> centres(clusters * dim);
  for (float& x : centres) x = normal(rng);
  Rows rows{dim, {}, {}};
  std::vector<float> row(dim);
  for (size_t i = 0; i < n; ++i) {
    const size_t c = rng() % clusters;
    for (size_t j = 0; j < dim; ++j) row[j] = centres[c * dim + j] + spread * normal(rng);
    rows.add(i * 7 + 3, row);
  }
  return rows;
}

class ScanMatchesReference : public testing::TestWithParam<std::tuple<size_t, Metric>> {};

TEST_P(ScanMatchesReference, OnClusteredAndUnclusteredRows) {
  const auto [dim, metric] = GetParam();
  for (const auto& [clusters, spread] : {std::pair{16, 0.1f}, std::pair{1, 1.0f}}) {
    const Rows rows = clustered(3000, dim, clusters, spread, static_cast<uint32_t>(dim));
    std::mt19937 rng(5);
    for (int q = 0; q < 4; ++q) {
      const auto near = rows.values.begin() + (rng() % 3000) * dim;
      std::vector<float> query(near, near + dim);
      query[q % dim] += 0.01f;
      for (const uint64_t k : {uint64_t{1}, uint64_t{10}, uint64_t{500}, uint64_t{5000}}) {
        for (const size_t offset : kLineOffsets) expect_same(rows, query, metric, k, offset);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    ExactScan, ScanMatchesReference,
    testing::Combine(testing::Values(1, 7, 63, 64, 100, 128, 200, 768),
                     testing::Values(Metric::kL2, Metric::kCosine, Metric::kDot)));

// The scans score several rows (or queries) per block-kernel call; every row
// count around the block widths leaves a short last call, whose padding must
// neither be offered nor displace a real row.
TEST(ExactScan, EveryRowCountAroundTheBlockWidths) {
  for (const size_t dim : {size_t{7}, size_t{64}, size_t{100}}) {
    for (size_t count = 1; count <= 2 * kMaxBlockWidth + 1; ++count) {
      const Rows rows = clustered(count, dim, 2, 0.5f, static_cast<uint32_t>(count + dim));
      std::vector<float> query(rows.values.begin(), rows.values.begin() + dim);
      query[0] += 0.25f;
      for (const Metric metric : {Metric::kL2, Metric::kCosine, Metric::kDot}) {
        for (const uint64_t k : {uint64_t{1}, uint64_t{3}, uint64_t{count}}) {
          expect_same(rows, query, metric, k);
        }
      }
    }
  }
}

// Rows differing from the query only inside the summed prefix, all at the
// same distance: the prefix sum equals the full distance, so the tie at the
// bound must still be ranked by id, never skipped.
TEST(ExactScan, TiesAtTheBoundAreRankedById) {
  const size_t dim = 96;
  std::vector<float> query(dim, 0.5f);
  Rows rows{dim, {}, {}};
  for (uint64_t i = 0; i < 2000; ++i) {
    std::vector<float> row = query;
    row[i % 32] += (i % 3 == 0) ? 0.25f : 4.0f;  // a third tie at 1/16
    rows.add(5000 - i, row);
  }
  for (const uint64_t k : {1, 5, 100, 700}) expect_same(rows, query, Metric::kL2, k);
}

// The skip tests partial sums of a row at several depths: the first 32
// terms (24, then 40, for a row starting 32 bytes into a cache line, summed
// apart from the kernel), then 64 more at a time. Each case puts the mass of the
// distances in one window of 24 terms, so that the partial sums that first
// see it round differently from the kernel's sum: (dim, first term of the
// window).
constexpr size_t kWindow = 24;

class PartialSumRounding : public testing::TestWithParam<std::pair<size_t, size_t>> {};

// A wide dynamic range inside the window; the skip must stay on the safe
// side of every rounding difference.
TEST_P(PartialSumRounding, NeverSkipsAWinner) {
  const auto [dim, window] = GetParam();
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> query(dim, 1.0f);
  Rows rows{dim, {}, {}};
  std::vector<float> base(dim);
  for (size_t j = 0; j < dim; ++j) base[j] = 1.0f + std::ldexp(unit(rng), -10);
  for (uint64_t i = 0; i < 4000; ++i) {
    std::vector<float> row = base;
    for (size_t j = window; j < window + kWindow; ++j) {
      row[j] += std::ldexp(unit(rng), -static_cast<int>(rng() % 20));
    }
    // Many rows sit within a few ulps of one another.
    if (i % 2 == 0 && !rows.values.empty()) row.assign(rows.values.begin(), rows.values.begin() + dim);
    if (i % 5 == 0) {
      float& x = row[(window + 40 + i % 80) % dim];
      x = std::nextafter(x, 2.0f);
    }
    rows.add(i, row);
  }
  for (const uint64_t k : {1, 3, 50, 2100}) {
    for (const size_t offset : kLineOffsets) expect_same(rows, query, Metric::kL2, k, offset);
  }
}

// Two identical rows, the larger id first: once the first fills a selection
// of one, the second ties with it and must win on its id, in the single and
// the batch scan. Where a partial sum is computed in another order than the
// kernel's sum (the batch scan's prefix, a mid-line row's first stage), it
// rounds above the kernel's distance for some rows; the rejection margin
// must cover that.
TEST_P(PartialSumRounding, IdenticalRowAfterTheBoundIsNeverSkipped) {
  const auto [dim, window] = GetParam();
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> unit(0.5f, 1.0f);
  const std::vector<float> query(dim, 0.0f);
  for (int trial = 0; trial < 3000; ++trial) {
    std::vector<float> row(dim, 0.0f);
    for (size_t j = window; j < window + kWindow; ++j) {
      row[j] = std::ldexp(unit(rng), -static_cast<int>(rng() % 12));
    }
    Rows rows{dim, {}, {}};
    rows.add(2, row);
    rows.add(1, row);
    for (const size_t offset : kLineOffsets) {
      const PlacedRows placed(rows, offset);
      const auto hits = scan_nearest(placed.view(), query.data(), Metric::kL2, 1,
                                     ScanWay::kRejecting);
      ASSERT_EQ(hits.size(), 1u);
      ASSERT_EQ(hits[0].id, 1u) << "trial " << trial << ", offset " << offset;
      const std::span<const float> one[] = {query};
      const BatchHits table = scan_nearest_batch(placed.view(), one, Metric::kL2, 1, 1);
      ASSERT_EQ(table.ids[0], 1u) << "batch, trial " << trial << ", offset " << offset;
    }
  }
}

// The first stage alone (64, 128), a window that a mid-line row's second
// stage sees whole and its first in part (128: terms 16..39), a window across
// a later stage's end (128: terms 80..103 span the stage ending at 96), deep
// stages of a long row, and the last stage before a ragged end (100: 32, 96,
// then 4 more).
INSTANTIATE_TEST_SUITE_P(ExactScan, PartialSumRounding,
                         testing::Values(std::pair{size_t{64}, size_t{0}},
                                         std::pair{size_t{128}, size_t{0}},
                                         std::pair{size_t{128}, size_t{16}},
                                         std::pair{size_t{128}, size_t{80}},
                                         std::pair{size_t{100}, size_t{64}},
                                         std::pair{size_t{768}, size_t{400}},
                                         std::pair{size_t{768}, size_t{736}}));

TEST(ExactScan, OverflowAndUnderflowRankLikeTheKernel) {
  const size_t dim = 64;
  std::vector<float> query(dim, 0.0f);
  Rows rows{dim, {}, {}};
  for (uint64_t i = 0; i < 1200; ++i) {
    std::vector<float> row(dim, 0.0f);
    switch (i % 4) {
      case 0: row[i % dim] = 3e38f; break;                      // distance +inf
      case 1: row[i % 32] = 1e-23f; row[33] = 1e-24f; break;     // squares underflow
      case 2: break;                                            // distance 0
      case 3: row[i % dim] = std::ldexp(1.0f, -70); break;     // tiny but normal
    }
    rows.add(10000 - i, row);
  }
  for (const uint64_t k : {1, 10, 400, 900, 1200}) expect_same(rows, query, Metric::kL2, k);
}

// The batch scan scores many queries per row with the block kernel; every
// row of its table must be the single scan's result, bit for bit, whatever
// the thread count, the group shapes (query counts that are no multiple of
// the kernel block) and the rows (overflowing, underflowing, zero).
class BatchScanMatchesSingleScan
    : public testing::TestWithParam<std::tuple<size_t, Metric, size_t>> {};

// Clustered rows followed by overflowing, underflowing and zero ones, and
// 19 queries near them, two of them hostile too.
std::pair<Rows, std::vector<std::vector<float>>> batch_case(size_t dim) {
  Rows rows = clustered(1500, dim, 8, 0.2f, static_cast<uint32_t>(dim) + 1);
  std::vector<float> hostile(dim, 0.0f);
  for (const float value : {3e38f, -3e38f, 1e-23f, 0.0f}) {
    std::fill(hostile.begin(), hostile.end(), value);
    rows.add(rows.ids.size() * 7 + 3, hostile);
  }
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> queries;
  for (size_t q = 0; q < 19; ++q) {
    const auto near = rows.values.begin() + (rng() % rows.ids.size()) * dim;
    std::vector<float> query(near, near + dim);
    for (float& x : query) x += 0.05f * normal(rng);
    if (q == 5) std::fill(query.begin(), query.end(), 2e38f);
    if (q == 6) std::fill(query.begin(), query.end(), 0.0f);
    queries.push_back(query);
  }
  return {std::move(rows), std::move(queries)};
}

TEST_P(BatchScanMatchesSingleScan, RowByRow) {
  const auto [dim, metric, threads] = GetParam();
  const auto [rows, queries] = batch_case(dim);
  for (const size_t count : {size_t{1}, size_t{3}, size_t{19}}) {
    std::vector<std::span<const float>> spans(queries.begin(), queries.begin() + count);
    for (const uint64_t k : {uint64_t{1}, uint64_t{10}, uint64_t{5000}}) {
      const BatchHits table =
          scan_nearest_batch(rows.view(), spans, metric, k, threads);
      ASSERT_EQ(table.rows, count);
      ASSERT_EQ(table.width, std::min<uint64_t>(k, rows.ids.size()));
      for (size_t q = 0; q < count; ++q) {
        const auto want =
            scan_nearest(rows.view(), spans[q].data(), metric, k);
        ASSERT_EQ(want.size(), table.width);
        for (size_t i = 0; i < want.size(); ++i) {
          ASSERT_EQ(table.ids[q * table.width + i], want[i].id) << "query " << q << " rank " << i;
          ASSERT_EQ(std::bit_cast<uint32_t>(table.distances[q * table.width + i]),
                    std::bit_cast<uint32_t>(want[i].distance))
              << "query " << q << " rank " << i;
        }
      }
    }
  }
}

// Picked rows (every third, asked for last to first, each twice, among ids
// not stored) scan exactly like a copy of just those rows, and the table
// keeps the width it was given.
TEST_P(BatchScanMatchesSingleScan, PickedRowsAsIfCopiedOut) {
  const auto [dim, metric, threads] = GetParam();
  const auto [rows, queries] = batch_case(dim);
  IdMap<uint64_t> rows_by_id;
  for (uint64_t r = 0; r < rows.ids.size(); ++r) rows_by_id.insert(rows.ids[r], r);
  std::vector<uint64_t> allowed;
  Rows copy{dim, {}, {}};
  for (uint64_t r = 0; r < rows.ids.size(); r += 3) {
    copy.add(rows.ids[r], {rows.values.begin() + r * dim, rows.values.begin() + (r + 1) * dim});
    allowed.insert(allowed.begin(), {rows.ids[r], rows.ids[r], 1});  // 7i + 3 is never 1
  }
  const PickedRows picked = pick_rows(rows.view(), rows_by_id, allowed);
  ASSERT_EQ(picked.ids, copy.ids);
  const std::vector<std::span<const float>> spans(queries.begin(), queries.end());
  for (const uint64_t k : {uint64_t{1}, uint64_t{10}, uint64_t{5000}}) {
    const uint64_t width = std::min<uint64_t>(k, rows.ids.size());
    const BatchHits table = scan_nearest_batch(picked, spans, metric, k, width, threads);
    ASSERT_EQ(table.width, width);
    for (size_t q = 0; q < spans.size(); ++q) {
      const auto want = scan_nearest(copy.view(), spans[q].data(), metric, k);
      for (size_t i = 0; i < width; ++i) {
        const uint64_t id = table.ids[q * width + i];
        const float distance = table.distances[q * width + i];
        if (i >= want.size()) {
          ASSERT_TRUE(is_padding(id, distance)) << "query " << q << " rank " << i;
          continue;
        }
        ASSERT_EQ(id, want[i].id) << "query " << q << " rank " << i;
        ASSERT_EQ(std::bit_cast<uint32_t>(distance), std::bit_cast<uint32_t>(want[i].distance))
            << "query " << q << " rank " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    ExactScan, BatchScanMatchesSingleScan,
    testing::Combine(testing::Values(1, 7, 33, 100, 129, 768),
                     testing::Values(Metric::kL2, Metric::kCosine, Metric::kDot),
                     testing::Values(1, 3)));

TEST(ExactScan, EmptyRowsGiveNoHits) {
  const Rows rows{128, {}, {}};
  const std::vector<float> query(128, 1.0f);
  EXPECT_TRUE(scan_nearest(rows.view(), query.data(), Metric::kL2, 10).empty());
  const std::span<const float> queries[] = {query, query};
  const BatchHits table = scan_nearest_batch(rows.view(), queries, Metric::kL2, 10, 2);
  EXPECT_EQ(table.rows, 2u);
  EXPECT_EQ(table.width, 0u);
}

}  // namespace
}  // namespace lumora
