// The AVX2 + FMA form of inner_products.h, compiled alone with -mavx2 -mfma.
#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "inner_products.h"

namespace lumora {

namespace {

constexpr size_t kRows = 6;
// Values per pass over a panel: a pass reads this much of the panel for
// every six rows, so it stays in the first-level cache however long the
// vectors are. Each chain goes on where the last pass left it, through
// `out`, so the products are the same as in one pass.
constexpr size_t kPassValues = 256;

// Six rows against the 16 queries of a panel, values [begin, end): twelve
// accumulators of 8 queries each, starting from zero or from `out`. Per
// value: two loads of the panel, one broadcast per row and twelve fused
// multiply-adds; the accumulators, the two panel halves and one broadcast
// fill fifteen of the sixteen registers. They are named one by one: held in
// an array, they were stored back to memory on every step.
void six_rows_against_panel(const float* panel, const float* const* rows, size_t begin,
                            size_t end, float* out) {
  const float *x0 = rows[0], *x1 = rows[1], *x2 = rows[2], *x3 = rows[3], *x4 = rows[4],
              *x5 = rows[5];
  __m256 a0 = _mm256_setzero_ps(), b0 = a0, a1 = a0, b1 = a0, a2 = a0, b2 = a0, a3 = a0, b3 = a0,
         a4 = a0, b4 = a0, a5 = a0, b5 = a0;
  if (begin > 0) {
    a0 = _mm256_loadu_ps(out), b0 = _mm256_loadu_ps(out + 8), a1 = _mm256_loadu_ps(out + 16),
    b1 = _mm256_loadu_ps(out + 24), a2 = _mm256_loadu_ps(out + 32), b2 = _mm256_loadu_ps(out + 40),
    a3 = _mm256_loadu_ps(out + 48), b3 = _mm256_loadu_ps(out + 56), a4 = _mm256_loadu_ps(out + 64),
    b4 = _mm256_loadu_ps(out + 72), a5 = _mm256_loadu_ps(out + 80), b5 = _mm256_loadu_ps(out + 88);
  }
  for (size_t i = begin; i < end; ++i) {
    const __m256 q0 = _mm256_loadu_ps(panel + i * kPanelQueries);
    const __m256 q1 = _mm256_loadu_ps(panel + i * kPanelQueries + 8);
    __m256 x = _mm256_broadcast_ss(x0 + i);
    a0 = _mm256_fmadd_ps(q0, x, a0);
    b0 = _mm256_fmadd_ps(q1, x, b0);
    x = _mm256_broadcast_ss(x1 + i);
    a1 = _mm256_fmadd_ps(q0, x, a1);
    b1 = _mm256_fmadd_ps(q1, x, b1);
    x = _mm256_broadcast_ss(x2 + i);
    a2 = _mm256_fmadd_ps(q0, x, a2);
    b2 = _mm256_fmadd_ps(q1, x, b2);
    x = _mm256_broadcast_ss(x3 + i);
    a3 = _mm256_fmadd_ps(q0, x, a3);
    b3 = _mm256_fmadd_ps(q1, x, b3);
    x = _mm256_broadcast_ss(x4 + i);
    a4 = _mm256_fmadd_ps(q0, x, a4);
    b4 = _mm256_fmadd_ps(q1, x, b4);
    x = _mm256_broadcast_ss(x5 + i);
    a5 = _mm256_fmadd_ps(q0, x, a5);
    b5 = _mm256_fmadd_ps(q1, x, b5);
  }
  const __m256 results[2 * kRows] = {a0, b0, a1, b1, a2, b2, a3, b3, a4, b4, a5, b5};
  for (size_t h = 0; h < 2 * kRows; ++h) _mm256_storeu_ps(out + h * 8, results[h]);
}

}  // namespace

void avx2_inner_products(const float* panel, const float* const* rows, size_t count, size_t n,
                         float* out) {
  if (count == 0) return;
  // The last rows, with the last one repeated to fill six; each product is
  // its own chain, so the repeats change nothing and are dropped.
  const size_t whole = count - count % kRows;
  const float* last[kRows];
  for (size_t p = 0; p < kRows; ++p) last[p] = rows[std::min(whole + p, count - 1)];
  float scratch[kRows * kPanelQueries];
  size_t begin = 0;
  do {  // once at least, so that n = 0 gives zeros
    const size_t end = std::min(n, begin + kPassValues);
    for (size_t r = 0; r < whole; r += kRows) {
      six_rows_against_panel(panel, rows + r, begin, end, out + r * kPanelQueries);
    }
    if (whole < count) six_rows_against_panel(panel, last, begin, end, scratch);
    begin = end;
  } while (begin < n);
  if (whole < count) {
    std::copy(scratch, scratch + (count - whole) * kPanelQueries, out + whole * kPanelQueries);
  }
}

void avx2_pre_test(const float* products, size_t count, const PreTest& test, uint16_t* kept) {
  __m256d a[4], cut[4];
  for (size_t h = 0; h < 4; ++h) {
    a[h] = _mm256_loadu_pd(test.lane_a + 4 * h);
    cut[h] = _mm256_loadu_pd(test.lane_cut + 4 * h);
  }
  const __m256d scale = _mm256_set1_pd(test.scale);
  const __m256d sign = _mm256_set1_pd(-0.0);
  for (size_t r = 0; r < count; ++r) {
    const float* p = products + r * kPanelQueries;
    const __m256d c = _mm256_set1_pd(test.row_c[r]);
    const __m256d n = _mm256_set1_pd(test.row_n[r]);
    int bits = 0;
    for (size_t h = 0; h < 4; ++h) {
      const __m256d product = _mm256_cvtps_pd(_mm_loadu_ps(p + 4 * h));
      const __m256d low =
          test.scaled
              ? _mm256_xor_pd(_mm256_mul_pd(_mm256_mul_pd(product, a[h]), n), sign)
              : _mm256_fnmadd_pd(scale, product, _mm256_fnmadd_pd(a[h], n, c));
      bits |= _mm256_movemask_pd(_mm256_cmp_pd(low, cut[h], _CMP_LE_OQ)) << (4 * h);
    }
    kept[r] = static_cast<uint16_t>(bits);
  }
}

SquaresAndRange avx2_squares(const float* v, size_t n, float limit) {
  __m256d s0 = _mm256_setzero_pd(), s1 = s0;
  __m256 outside = _mm256_setzero_ps();
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256 bound = _mm256_set1_ps(limit);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(v + i);
    // Not (|x| <= limit): true for NaN too.
    outside = _mm256_or_ps(outside, _mm256_cmp_ps(_mm256_and_ps(x, magnitude), bound, _CMP_NLE_UQ));
    const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(x));
    const __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1));
    s0 = _mm256_fmadd_pd(lo, lo, s0);
    s1 = _mm256_fmadd_pd(hi, hi, s1);
  }
  double lanes[4];
  _mm256_storeu_pd(lanes, _mm256_add_pd(s0, s1));
  double squared = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  bool within = _mm256_movemask_ps(outside) == 0;
  for (; i < n; ++i) {
    const double x = v[i];
    squared += x * x;
    within &= std::fabs(v[i]) <= limit;
  }
  return {squared, within};
}

}  // namespace lumora
