// The exact k-nearest scan over rows stored back to back.
//
// The result is the min(k, count) smallest hits in the hit order, exactly as
// if every row's distance had been computed by the metric's kernel and
// offered to a bounded selection: rows are only ever skipped when their
// kernel distance is certain to rank after the worst hit kept so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "batch_search.h"
#include "id_map.h"
#include "metric.h"
#include "product_screen.h"
#include "ranking.h"
#include "scan_choice.h"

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

// `query` holds `rows.dim` finite values; k >= 1. The scan takes the way
// scan_chooser(metric, rows.values) finds fastest for scans of its size.
std::vector<SearchHit> scan_nearest(const StoredRows& rows, const float* query, Metric metric,
                                    uint64_t k);
// The same hits, the way named (one of scan_ways(metric, rows.dim, rows.values)).
std::vector<SearchHit> scan_nearest(const StoredRows& rows, const float* query, Metric metric,
                                    uint64_t k, ScanWay way);

// How a batch scan finds its hits; every way gives the same table.
enum class BatchWay {
  kFaster,         // the product screen where product_screen_pays, else row by row
  kRowByRow,       // every row scored against groups of queries by the block kernel
  kProductScreen,  // product_screen.h: a matrix product rules rows out first
};

// scan_nearest for every query of a batch, on up to `threads` threads: row
// q of the table, of width min(k, rows.count), holds exactly what
// scan_nearest(rows, queries[q].data(), metric, k) returns. Row by row, each
// stored row is read from memory once per group of queries and scored
// against all of them by the block kernel. Every query holds `rows.dim`
// finite values; k >= 1. `counts`, when set, is added the batch's pairs and
// those the kernel scored after the product screen (row by row: every pair,
// the early-rejection test counting as scoring).
BatchHits scan_nearest_batch(const StoredRows& rows, QueryRows queries, Metric metric,
                             uint64_t k, size_t threads, BatchWay way = BatchWay::kFaster,
                             ScreenCounts* counts = nullptr);

// Rows picked out of some storage one by one: row i starts at values[i] and
// holds `dim` floats, its id is ids[i]. The ids are distinct.
struct PickedRows {
  std::vector<const float*> values;
  std::vector<uint64_t> ids;
  size_t dim;                       // >= 1
  std::vector<float> cosine_norms;  // the picked rows' cached norms, or empty
};

// The stored rows whose ids are in `allowed`, each once, in row order (the
// order of their addresses, for locality). Ids not stored are skipped.
// `rows_by_id` maps every id of `rows` to its row number.
PickedRows pick_rows(const StoredRows& rows, const IdMap<uint64_t>& rows_by_id,
                     std::span<const uint64_t> allowed);

// scan_nearest_batch over picked rows alone, into a table of `width` >=
// min(k, rows.ids.size()) columns: row q holds exactly the hits of an exact
// scan over just those rows, the rest of it padding.
BatchHits scan_nearest_batch(const PickedRows& rows, QueryRows queries, Metric metric,
                             uint64_t k, uint64_t width, size_t threads,
                             BatchWay way = BatchWay::kFaster, ScreenCounts* counts = nullptr);

}  // namespace lumora
