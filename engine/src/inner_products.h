// The kernels of the batch scans' first pass (product_screen): inner
// products of a block of queries with many rows (the matrix product), the
// pre-test over them, and the squared norms the bounds start from. They
// only have to be fast and within the errors product_screen.cpp allows, not
// bit-identical to the distance kernels.
//
// Each product is one chain over the values in index order: acc = 0, then
// acc = q[i] * x[i] + acc for i = 0 .. n - 1, one fused multiply-add per
// step (AVX2 form) or a rounded product and a rounded sum (portable form).
// So a product never depends on which rows or queries share its call, and
// its error is at most gamma(n) * sum |q[i] x[i]| plus underflow.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumora {

// Queries per block: a block is stored as a panel, value i of query j at
// panel[i * kPanelQueries + j], so one load reads value i of every query.
inline constexpr size_t kPanelQueries = 16;

// out[r * kPanelQueries + j] = query j . rows[r], for r < count, every row
// holding n values.
using InnerProductsFn = void (*)(const float* panel, const float* const* rows, size_t count,
                                 size_t n, float* out);

// The pre-test over the products of `count` rows and a panel: bit j of
// kept[r] is set when the lower bound of row r and lane j does not exceed
// lane_cut[j], the lower bound being, with p = products[r * kPanelQueries +
// j] in double,
//   affine: (row_c[r] - lane_a[j] * row_n[r]) - scale * p   (scale 1 or 2)
//   scaled: -((p * lane_a[j]) * row_n[r])
// each operation rounded in double, except that a form may fuse the first
// product and difference into one rounding. A NaN bound keeps nothing.
struct PreTest {
  const double* row_c;
  const double* row_n;
  const double* lane_a;
  const double* lane_cut;
  double scale;
  bool scaled;
};
using PreTestFn = void (*)(const float* products, size_t count, const PreTest& test,
                           uint16_t* kept);

// The squared norm of n values summed in double (every product exact, the
// order of the sums unspecified), and whether every |v[i]| <= limit (false
// for a NaN).
struct SquaresAndRange {
  double squared;
  bool within;
};
using SquaresFn = SquaresAndRange (*)(const float* v, size_t n, float limit);

struct FirstPassKernels {
  InnerProductsFn products;
  PreTestFn pre_test;
  SquaresFn squares;
};

// The forms for this processor: AVX2 + FMA when present, else portable.
FirstPassKernels first_pass_kernels();

// Each form, for tests; the avx2 ones only where vectorised_kernels_available().
void portable_inner_products(const float* panel, const float* const* rows, size_t count, size_t n,
                             float* out);
void avx2_inner_products(const float* panel, const float* const* rows, size_t count, size_t n,
                         float* out);
void portable_pre_test(const float* products, size_t count, const PreTest& test, uint16_t* kept);
void avx2_pre_test(const float* products, size_t count, const PreTest& test, uint16_t* kept);
SquaresAndRange portable_squares(const float* v, size_t n, float limit);
SquaresAndRange avx2_squares(const float* v, size_t n, float limit);

}  // namespace lumora
