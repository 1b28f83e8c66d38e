// The exact k-nearest scan over rows stored back to back.
//
// The result is the min(k, count) smallest hits in the hit order, exactly as
// if every row's distance had been computed by the metric's kernel and
// offered to a bounded selection: rows are only ever skipped when their
// kernel distance is certain to rank after the worst hit kept so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "batch_search.h"
#include "metric.h"
#include "ranking.h"

namespace lumora {

struct StoredRows {
  const float* values;   // row r at [r * dim, (r + 1) * dim)
  const uint64_t* ids;   // the id of each row
  uint64_t count;
  size_t dim;            // >= 1
  // For COSINE, cosine_norm(row r, dim) at [r] (the dispatching form, whose
  // bits the scans' kernels match), or null to compute each norm as it is
  // needed; unused by the other metrics.
  const float* cosine_norms = nullptr;
};

// `query` holds `rows.dim` finite values; k >= 1.
std::vector<SearchHit> scan_nearest(const StoredRows& rows, const float* query, Metric metric,
                                    uint64_t k);

// scan_nearest for every query of a batch, on up to `threads` threads: row
// q of the table, of width min(k, rows.count), holds exactly what
// scan_nearest(rows, queries[q].data(), metric, k) returns. Each stored row
// is read from memory once per group of queries and scored against all of
// them by the block kernel. Every query holds `rows.dim` finite values;
// k >= 1.
BatchHits scan_nearest_batch(const StoredRows& rows, QueryRows queries, Metric metric,
                             uint64_t k, size_t threads);

}  // namespace lumora
