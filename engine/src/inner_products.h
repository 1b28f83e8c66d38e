// Inner products of a block of queries with many rows: the matrix product
// behind the batch scans' first pass (product_screen), which only has to be
// fast and within a known error of the exact products, not bit-identical to
// the distance kernels.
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

// The form for this processor: AVX2 + FMA when present, else portable.
InnerProductsFn inner_products_kernel();

// Each form, for tests; the avx2 one only where vectorised_kernels_available().
void portable_inner_products(const float* panel, const float* const* rows, size_t count, size_t n,
                             float* out);
void avx2_inner_products(const float* panel, const float* const* rows, size_t count, size_t n,
                         float* out);

}  // namespace lumora
