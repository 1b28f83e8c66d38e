#include "exact_scan.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "batch_rows.h"
#include "internal_fault.h"
#include "l2_scan.h"
#include "metric.h"
#include "scan_choice.h"
#include "scan_parts.h"
#include "thread_pool.h"

namespace lumora {

namespace {

// The selector, row scorer, prefetching and L2 rejection test both scans share.
using namespace scan_parts;

std::vector<SearchHit> scan_all_rows(const StoredRows& rows, const float* query,
                                     const BlockKernel& kernel, uint64_t k, bool prefetch) {
  RowScorer scorer(rows, query, kernel, k);
  const size_t width = kernel.width;
  const size_t group_bytes = width * rows.dim * sizeof(float);
  uint64_t r = 0;
  for (; r + width <= rows.count; r += width) {
    if (prefetch) prefetch_ahead(rows.values + r * rows.dim, kPrefetchBytes, group_bytes);
    scorer.score_consecutive(r);
  }
  for (; r < rows.count; ++r) scorer.queue(r);
  return scorer.take_sorted();
}

// ---- Many queries per pass ----------------------------------------------
//
// A task takes up to kGroupsPerTask groups of queries. It walks the rows in
// tiles that stay in the L2 cache; each tile is scored against one group of
// kCallsPerGroup kernel calls' worth of queries after another, every row
// against a whole group while it is in L1. So a row comes from memory once
// per task instead of once per query. Each query keeps its own selector and
// is offered every distance computed for it, which gives exactly the hits of
// its own scan. Where the single scan rejects L2 rows early, a row is skipped
// for a group only when every query of the group rejects it by the same
// prefix test against its own threshold, so nothing is
// skipped that any of them could keep.

constexpr size_t kCallsPerGroup = 2;
constexpr size_t kMaxGroupQueries = kCallsPerGroup * kMaxBlockWidth;
constexpr size_t kGroupsPerTask = 8;
constexpr size_t kTileBytes = 128 * 1024;

// Fetches ahead of the scan: kPrefetchBytes past a row stored back to back,
// or the picked row that many bytes' worth of rows later.
void prefetch_rows_ahead(const BatchRows& rows, uint64_t r, const float* row, size_t row_bytes) {
  if (rows.picked == nullptr) return prefetch_ahead(row, kPrefetchBytes, row_bytes);
  const uint64_t later = r + std::max<size_t>(1, kPrefetchBytes / row_bytes);
  if (later < rows.count) prefetch_ahead(rows.picked[later], 0, row_bytes);
}

struct BatchScan {
  const BatchRows& rows;
  const BlockKernel kernel;
  const std::vector<const float*>& queries;  // per query: its values
  const std::vector<float>& terms;           // per query: kernel.term, if any
  uint64_t k;
  bool reject_early;  // L2 at a dimension the prefix test covers
};

struct QueryState {
  explicit QueryState(uint64_t k) : selector(k) {}
  Selector selector;
  // NaN until the selection is full, like the bound: no prefix passes it.
  double threshold = kNaN;
};

// The single scan's test, for every query of a group: true when each one's
// prefix sum exceeds its threshold (and did not overflow).
bool every_query_rejects(const float* const* queries, const QueryState* states, size_t count,
                         const float* row) {
  for (size_t j = 0; j < count; ++j) {
    if (!partial_exceeds(prefix_l2(queries[j], row, kPrefix), states[j].threshold)) return false;
  }
  return true;
}

size_t group_queries(const BlockKernel& kernel) { return kCallsPerGroup * kernel.width; }

// Scores rows [begin, end) against queries [first, first + count), count <=
// group_queries(), offering each distance to that query's selector. The group
// is filled up to whole kernel calls by repeating its last query, whose
// extra scores are dropped.
void scan_group(const BatchScan& scan, size_t first, size_t count, uint64_t begin, uint64_t end,
                QueryState* states) {
  const size_t width = scan.kernel.width;
  const float* queries[kMaxGroupQueries];
  float terms[kMaxGroupQueries] = {};
  const size_t calls = (count + width - 1) / width;
  for (size_t j = 0; j < calls * width; ++j) {
    const size_t source = first + std::min(j, count - 1);
    queries[j] = scan.queries[source];
    if (!scan.terms.empty()) terms[j] = scan.terms[source];
  }
  const size_t dim = scan.rows.dim;
  const size_t row_bytes = dim * sizeof(float);
  float distances[kMaxGroupQueries];
  for (uint64_t r = begin; r < end; ++r) {
    const float* row = scan.rows.row(r);
    prefetch_rows_ahead(scan.rows, r, row, row_bytes);
    if (scan.reject_early && every_query_rejects(queries, states, count, row)) continue;
    const float term = row_term(scan.rows, scan.kernel, r, row);
    for (size_t c = 0; c < calls; ++c) {
      const size_t at = c * width;
      scan.kernel.distances(row, term, queries + at, terms + at, dim, distances + at);
    }
    for (size_t j = 0; j < count; ++j) {
      states[j].selector.offer(scan.rows.ids[r], distances[j]);
      if (scan.reject_early) {
        states[j].threshold = rejection_threshold(states[j].selector.bound(), dim);
      }
    }
  }
}

// Queries [first, first + count) against every row, into the table.
void scan_task(const BatchScan& scan, size_t first, size_t count, BatchHits& out) {
  std::vector<QueryState> states;
  states.reserve(count);
  for (size_t j = 0; j < count; ++j) states.emplace_back(scan.k);
  const uint64_t tile_rows = std::max<uint64_t>(1, kTileBytes / (scan.rows.dim * sizeof(float)));
  for (uint64_t begin = 0; begin < scan.rows.count; begin += tile_rows) {
    const uint64_t end = std::min(scan.rows.count, begin + tile_rows);
    const size_t per_group = group_queries(scan.kernel);
    for (size_t group = 0; group < count; group += per_group) {
      const size_t in_group = std::min(per_group, count - group);
      scan_group(scan, first + group, in_group, begin, end, states.data() + group);
    }
  }
  for (size_t j = 0; j < count; ++j) out.store(first + j, states[j].selector.take_sorted());
}

// Fills `out` (n rows, of width at least min(k, rows.count)) with every
// query's hits.
void scan_batch_into(const BatchRows& rows, QueryRows queries, Metric metric, uint64_t k,
                     size_t threads, BatchHits& out) {
  const uint64_t n = queries.size();
  if (n == 0 || rows.count == 0) return;

  const BlockKernel kernel = block_kernel_for(metric);
  std::vector<const float*> values(n);
  std::vector<float> terms;
  for (uint64_t q = 0; q < n; ++q) values[q] = queries[q].data();
  if (kernel.term != nullptr) {
    terms.resize(n);
    for (uint64_t q = 0; q < n; ++q) terms[q] = kernel.term(values[q], rows.dim);
  }
  const BatchScan scan{rows, kernel, values, terms, k, rejects_early(metric, rows.dim)};
  // A multiple of the thread count of tasks, each at most kGroupsPerTask
  // groups of queries, all of nearly equal size, so the threads finish
  // together.
  const uint64_t workers = std::clamp<uint64_t>(threads, 1, kMaxThreads);
  const uint64_t task_queries = kGroupsPerTask * group_queries(kernel);
  const uint64_t rounds = (n + workers * task_queries - 1) / (workers * task_queries);
  const uint64_t per_task = (n + workers * rounds - 1) / (workers * rounds);
  run_tasks((n + per_task - 1) / per_task, workers, [&](uint64_t task) {
    const uint64_t first = task * per_task;
    scan_task(scan, first, std::min(per_task, n - first), out);
  });
}

// Fills `out` the way `way` names, counting the pairs the kernel scores.
void batch_into(const BatchRows& rows, QueryRows queries, Metric metric, uint64_t k,
                size_t threads, BatchWay way, ScreenCounts* counts, BatchHits& out) {
  if (way == BatchWay::kFaster) {
    way = product_screen_pays(queries.size(), rows.count, k, rows.dim) ? BatchWay::kProductScreen
                                                                       : BatchWay::kRowByRow;
  }
  if (way == BatchWay::kProductScreen) {
    return screen_batch_into(rows, queries, metric, k, threads, out, counts);
  }
  scan_batch_into(rows, queries, metric, k, threads, out);
  if (counts != nullptr) {
    counts->pairs += queries.size() * rows.count;
    counts->rescored += queries.size() * rows.count;
  }
}

}  // namespace

BatchHits scan_nearest_batch(const StoredRows& rows, QueryRows queries, Metric metric,
                             uint64_t k, size_t threads, BatchWay way, ScreenCounts* counts) {
  BatchHits out(queries.size(), std::min(k, rows.count));
  const BatchRows source{rows.values, nullptr, rows.ids, rows.count, rows.dim, rows.cosine_norms};
  batch_into(source, queries, metric, k, threads, way, counts, out);
  return out;
}

PickedRows pick_rows(const StoredRows& rows, const IdMap<uint64_t>& rows_by_id,
                     std::span<const uint64_t> allowed) {
  std::vector<uint64_t> numbers;
  numbers.reserve(std::min<uint64_t>(allowed.size(), rows.count));
  for (const uint64_t id : allowed) {
    if (const uint64_t* row = rows_by_id.find(id)) numbers.push_back(*row);
  }
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  PickedRows picked{{}, {}, rows.dim, {}};
  picked.values.reserve(numbers.size());
  picked.ids.reserve(numbers.size());
  if (rows.cosine_norms != nullptr) picked.cosine_norms.reserve(numbers.size());
  for (const uint64_t r : numbers) {
    check_invariant(r < rows.count, "an id map entry points past the last row");
    picked.values.push_back(rows.values + r * rows.dim);
    picked.ids.push_back(rows.ids[r]);
    if (rows.cosine_norms != nullptr) picked.cosine_norms.push_back(rows.cosine_norms[r]);
  }
  return picked;
}

BatchHits scan_nearest_batch(const PickedRows& rows, QueryRows queries, Metric metric,
                             uint64_t k, uint64_t width, size_t threads, BatchWay way,
                             ScreenCounts* counts) {
  const uint64_t count = rows.ids.size();
  check_invariant(rows.values.size() == count && width >= std::min(k, count),
                  "picked rows: a table narrower than its hits");
  BatchHits out(queries.size(), width);
  const BatchRows source{nullptr,   rows.values.data(), rows.ids.data(), count, rows.dim,
                         rows.cosine_norms.empty() ? nullptr : rows.cosine_norms.data()};
  batch_into(source, queries, metric, k, threads, way, counts, out);
  return out;
}

std::vector<SearchHit> scan_nearest(const StoredRows& rows, const float* query, Metric metric,
                                    uint64_t k, ScanWay way) {
  check_invariant((scan_ways(metric, rows.dim, rows.values) & way_bit(way)) != 0,
                  "a scan way that does not apply to the metric, dimension and rows");
  switch (way) {
    case ScanWay::kStreamingPrefetched:
      return scan_all_rows(rows, query, streaming_block_kernel_for(metric, rows.values), k, true);
    case ScanWay::kStreaming:
      return scan_all_rows(rows, query, streaming_block_kernel_for(metric, rows.values), k, false);
    case ScanWay::kCachedPrefetched:
      return scan_all_rows(rows, query, in_cache_block_kernel_for(metric, rows.values), k, true);
    case ScanWay::kCached:
      return scan_all_rows(rows, query, in_cache_block_kernel_for(metric, rows.values), k, false);
    case ScanWay::kRejecting:
      return scan_l2_rejecting(rows, query, k);
    case ScanWay::kCachedSplitLoads:
      return scan_all_rows(rows, query, split_in_cache_block_kernel_for(metric), k, false);
  }
  internal_fault("an unknown scan way");
}

std::vector<SearchHit> scan_nearest(const StoredRows& rows, const float* query, Metric metric,
                                    uint64_t k) {
  ScanChooser& chooser = scan_chooser(metric, rows.values);
  const size_t bytes = rows.count * rows.dim * sizeof(float);
  const ScanChooser::Pick pick = chooser.pick(bytes, scan_ways(metric, rows.dim, rows.values));
  if (!pick.timed) return scan_nearest(rows, query, metric, k, pick.way);
  const auto start = std::chrono::steady_clock::now();
  std::vector<SearchHit> hits = scan_nearest(rows, query, metric, k, pick.way);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  chooser.record(bytes, pick.way,
                 std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  return hits;
}

}  // namespace lumora
