// Vectors that stress a cached COSINE norm, and the check that a search over
// them gave every hit the uncached kernel's bits. Shared by the flat index
// and disk store tests, whose scans keep a norm beside each row.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "batch_search.h"
#include "metric.h"
#include "ranking.h"

namespace lumora::test {

// Lengths around the kernels' blocks of 8, 16 and 32, and their tails.
inline constexpr size_t kCosineDims[] = {1, 7, 15, 17, 33, 100};

// Ordinary vectors spread over many binades, and hostile ones: zero vectors
// (norm 0, distance exactly 1), subnormal values (squares underflow), norms
// whose squared sum overflows to infinity (distance exactly 1), one huge
// element among small ones, and a multiple of an ordinary vector.
inline std::vector<std::vector<float>> cosine_vectors(size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-12, 12);
  auto spread = [&] {
    std::vector<float> v(dim);
    for (float& x : v) x = std::ldexp(mantissa(rng), exponent(rng));
    return v;
  };
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < 12; ++i) vectors.push_back(spread());
  vectors.emplace_back(dim, 0.0f);
  vectors.emplace_back(dim, -0.0f);
  vectors.emplace_back(dim, std::numeric_limits<float>::denorm_min());
  vectors.emplace_back(dim, 1e-30f);
  vectors.emplace_back(dim, 2e19f);
  vectors.emplace_back(dim, -3e38f);
  std::vector<float> one_huge = spread();
  one_huge[dim / 2] = 3e38f;
  vectors.push_back(one_huge);
  std::vector<float> multiple = vectors.front();
  for (float& x : multiple) x *= 1024.0f;
  vectors.push_back(multiple);
  return vectors;
}

// Every hit of `hits` carries kernel_for(COSINE)(query, row of its id)
// bit for bit, and the hits are in the hit order.
inline void expect_uncached_kernel_bits(
    std::span<const SearchHit> hits, const std::vector<float>& query,
    const std::function<std::vector<float>(uint64_t)>& row_of) {
  const DistanceFn kernel = kernel_for(Metric::kCosine);
  std::vector<SearchHit> want;
  for (const SearchHit& hit : hits) {
    const std::vector<float> row = row_of(hit.id);
    want.push_back({hit.id, kernel(query.data(), row.data(), query.size())});
  }
  sort_hits(want);
  ASSERT_EQ(hits.size(), want.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i].id, want[i].id) << "rank " << i;
    EXPECT_EQ(std::bit_cast<uint32_t>(hits[i].distance), std::bit_cast<uint32_t>(want[i].distance))
        << "rank " << i << ", id " << hits[i].id;
  }
}

// Row q of a batch table as hits.
inline std::vector<SearchHit> table_row(const BatchHits& table, uint64_t q) {
  std::vector<SearchHit> hits;
  for (uint64_t i = 0; i < table.width; ++i) {
    hits.push_back({table.ids[q * table.width + i], table.distances[q * table.width + i]});
  }
  return hits;
}

}  // namespace lumora::test
