// What every batch search shares: the query checks that name the failing
// query, and the fixed-width result table with its padding.
#pragma once

#include <bit>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "engine_error.h"
#include "ranking.h"

namespace lumora {

// One query of a batch: any length, checked by check_queries.
using QueryRows = std::span<const std::span<const float>>;

// A batch check failed at query `row`, with the error a single search of that
// query would have returned. `row` is empty when the batch has no queries
// and k is invalid.
struct RowError {
  std::optional<uint64_t> row;
  EngineError error;
};

template <typename T>
using BatchResult = std::expected<T, RowError>;

// Checks the queries in order, each as a single search checks its query:
// length, then finiteness ("query"), then k > 0. Returns the first failure.
std::optional<RowError> check_queries(QueryRows queries, uint64_t dim, uint64_t k);

// A padding cell holds the id 2^64 - 1 together with the distance whose bits
// are 0x7FFFFFFF, a quiet NaN with every payload bit set. A real hit can have
// that id, or a NaN distance (DOT overflowing to inf - inf), but never that
// NaN: the kernels' arithmetic only produces the default NaN (0xFFC00000)
// and its negation.
inline constexpr uint64_t kPaddingId = ~uint64_t{0};
inline constexpr uint32_t kPaddingDistanceBits = 0x7FFFFFFFu;

inline float padding_distance() { return std::bit_cast<float>(kPaddingDistanceBits); }

inline bool is_padding(uint64_t id, float distance) {
  return id == kPaddingId && std::bit_cast<uint32_t>(distance) == kPaddingDistanceBits;
}

// `rows` x `width` hits, row-major, every cell padding until stored. Tasks
// of a batch store distinct rows, so they may do so concurrently.
struct BatchHits {
  uint64_t rows = 0;
  uint64_t width = 0;
  std::vector<uint64_t> ids;
  std::vector<float> distances;

  BatchHits() = default;
  BatchHits(uint64_t rows, uint64_t width);

  // Copies at most `width` hits into row `row`; the rest of it stays padding.
  void store(uint64_t row, std::span<const SearchHit> hits);
};

// The thread count a batch runs with: `requested`, or every processor this
// process may use when it is 0.
size_t batch_threads(size_t requested);

}  // namespace lumora
