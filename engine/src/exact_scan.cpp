#include "exact_scan.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include "batch_rows.h"
#include "fetch_choice.h"
#include "internal_fault.h"
#include "metric.h"
#include "thread_pool.h"

namespace lumora {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// How far ahead of the kernel the scan asks for whole rows, in bytes. The
// scan is bound by memory bandwidth; software prefetch this far ahead keeps
// more cache lines in flight than the hardware prefetcher alone (measured
// best between 2 and 6 KiB for dimensions 128 to 768).
constexpr size_t kPrefetchBytes = 4096;
constexpr size_t kCacheLine = 64;

// Asks for every cache line of the `bytes` bytes that start `ahead` bytes
// after `row`. Past the stored rows this only names addresses (a prefetch
// never faults); the address arithmetic is done on integers for that reason.
void prefetch_ahead(const float* row, size_t ahead, size_t bytes) {
  const uintptr_t first = reinterpret_cast<uintptr_t>(row) + ahead;
  for (uintptr_t line = first & ~uintptr_t{kCacheLine - 1}; line < first + bytes;
       line += kCacheLine) {
    __builtin_prefetch(reinterpret_cast<const void*>(line));
  }
}

// Keeps the best k hits and the bound beyond which a distance cannot enter.
class Selector {
 public:
  explicit Selector(uint64_t k) : selection_(k) {}

  // A distance strictly above the bound cannot precede the worst kept hit.
  // The bound is that hit's distance when it is an ordinary value (finite or
  // +inf); for -inf, NaN or a selection that is not full yet it is NaN,
  // which no comparison passes, so the hit goes through the full hit order.
  float bound() const { return bound_; }

  void offer(uint64_t id, float distance) {
    if (distance > bound_) return;
    selection_.offer({id, distance});
    if (!selection_.full()) return;
    const float worst = selection_.worst().distance;
    bound_ = worst == -std::numeric_limits<float>::infinity() ? kNaN : worst;
  }

  std::vector<SearchHit> take_sorted() { return selection_.take_sorted(); }

 private:
  BoundedSelection selection_;
  float bound_ = kNaN;
};

// The per-row value the block kernel reuses for row r at `row` (the row's
// cosine norm, cached when the rows carry it), or 0 when it needs none.
template <typename Rows>
float row_term(const Rows& rows, const BlockKernel& kernel, uint64_t r, const float* row) {
  if (kernel.term == nullptr) return 0.0f;
  if (rows.cosine_norms != nullptr) return rows.cosine_norms[r];
  return kernel.term(row, rows.dim);
}

// One query against rows of a scan, kernel.width rows per block-kernel call:
// the independent sums of several rows overlap instead of each waiting on
// its own chain of dependent additions. Rows are queued in row order and
// offered to the selection when the queue is full; every distance is the
// single kernel's, so the selection ends as if each row had been offered on
// its own.
class RowScorer {
 public:
  RowScorer(const StoredRows& rows, const float* query, const BlockKernel& kernel, uint64_t k)
      : rows_(rows),
        query_(query),
        kernel_(kernel),
        query_term_(kernel.term != nullptr ? kernel.term(query, rows.dim) : 0.0f),
        selector_(k) {}

  // Queues row r; true when that filled the queue and its rows were offered.
  bool queue(uint64_t r) {
    queued_[count_++] = r;
    if (count_ < kernel_.width) return false;
    score_queued();
    return true;
  }

  // Offers a row scored elsewhere.
  void offer(uint64_t id, float distance) { selector_.offer(id, distance); }

  float bound() const { return selector_.bound(); }

  std::vector<SearchHit> take_sorted() {
    score_queued();
    return selector_.take_sorted();
  }

 private:
  // A short queue (the last rows) fills the call by repeating its last row,
  // whose extra scores are dropped.
  void score_queued() {
    if (count_ == 0) return;
    const float* many[kMaxBlockWidth];
    float terms[kMaxBlockWidth];
    float out[kMaxBlockWidth];
    for (size_t p = 0; p < kernel_.width; ++p) {
      const uint64_t r = queued_[std::min(p, count_ - 1)];
      many[p] = rows_.values + r * rows_.dim;
      terms[p] = row_term(rows_, kernel_, r, many[p]);
    }
    kernel_.distances(query_, query_term_, many, terms, rows_.dim, out);
    for (size_t p = 0; p < count_; ++p) selector_.offer(rows_.ids[queued_[p]], out[p]);
    count_ = 0;
  }

