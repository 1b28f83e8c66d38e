// The exact batch scan with a first pass by matrix product: inner products
// of many queries with many rows (inner_products.h) bound every row's kernel
// distance from both sides, and only the rows whose lower bound could still
// reach a query's k best are scored by the kernel. The hits are exactly
// those of scoring every row with the kernel: every distance returned is the
// kernel's own, ranked in the hit order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "batch_rows.h"
#include "batch_search.h"
#include "metric.h"

namespace lumora {

// Whether a batch of `queries` queries over `rows` rows of `dim` values is
// answered faster through the product screen than row by row (where the
// screen rules out few rows, or too few queries share the pass over the
// rows, it is not). Either way gives the same table.
bool product_screen_pays(uint64_t queries, uint64_t rows, uint64_t k, size_t dim);

// How much of a batch the kernel scored: query-row pairs in all, and pairs
// scored by the kernel after the screen (or without one).
struct ScreenCounts {
  std::atomic<uint64_t> pairs{0};
  std::atomic<uint64_t> rescored{0};
};

// Row q of `out` (n = queries.size() rows, width >= min(k, rows.count)) gets
// the min(k, rows.count) best hits of query q over `rows`, on up to
// `threads` threads; the same table for every thread count. Every query
// holds rows.dim finite values; k >= 1. `counts`, when set, is added to.
void screen_batch_into(const BatchRows& rows, QueryRows queries, Metric metric, uint64_t k,
                       size_t threads, BatchHits& out, ScreenCounts* counts = nullptr);

}  // namespace lumora
