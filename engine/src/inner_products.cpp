#include "inner_products.h"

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

InnerProductsFn inner_products_kernel() {
  return vectorised_kernels_available() ? avx2_inner_products : portable_inner_products;
}

}  // namespace lumora
