// Vectorised kernels on AVX2 registers. This unit alone is compiled with
// -mavx2 -mfma and is only entered after the run-time check in metric.cpp
// has passed. The summation orders live in metric_blocked.h.
#include <immintrin.h>

#include "metric_blocked.h"

namespace lumora::avx2 {

namespace {

// 16 lanes as the two 8-lane accumulators they are.
struct Wide {
  struct Value {
    __m256 first, second;
  };
  static Value zero() { return {_mm256_setzero_ps(), _mm256_setzero_ps()}; }
  static Value load(const float* p) { return {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)}; }
  static Value sub(Value x, Value y) {
    return {_mm256_sub_ps(x.first, y.first), _mm256_sub_ps(x.second, y.second)};
  }
  static Value fmadd(Value x, Value y, Value acc) {
    return {_mm256_fmadd_ps(x.first, y.first, acc.first),
            _mm256_fmadd_ps(x.second, y.second, acc.second)};
  }
  static __m256 halves_sum(Value w) { return _mm256_add_ps(w.first, w.second); }
};

}  // namespace

float l2_distance(const float* a, const float* b, size_t n) {
  return blocked::l2_distance<Wide>(a, b, n);
}

float dot_distance(const float* a, const float* b, size_t n) {
  return blocked::dot_distance<Wide>(a, b, n);
}

float cosine_distance(const float* a, const float* b, size_t n) {
  return blocked::cosine_distance<Wide>(a, b, n);
}

float cosine_norm(const float* v, size_t n) { return blocked::cosine_norm<Wide>(v, n); }

float cosine_distance_with_norms(const float* a, const float* b, size_t n, float norm_a,
                                 float norm_b) {
  return blocked::cosine_distance_with_norms<Wide>(a, b, n, norm_a, norm_b);
}

}  // namespace lumora::avx2

// ---- Block kernels ----------------------------------------------------------
//
// kQueryBlock queries against one row. Each 8-float piece of the row is
// loaded once and combined with every query's piece; each query keeps the
// accumulators, pairing, reduction and tail order of the kernel above.

namespace lumora::avx2 {

namespace {

constexpr size_t kQ = kQueryBlock;

// blocked_sum for every query at once: s[q] ends as blocked_sum(queries[q],
// row, ...) would leave it.
template <typename Term>
inline void blocked_sums(const float* const* queries, const float* row, size_t n, size_t& i,
                         Term term, __m256 (&s)[kQ]) {
  i = 0;
  for (size_t q = 0; q < kQ; ++q) s[q] = _mm256_setzero_ps();
  if (n >= 32) {
    __m256 acc[kQ][4];
    for (size_t q = 0; q < kQ; ++q) {
      for (size_t j = 0; j < 4; ++j) acc[q][j] = _mm256_setzero_ps();
    }
    for (; i + 32 <= n; i += 32) {
      for (size_t j = 0; j < 4; ++j) {
        const __m256 y = _mm256_loadu_ps(row + i + 8 * j);
        for (size_t q = 0; q < kQ; ++q) {
          acc[q][j] = term(acc[q][j], _mm256_loadu_ps(queries[q] + i + 8 * j), y);
        }
      }
    }
    for (size_t q = 0; q < kQ; ++q) {
      s[q] = _mm256_add_ps(_mm256_add_ps(acc[q][0], acc[q][1]),
                           _mm256_add_ps(acc[q][2], acc[q][3]));
    }
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 y = _mm256_loadu_ps(row + i);
    for (size_t q = 0; q < kQ; ++q) s[q] = term(s[q], _mm256_loadu_ps(queries[q] + i), y);
  }
}

void l2_block(const float* const* queries, const float*, const float* row, size_t n,
              float* out) {
  size_t i;
  __m256 s[kQ];
  blocked_sums(queries, row, n, i, [](__m256 acc, __m256 x, __m256 y) {
    const __m256 d = _mm256_sub_ps(x, y);
    return _mm256_fmadd_ps(d, d, acc);
  }, s);
  for (size_t q = 0; q < kQ; ++q) {
    const float* a = queries[q];
    float t = blocked::reduce(s[q]);
    for (size_t r = i; r < n; ++r) {
      const float d = a[r] - row[r];
      const float sq = d * d;
      t = t + sq;
    }
    out[q] = t;
  }
}

void dot_block(const float* const* queries, const float*, const float* row, size_t n,
               float* out) {
  size_t i;
  __m256 s[kQ];
  blocked_sums(queries, row, n, i, [](__m256 acc, __m256 x, __m256 y) {
    return _mm256_fmadd_ps(x, y, acc);
  }, s);
  for (size_t q = 0; q < kQ; ++q) {
    const float* a = queries[q];
    float t = blocked::reduce(s[q]);
    for (size_t r = i; r < n; ++r) {
      const float p = a[r] * row[r];
      t = t + p;
    }
    out[q] = -t;
  }
}

// cosine_distance's dot chain per query; the row's norm is computed once and
// the queries' norms come precomputed by cosine_norm (the same chain).
void cosine_block(const float* const* queries, const float* query_norms, const float* row,
                  size_t n, float* out) {
  size_t i = 0;
  __m256 d[kQ];
  for (size_t q = 0; q < kQ; ++q) d[q] = _mm256_setzero_ps();
  if (n >= 16) {
    __m256 d0[kQ], d1[kQ];
    for (size_t q = 0; q < kQ; ++q) d0[q] = d1[q] = _mm256_setzero_ps();
    for (; i + 16 <= n; i += 16) {
      const __m256 y0 = _mm256_loadu_ps(row + i), y1 = _mm256_loadu_ps(row + i + 8);
      for (size_t q = 0; q < kQ; ++q) {
        d0[q] = _mm256_fmadd_ps(_mm256_loadu_ps(queries[q] + i), y0, d0[q]);
        d1[q] = _mm256_fmadd_ps(_mm256_loadu_ps(queries[q] + i + 8), y1, d1[q]);
      }
    }
    for (size_t q = 0; q < kQ; ++q) d[q] = _mm256_add_ps(d0[q], d1[q]);
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 y = _mm256_loadu_ps(row + i);
    for (size_t q = 0; q < kQ; ++q) {
      d[q] = _mm256_fmadd_ps(_mm256_loadu_ps(queries[q] + i), y, d[q]);
    }
  }
  const float row_norm = cosine_norm(row, n);
  for (size_t q = 0; q < kQ; ++q) {
    const float* a = queries[q];
    float dot = blocked::reduce(d[q]);
    for (size_t r = i; r < n; ++r) {
      const float xy = a[r] * row[r];
      dot = dot + xy;
    }
    out[q] = cosine_finish_with_norms(dot, query_norms[q], row_norm);
  }
}

}  // namespace

}  // namespace lumora::avx2

namespace lumora {

BlockKernel avx2_block_kernel(Metric metric) {
  if (metric == Metric::kL2) return {avx2::l2_block, nullptr};
  if (metric == Metric::kCosine) return {avx2::cosine_block, avx2::cosine_norm};
  return {avx2::dot_block, nullptr};
}

}  // namespace lumora
