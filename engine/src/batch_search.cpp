/*
 * Checks a batch's queries and keeps its hits in two parallel flat arrays prefilled with padding,
 * so a row with fewer hits than the width needs no separate count.
 */
#include "batch_search.h"

#include <algorithm>

#include "input_checks.h"
#include "internal_fault.h"
#include "metric.h"
#include "thread_pool.h"

namespace lumora {

std::optional<RowError> check_queries(QueryRows queries, uint64_t dim, uint64_t k) {
  for (uint64_t row = 0; row < queries.size(); ++row) {
    if (Status valid = check_query(dim, queries[row], k); !valid) {
      return RowError{row, std::move(valid.error())};
    }
  }
  // The loop already rejects a zero k at the first query, so only an empty batch can fail here.
  if (k == 0) return RowError{std::nullopt, EngineError::invalid_k()};
  return std::nullopt;
}

BatchHits::BatchHits(uint64_t rows, uint64_t width)
    : rows(rows),
      width(width),
      ids(rows * width, kPaddingId),
      distances(rows * width, padding_distance()) {}

void BatchHits::store(uint64_t row, std::span<const SearchHit> hits) {
  check_invariant(row < rows && hits.size() <= width, "batch hits: a row out of the table");
  for (size_t i = 0; i < hits.size(); ++i) {
    // With width 10, hit 3 of row 2 lands in cell 23 of both arrays.
    ids[row * width + i] = hits[i].id;
    distances[row * width + i] = hits[i].distance;
  }
}

size_t batch_threads(size_t requested) { return requested != 0 ? requested : usable_processors(); }

}  // namespace lumora
