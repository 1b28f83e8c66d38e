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