  const StoredRows& rows_;
  const float* const query_;
  const BlockKernel& kernel_;
  const float query_term_;
  Selector selector_;
  uint64_t queued_[kMaxBlockWidth];
  size_t count_ = 0;
};

std::vector<SearchHit> scan_all_rows(const StoredRows& rows, const float* query,
                                     const BlockKernel& kernel, uint64_t k, RowFetch fetch) {
  RowScorer scorer(rows, query, kernel, k);
  const size_t row_bytes = rows.dim * sizeof(float);
  const float* row = rows.values;
  for (uint64_t r = 0; r < rows.count; ++r, row += rows.dim) {
    if (fetch == RowFetch::kSoftware) prefetch_ahead(row, kPrefetchBytes, row_bytes);
    scorer.queue(r);
  }
  return scorer.take_sorted();
}

// scan_all_rows, fetching the rows the way the shared chooser picks, and
// telling it how long that took.
std::vector<SearchHit> scan_all_rows_timed(const StoredRows& rows, const float* query,
                                           const BlockKernel& kernel, uint64_t k) {
  FetchChooser& chooser = row_fetch_chooser();
  const size_t bytes = rows.count * rows.dim * sizeof(float);
  const FetchChooser::Pick pick = chooser.pick(bytes);
  if (!pick.timed) return scan_all_rows(rows, query, kernel, k, pick.way);
  const auto start = std::chrono::steady_clock::now();
  std::vector<SearchHit> hits = scan_all_rows(rows, query, kernel, k, pick.way);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  chooser.record(bytes, pick.way,
                 std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  return hits;
}

// ---- L2 with early rejection -------------------------------------------
//
// An L2 distance is a sum of non-negative terms, so the first terms of a row
// already bound its distance from below. The single scan computes each
// row's distance with the L2 kernel that looks at its partial sums on the
// way (l2_with_bound: after the first kPrefix terms, or fewer where that
// ends on a cache line, then every kStage more) and skips the row as soon as
// one exceeds a threshold T derived from the bound b of the selection; the
// rest of the row is then never read. A row read to the end gets the
// kernel's own value from the same pass. The batch scan tests the first
// kPrefix terms only.
//
// Why skipping is exact: let S be the exact real sum of all dim terms and n
// = dim. Any float evaluation of such a sum, in any order, with or without
// fused operations, lies within a relative error of about (n + 2) * u of S
// (u = 2^-24), plus an absolute error of at most 2n * 2^-150 from underflow.
// A partial sum P over the first m < n terms is such an evaluation of fewer
// non-negative terms, so it is at most S * (1 + (n + 2) u) + 2n * 2^-150, and
// the kernel's value K at least S * (1 - (n + 2) u) - 2n * 2^-150. With
// T = b * (1 + 4 (n + 2) u) + 2^-120 (computed in double), P > T implies K > b
// for every n <= kMaxPrunedDim, so the row could not have entered the
// selection. A partial sum that overflowed to +inf is never used to skip (it
// would not bound K).
//
// K is the kernel's value whichever way it is computed: the block kernels
// give each row the kernel's bits. Once the selection is full its bound
// never grows (L2 distances are never NaN, and the worst kept distance only
// falls), so a threshold from before the last few offers is never smaller
// and a row it rejects could not enter the current selection either.

constexpr size_t kPrefix = 32;             // 128 bytes of each row
constexpr size_t kShortPrefix = kPrefix - 8;  // for rows starting mid-line
constexpr size_t kStage = 64;              // 256 bytes more per later stage
constexpr size_t kMinPrunedDim = 2 * kPrefix;
constexpr size_t kMaxPrunedDim = 1 << 16;  // keeps the error margin below 2%

// Rows are scanned in blocks; how deep the stages read into the rows of one
// block decides how much of each row the next block prefetches, and whether
// it tests partial sums at all: where most rows are read whole anyway (data
// without tight clusters), the next block scores its rows with the plain
// streaming kernel, two rows a call and no partial sums, and tests only one
// row in kSampleEvery to follow how deep rows would be read. (Measured on
// one Gaussian blob, 100,000 x 768, fresh queries, where rows are rejected
// only after 672 to 736 of their values: the bounded kernel on every row
// 25.3 ms a query, plain blocks sampling one row in 8 / 64 / 512 21.0 /
// 19.9 / 19.0 ms, in 32 19.0 ms, a DOT scan of the same rows 19.2 ms.)
constexpr uint64_t kBlockRows = 512;
constexpr uint64_t kSampleEvery = 32;

double rejection_threshold(float bound, size_t dim) {
  const double u = std::ldexp(1.0, -24);
  const double margin = 1.0 + 4.0 * static_cast<double>(dim + 2) * u;
  return static_cast<double>(bound) * margin + std::ldexp(1.0, -120);
}

bool rejects_early(Metric metric, size_t dim) {
  return metric == Metric::kL2 && dim >= kMinPrunedDim &&
         dim <= kMaxPrunedDim;
}

typedef float Lanes __attribute__((vector_size(16)));

Lanes load_lanes(const float* p) {
  Lanes lanes;
  __builtin_memcpy(&lanes, p, sizeof lanes);
  return lanes;
}

// The sum of the first `count` squared differences (a multiple of 8), eight
// terms at a time: the batch scan's prefix test (kPrefix terms) and the
// first test of a row starting mid-line (kShortPrefix).
float prefix_l2(const float* a, const float* b, size_t count) {
  Lanes sum0 = {}, sum1 = {};
  for (size_t i = 0; i < count; i += 8) {
    const Lanes d0 = load_lanes(a + i) - load_lanes(b + i);
    const Lanes d1 = load_lanes(a + i + 4) - load_lanes(b + i + 4);
    sum0 += d0 * d0;
    sum1 += d1 * d1;
  }
  const Lanes sum = sum0 + sum1;
  return (sum[0] + sum[2]) + (sum[1] + sum[3]);
}

// A row that starts 32 bytes into a cache line (every row of a disk store at
// a dimension that is a multiple of 16, whose 32-byte header and 8-byte ids
// leave it there) spans three lines with its first 32 values, which the
// kernel's first partial sum needs; its first 24 values end on a line
// boundary and fill two. Such a row is first tested on those 24 values
// (a sum of its own), then by the kernel from the second stage on. Most
// rows a tight cluster rejects are rejected by the first stage. (Measured on
// tight clusters, disk store, 100,000 rows, speed against the same rows
// starting on a line, first stage of 16 / 32 / 24 values: 1.05-1.07x /
// 0.90-0.91x / 1.09-1.10x at 128 dimensions, 0.63-0.64x / 0.73-0.77x /
// 0.75-0.76x at 768.)
bool starts_mid_line(uintptr_t address) { return address % kCacheLine == kCacheLine / 2; }

// How much of each row, `rows_ahead` rows later, to prefetch: the part the
// stages are expected to read, `values` values (a whole row when values ==
// dim), of which the first stage of a row starting mid-line reads fewer.
struct PrefetchDepth {
  size_t values;
  uint64_t rows_ahead;
};

void prefetch_stages(const float* row, size_t dim, PrefetchDepth depth) {
  const size_t ahead = depth.rows_ahead * dim * sizeof(float);
  const uintptr_t later = reinterpret_cast<uintptr_t>(row) + ahead;
  const size_t values = depth.values == kPrefix && starts_mid_line(later) ? kShortPrefix
                        : depth.values;
  prefetch_ahead(row, ahead, values * sizeof(float));
}

// Whether the rows of a block have their partial sums tested (else they are
// scored plainly, testing one in kSampleEvery), and how much of each is
// prefetched.
struct BlockPlan {
  PrefetchDepth depth;
  bool staged;
};

// How many rows of a block stopped at each stage: rows_at[s] for rows
// rejected after stage s, the last entry for rows read whole.
class StageCounts {
 public:
  explicit StageCounts(size_t dim) : dim_(dim), rows_at_(stage_of(dim) + 1) {}

  void count(size_t values_read) { ++rows_at_[stage_of(values_read)]; }

  // The plan for the next block, from the `rows` rows of this one just
  // counted, after which the counts start again: test partial sums when the
  // rows were read to less than two thirds of their length on average, and
  // prefetch the depth that covered three rows in four.
  BlockPlan take_plan(uint64_t rows) {
    uint64_t covered = 0, values_read = 0;
    size_t depth = dim_;
    for (size_t stage = 0; stage < rows_at_.size(); ++stage) {
      const size_t end = values_at(stage);
      values_read += rows_at_[stage] * end;
      covered += rows_at_[stage];
      if (depth == dim_ && covered * 4 >= rows * 3) depth = end;
    }
    std::fill(rows_at_.begin(), rows_at_.end(), 0);
    return {depth_of(depth), values_read * 3 < rows * dim_ * 2};
  }

  // Before anything is counted.
  BlockPlan first_plan() const { return {depth_of(dim_), true}; }

 private:
  // About kPrefetchBytes of the rows' first `values` values in flight.
  static PrefetchDepth depth_of(size_t values) {
    return {values, std::max<uint64_t>(1, kPrefetchBytes / (values * sizeof(float)))};
  }

  static size_t stage_of(size_t values) {
    return values <= kPrefix ? 0 : (values - kPrefix + kStage - 1) / kStage;
  }

  size_t values_at(size_t stage) const { return std::min(dim_, kPrefix + stage * kStage); }

  const size_t dim_;
  std::vector<uint64_t> rows_at_;
};

// One row through the partial-sum tests: how many of its values were read
// before one rejected it, or 0 when none did and `distance` holds the
// kernel's value.
size_t test_row(L2WithBoundFn l2_with_bound, const float* query, const float* row, size_t dim,
                double threshold, float& distance) {
  size_t first = kPrefix;
  if (starts_mid_line(reinterpret_cast<uintptr_t>(row))) {
    if (partial_exceeds(prefix_l2(query, row, kShortPrefix), threshold)) return kShortPrefix;
    first += kStage;
  }
  const BoundedL2 scored = l2_with_bound(row, query, dim, threshold, first, kStage);
  distance = scored.distance;
  return scored.stopped_after;
}

std::vector<SearchHit> scan_l2_with_rejection(const StoredRows& rows, const float* query,
                                              uint64_t k) {
  const L2WithBoundFn l2_with_bound = l2_with_bound_kernel();
  const BlockKernel plain = streaming_block_kernel_for(Metric::kL2);
  RowScorer scorer(rows, query, plain, k);
  const size_t dim = rows.dim;
  // NaN until the selection is full, like the bound: no partial sum passes it.
  double threshold = kNaN;
  StageCounts stages(dim);
  BlockPlan plan = stages.first_plan();
  for (uint64_t start = 0; start < rows.count; start += kBlockRows) {
    const uint64_t end = std::min(rows.count, start + kBlockRows);
    uint64_t tested = 0;
    for (uint64_t r = start; r < end; ++r) {
      const float* row = rows.values + r * dim;
      if (plan.staged) prefetch_stages(row, dim, plan.depth);
      if (!plan.staged && (r - start) % kSampleEvery != 0) {
        if (scorer.queue(r)) threshold = rejection_threshold(scorer.bound(), dim);
        continue;
      }
      ++tested;
      float distance;
      const size_t stopped = test_row(l2_with_bound, query, row, dim, threshold, distance);
      stages.count(stopped != 0 ? stopped : dim);
      if (stopped != 0) continue;
      scorer.offer(rows.ids[r], distance);
      threshold = rejection_threshold(scorer.bound(), dim);
    }
    plan = stages.take_plan(tested);
  }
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
                                    uint64_t k) {
  if (rejects_early(metric, rows.dim)) return scan_l2_with_rejection(rows, query, k);
  return scan_all_rows_timed(rows, query, streaming_block_kernel_for(metric), k);
}

}  // namespace lumora
