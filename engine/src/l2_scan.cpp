#include "l2_scan.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "metric.h"
#include "scan_parts.h"

namespace lumora {

namespace {

// The selector, row scorer, prefetching and L2 rejection test both scans share.
using namespace scan_parts;

// For rows starting mid-line: the prefixes that end on the second and the
// third line.
constexpr size_t kShortPrefixes[] = {kPrefix - 8, kPrefix + 8};
constexpr size_t kShortPrefix = kShortPrefixes[0];
constexpr size_t kStage = 64;                 // 256 bytes more per later stage
constexpr uint64_t kBlockRows = 512;
constexpr uint64_t kSampleEvery = 32;

// A row that starts 32 bytes into a cache line (every row of a disk store at
// a dimension that is a multiple of 16, whose 32-byte header and 8-byte ids
// leave it there) spans three lines with its first 32 values, which the
// kernel's first partial sum needs; its first 24 values end on a line
// boundary and fill two, its first 40 three. Such a row is first tested on
// those 24 values, then on those 40 (sums of their own), then by the kernel
// from the second stage on. Most rows a tight cluster rejects are rejected
// by the first test, so reading two lines instead of three for them matters
// more than the extra sums; the second rejects most of the others before
// the kernel would read six lines for them.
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
    for (const size_t values : kShortPrefixes) {
      if (partial_exceeds(prefix_l2(query, row, values), threshold)) return values;
    }
    first += kStage;
  }
  const BoundedL2 scored = l2_with_bound(row, query, dim, threshold, first, kStage);
  distance = scored.distance;
  return scored.stopped_after;
}

}  // namespace

std::vector<SearchHit> scan_l2_rejecting(const StoredRows& rows, const float* query,
                                              uint64_t k) {
  const L2WithBoundFn l2_with_bound = l2_with_bound_kernel();
  const BlockKernel plain = streaming_block_kernel_for(Metric::kL2, rows.values);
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
      if (plan.staged) {
        prefetch_stages(row, dim, plan.depth);
      } else if ((r - start) % kSampleEvery != 0) {
        // Plainly up to the next sampled row.
        const uint64_t sampled = std::min(end, r + kSampleEvery - (r - start) % kSampleEvery);
        scorer.score_range(r, sampled);
        threshold = rejection_threshold(scorer.bound(), dim);
        r = sampled - 1;
        continue;
      }
      ++tested;
      float distance = 0.0f;  // set by test_row when it returns 0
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

}  // namespace lumora
