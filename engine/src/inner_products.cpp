#include "inner_products.h"

#include <cmath>

#include "metric.h"

namespace lumora {

namespace {

// Up to kRows rows against the 16 queries of a panel, every product with its
// own accumulator (the build forbids contracting the product and the sum).
template <size_t kRows>
void rows_against_panel(const float* panel, const float* const* rows, size_t n, float* out) {
  float acc[kRows][kPanelQueries] = {};
  for (size_t i = 0; i < n; ++i) {
    const float* q = panel + i * kPanelQueries;
    for (size_t r = 0; r < kRows; ++r) {
      const float x = rows[r][i];
      for (size_t j = 0; j < kPanelQueries; ++j) acc[r][j] = acc[r][j] + q[j] * x;
    }
  }
  for (size_t r = 0; r < kRows; ++r) {
    for (size_t j = 0; j < kPanelQueries; ++j) out[r * kPanelQueries + j] = acc[r][j];
  }
}

}  // namespace

void portable_inner_products(const float* panel, const float* const* rows, size_t count, size_t n,
                             float* out) {
  size_t r = 0;
  for (; r + 2 <= count; r += 2) rows_against_panel<2>(panel, rows + r, n, out + r * kPanelQueries);
  if (r < count) rows_against_panel<1>(panel, rows + r, n, out + r * kPanelQueries);
}

void portable_pre_test(const float* products, size_t count, const PreTest& test, uint16_t* kept) {
  for (size_t r = 0; r < count; ++r) {
    const float* p = products + r * kPanelQueries;
    const double c = test.row_c[r], n = test.row_n[r];
    uint32_t bits = 0;
    for (size_t j = 0; j < kPanelQueries; ++j) {
      const double product = p[j];
      const double low = test.scaled ? -((product * test.lane_a[j]) * n)
                                     : (c - test.lane_a[j] * n) - test.scale * product;
      bits |= static_cast<uint32_t>(low <= test.lane_cut[j]) << j;
    }
    kept[r] = static_cast<uint16_t>(bits);
  }
}

SquaresAndRange portable_squares(const float* v, size_t n, float limit) {
  // Four partial sums, so the additions overlap.
  double partial[4] = {};
  bool within = true;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (size_t l = 0; l < 4; ++l) {
      const double x = v[i + l];
      partial[l] += x * x;
    }
  }
  for (; i < n; ++i) partial[i % 4] += static_cast<double>(v[i]) * v[i];
  for (size_t j = 0; j < n; ++j) within &= std::fabs(v[j]) <= limit;
  return {(partial[0] + partial[1]) + (partial[2] + partial[3]), within};
}

FirstPassKernels first_pass_kernels() {
  if (vectorised_kernels_available()) return {avx2_inner_products, avx2_pre_test, avx2_squares};
  return {portable_inner_products, portable_pre_test, portable_squares};
}

}  // namespace lumora
