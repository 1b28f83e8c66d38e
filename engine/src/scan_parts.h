// What the exact scans (exact_scan.cpp, l2_scan.cpp) share: the selection
// with its bound, the block-kernel row scorer, how far ahead a scan prefetches,
// and the early-rejection test of L2 rows with the proof that it is exact.
// Internal to the core's scans.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "exact_scan.h"
#include "metric.h"
#include "prefetch.h"
#include "ranking.h"

namespace lumora::scan_parts {

inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// How far ahead of the kernel the scan asks for whole rows, in bytes. The
// scan is bound by memory bandwidth; software prefetch this far ahead keeps
// more cache lines in flight than the hardware prefetcher alone (measured
// best between 2 and 6 KiB for dimensions 128 to 768).
inline constexpr size_t kPrefetchBytes = 4096;

// Keeps the best k hits and the bound beyond which a distance cannot enter.
class Selector {
 public:
  explicit Selector(uint64_t k) : selection_(k) {}

  // A distance strictly above the bound cannot precede the worst kept hit.
  // The bound is that hit's distance when it is an ordinary value (finite or
  // +inf); for -inf, NaN or a selection that is not full yet it is NaN,
  // which no comparison passes, so the hit goes through the full hit order.
  float bound() const { return bound_; }

  // offer() of ids[p] with distances[p] for p < count (<= 32), the
  // comparisons with the bound made first, without a branch for each: most
  // distances of a scan fall beyond it.
  void offer_many(const uint64_t* ids, const float* distances, size_t count) {
    const float bound = bound_;
    uint32_t passing = 0;
    for (size_t p = 0; p < count; ++p) {
      passing |= static_cast<uint32_t>(!(distances[p] > bound)) << p;
    }
    for (; passing != 0; passing &= passing - 1) {
      const int p = __builtin_ctz(passing);
      offer(ids[p], distances[p]);
    }
  }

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
inline float row_term(const Rows& rows, const BlockKernel& kernel, uint64_t r, const float* row) {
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

  // Scores rows r .. r + width - 1 in one call, the same distances and
  // offers as queueing them one by one. Rows already queued stay queued: the
  // selection ends the same whatever order rows are offered in.
  void score_consecutive(uint64_t r) {
    const float* many[kMaxBlockWidth];
    float computed[kMaxBlockWidth];
    float out[kMaxBlockWidth];
    const size_t width = kernel_.width;
    for (size_t p = 0; p < width; ++p) many[p] = rows_.values + (r + p) * rows_.dim;
    const float* const terms = consecutive_terms(r, many, computed);
    kernel_.distances(query_, query_term_, many, terms, rows_.dim, out);
    selector_.offer_many(rows_.ids + r, out, width);
  }

  // Scores rows [r, end): whole groups in one call each, the rest queued.
  void score_range(uint64_t r, uint64_t end) {
    for (; r + kernel_.width <= end; r += kernel_.width) score_consecutive(r);
    for (; r < end; ++r) queue(r);
  }

  // Offers a row scored elsewhere.
  void offer(uint64_t id, float distance) { selector_.offer(id, distance); }

  float bound() const { return selector_.bound(); }

  std::vector<SearchHit> take_sorted() {
    score_queued();
    return selector_.take_sorted();
  }

 private:
  // The terms of rows r .. r + width - 1 at `many`: none when the kernel
  // takes none, the cached norms where they lie side by side (the kernel
  // reads them there, not from copies), else computed into `computed`.
  const float* consecutive_terms(uint64_t r, const float* const* many, float* computed) const {
    if (kernel_.term == nullptr) return nullptr;
    if (rows_.cosine_norms != nullptr) return rows_.cosine_norms + r;
    for (size_t p = 0; p < kernel_.width; ++p) computed[p] = kernel_.term(many[p], rows_.dim);
    return computed;
  }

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

// ---- L2 with early rejection -------------------------------------------
//
// An L2 distance is a sum of non-negative terms, so the first terms of a row
// already bound its distance from below. The single scan (l2_scan.h)
// computes each row's distance with the L2 kernel that looks at its partial
// sums on the way (l2_with_bound: after the first kPrefix terms, or fewer
// where that ends on a cache line, then at later stages) and skips the row
// as soon as one exceeds a threshold T derived from the bound b of the
// selection; the rest of the row is then never read. A row read to the end
// gets the kernel's own value from the same pass. The batch scan tests the
// first kPrefix terms only.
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

inline constexpr size_t kPrefix = 32;  // 128 bytes of each row
inline constexpr size_t kMinPrunedDim = 2 * kPrefix;
inline constexpr size_t kMaxPrunedDim = 1 << 16;  // keeps the error margin below 2%

inline double rejection_threshold(float bound, size_t dim) {
  const double u = std::ldexp(1.0, -24);
  const double margin = 1.0 + 4.0 * static_cast<double>(dim + 2) * u;
  return static_cast<double>(bound) * margin + std::ldexp(1.0, -120);
}

inline bool rejects_early(Metric metric, size_t dim) {
  return metric == Metric::kL2 && dim >= kMinPrunedDim &&
         dim <= kMaxPrunedDim;
}

typedef float Lanes __attribute__((vector_size(16)));

inline Lanes load_lanes(const float* p) {
  Lanes lanes;
  __builtin_memcpy(&lanes, p, sizeof lanes);
  return lanes;
}

// The sum of the first `count` squared differences (a multiple of 8), eight
// terms at a time: the batch scan's prefix test (kPrefix terms) and the
// first test of a row starting mid-line (l2_scan.cpp).
inline float prefix_l2(const float* a, const float* b, size_t count) {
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

}  // namespace lumora::scan_parts
