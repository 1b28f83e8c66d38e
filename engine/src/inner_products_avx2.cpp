// The AVX2 + FMA form of inner_products.h, compiled alone with -mavx2 -mfma.
#include <immintrin.h>

#include "inner_products.h"

namespace lumora {

namespace {

// kRows rows against the 16 queries of a panel: 2 * kRows accumulators of 8
// queries each. Per value: two loads of the panel, one broadcast per row and
// 2 * kRows fused multiply-adds, so with 6 rows the twelve accumulators, two
// panel halves and one broadcast fill fifteen of the sixteen registers.
template <size_t kRows>
void rows_against_panel(const float* panel, const float* const* rows, size_t n, float* out) {
  __m256 acc[kRows][2];
  for (size_t r = 0; r < kRows; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
  for (size_t i = 0; i < n; ++i) {
    const __m256 q0 = _mm256_loadu_ps(panel + i * kPanelQueries);
    const __m256 q1 = _mm256_loadu_ps(panel + i * kPanelQueries + 8);
    for (size_t r = 0; r < kRows; ++r) {
      const __m256 x = _mm256_broadcast_ss(rows[r] + i);
      acc[r][0] = _mm256_fmadd_ps(q0, x, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(q1, x, acc[r][1]);
    }
  }
  for (size_t r = 0; r < kRows; ++r) {
    _mm256_storeu_ps(out + r * kPanelQueries, acc[r][0]);
    _mm256_storeu_ps(out + r * kPanelQueries + 8, acc[r][1]);
  }
}

}  // namespace

void avx2_inner_products(const float* panel, const float* const* rows, size_t count, size_t n,
                         float* out) {
  constexpr size_t kRows = 6;
  size_t r = 0;
  for (; r + kRows <= count; r += kRows) {
    rows_against_panel<kRows>(panel, rows + r, n, out + r * kPanelQueries);
  }
  out += r * kPanelQueries;
  rows += r;
  switch (count - r) {
    case 5: return rows_against_panel<5>(panel, rows, n, out);
    case 4: return rows_against_panel<4>(panel, rows, n, out);
    case 3: return rows_against_panel<3>(panel, rows, n, out);
    case 2: return rows_against_panel<2>(panel, rows, n, out);
    case 1: return rows_against_panel<1>(panel, rows, n, out);
    default: return;
  }
}

}  // namespace lumora
