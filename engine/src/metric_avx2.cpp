// Vectorised kernels. This unit alone is compiled with -mavx2 -mfma and is
// only entered after the run-time check in metric.cpp has passed.
//
// The block widths, accumulator counts, pairing and reduction order below
// decide the rounding of the result and must not be rearranged.
#include <immintrin.h>

#include "metric.h"

namespace lumora::avx2 {

namespace {

// ((s0 + s4) + (s1 + s5)) + ((s2 + s6) + (s3 + s7))
inline float reduce(__m256 s) {
  const __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  // h = [s0+s4, s1+s5, s2+s6, s3+s7]; pair neighbours, then the two pairs.
  const __m128 sums = _mm_add_ps(h, _mm_shuffle_ps(h, h, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtss_f32(_mm_add_ss(sums, _mm_movehl_ps(sums, sums)));
}

// Sum over blocks of 32 into four accumulators, then blocks of 8, for the
// per-lane term produced by `term(acc, x, y)`.
template <typename Term>
inline __m256 blocked_sum(const float* a, const float* b, size_t n, size_t& i, Term term) {
  i = 0;
  __m256 s = _mm256_setzero_ps();
  if (n >= 32) {
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
    for (; i + 32 <= n; i += 32) {
      acc0 = term(acc0, _mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
      acc1 = term(acc1, _mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
      acc2 = term(acc2, _mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16));
      acc3 = term(acc3, _mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24));
    }
    s = _mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3));
  }
  for (; i + 8 <= n; i += 8) s = term(s, _mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
  return s;
}

}  // namespace

float l2_distance(const float* a, const float* b, size_t n) {
  size_t i;
  const __m256 s = blocked_sum(a, b, n, i, [](__m256 acc, __m256 x, __m256 y) {
    const __m256 d = _mm256_sub_ps(x, y);
    return _mm256_fmadd_ps(d, d, acc);
  });
  float t = reduce(s);
  for (; i < n; ++i) {
    const float d = a[i] - b[i];
    const float sq = d * d;
    t = t + sq;
  }
  return t;
}

float dot_distance(const float* a, const float* b, size_t n) {
  size_t i;
  const __m256 s = blocked_sum(a, b, n, i, [](__m256 acc, __m256 x, __m256 y) {
    return _mm256_fmadd_ps(x, y, acc);
  });
  float t = reduce(s);
  for (; i < n; ++i) {
    const float p = a[i] * b[i];
    t = t + p;
  }
  return -t;
}

float cosine_distance(const float* a, const float* b, size_t n) {
  size_t i = 0;
  __m256 d = _mm256_setzero_ps(), p = _mm256_setzero_ps(), q = _mm256_setzero_ps();
  if (n >= 16) {
    __m256 d0 = d, p0 = p, q0 = q, d1 = d, p1 = p, q1 = q;
    for (; i + 16 <= n; i += 16) {
      const __m256 x0 = _mm256_loadu_ps(a + i), y0 = _mm256_loadu_ps(b + i);
      const __m256 x1 = _mm256_loadu_ps(a + i + 8), y1 = _mm256_loadu_ps(b + i + 8);
      d0 = _mm256_fmadd_ps(x0, y0, d0);
      p0 = _mm256_fmadd_ps(x0, x0, p0);
      q0 = _mm256_fmadd_ps(y0, y0, q0);
      d1 = _mm256_fmadd_ps(x1, y1, d1);
      p1 = _mm256_fmadd_ps(x1, x1, p1);
      q1 = _mm256_fmadd_ps(y1, y1, q1);
    }
    d = _mm256_add_ps(d0, d1);
    p = _mm256_add_ps(p0, p1);
    q = _mm256_add_ps(q0, q1);
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(a + i), y = _mm256_loadu_ps(b + i);
    d = _mm256_fmadd_ps(x, y, d);
    p = _mm256_fmadd_ps(x, x, p);
    q = _mm256_fmadd_ps(y, y, q);
  }
  float dot = reduce(d), norm_a = reduce(p), norm_b = reduce(q);
  for (; i < n; ++i) {
    const float xy = a[i] * b[i], yy = b[i] * b[i], xx = a[i] * a[i];
    dot = dot + xy;
    norm_b = norm_b + yy;
    norm_a = norm_a + xx;
  }
  return cosine_finish(dot, norm_a, norm_b);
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
    float t = reduce(s[q]);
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
    float t = reduce(s[q]);
    for (size_t r = i; r < n; ++r) {
      const float p = a[r] * row[r];
      t = t + p;
    }
    out[q] = -t;
  }
}

// cosine_distance's squared-norm chain for one argument: the same blocks,
// accumulators, reduction and tail as its `p` (first argument) and `q`
// (second argument) chains, which are the same computation.
float cosine_norm(const float* a, size_t n) {
  size_t i = 0;
  __m256 p = _mm256_setzero_ps();
  if (n >= 16) {
    __m256 p0 = p, p1 = p;
    for (; i + 16 <= n; i += 16) {
      const __m256 x0 = _mm256_loadu_ps(a + i), x1 = _mm256_loadu_ps(a + i + 8);
      p0 = _mm256_fmadd_ps(x0, x0, p0);
      p1 = _mm256_fmadd_ps(x1, x1, p1);
    }
    p = _mm256_add_ps(p0, p1);
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(a + i);
    p = _mm256_fmadd_ps(x, x, p);
  }
  float norm = reduce(p);
  for (; i < n; ++i) {
    const float xx = a[i] * a[i];
    norm = norm + xx;
  }
  return norm;
}

// cosine_distance's dot chain per query; the row's norm is computed once and
// the queries' norms come precomputed by cosine_norm.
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
    float dot = reduce(d[q]);
    for (size_t r = i; r < n; ++r) {
      const float xy = a[r] * row[r];
      dot = dot + xy;
    }
    out[q] = cosine_finish(dot, query_norms[q], row_norm);
  }
}

}  // namespace

}  // namespace lumora::avx2

namespace lumora {

BlockKernel avx2_block_kernel(uint8_t code) {
  if (code == 0) return {avx2::l2_block, nullptr};
  if (code == 1) return {avx2::cosine_block, avx2::cosine_norm};
  return {avx2::dot_block, nullptr};
}

}  // namespace lumora
