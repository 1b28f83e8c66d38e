/*
 * Turns float vectors into small integers, multiplies rows with a panel of queries exactly in
 * int32, and reduces each row's products to a 16-bit mask of queries still in play. The steps
 * depend on one bit budget: rounded_bits picks it from the vector length, rounding_scale turns it
 * into a power-of-two scale, and the rounding keeps values inside it so the sums cannot overflow.
 * The portable forms are plain loops, and the selector at the end picks one form of each step for
 * the processor.
 */
#include "inner_products.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>

#include "metric.h"

namespace lumora {

namespace {

// Up to kRows rows against the 16 queries of a panel, every sum exact in
// int32 (rounded_bits keeps it in range).
template <size_t kRows>
void rows_against_panel(const int16_t* panel, const int16_t* const* rows, size_t pairs,
                        int32_t* out) {
  int32_t acc[kRows][kPanelQueries] = {};
  for (size_t p = 0; p < pairs; ++p) {
    const int16_t* q = panel + p * 2 * kPanelQueries;
    for (size_t r = 0; r < kRows; ++r) {
      const int32_t x0 = rows[r][2 * p], x1 = rows[r][2 * p + 1];
      for (size_t j = 0; j < kPanelQueries; ++j) acc[r][j] += q[2 * j] * x0 + q[2 * j + 1] * x1;
    }
  }
  // acc is laid out row by row, so query j of row r lands at out[r * kPanelQueries + j].
  std::memcpy(out, acc, sizeof(acc));
}

}  // namespace

RoundingScale rounding_scale(float largest, int bits) {
  int exponent = 0;  // largest < 2^exponent
  // frexp leaves a fraction in [0.5, 1), hence the strict bound. With largest = 3 and bits = 14
  // the exponent is 2, up is 4096, and 3 becomes 12288, below 16384.
  if (largest > 0.0f) std::frexp(largest, &exponent);
  return {std::ldexp(1.0f, bits - exponent), std::ldexp(1.0f, exponent - bits)};
}

int rounded_bits(size_t n) {
  const int floor_log2 = std::bit_width(std::max<size_t>(n, 1)) - 1;
  // For n = 1000 the log is 9 and the result 10: 1000 * 4^10 is about 1.05e9, below 2^31. The cap
  // matters for n = 1, where 15 bits would allow 32768, one more than an int16 holds.
  return std::min(14, (30 - floor_log2) / 2);
}

void portable_integer_products(const int16_t* panel, const int16_t* const* rows, size_t count,
                               size_t pairs, int32_t* out) {
  size_t r = 0;
  for (; r + 2 <= count; r += 2) {
    rows_against_panel<2>(panel, rows + r, pairs, out + r * kPanelQueries);
  }
  // An odd count leaves one row: with 5 rows, the pairs fill out from 0 and 32 and the last row
  // from 64.
  if (r < count) rows_against_panel<1>(panel, rows + r, pairs, out + r * kPanelQueries);
}

void portable_pre_test(const int32_t* products, size_t count, const PreTest& test,
                       uint16_t* kept) {
  for (size_t r = 0; r < count; ++r) {
    const int32_t* p = products + r * kPanelQueries;
    uint32_t bits = 0;
    for (size_t j = 0; j < kPanelQueries; ++j) {
      const double low = ((test.row_c[r] - test.lane_a[j] * test.row_n[r]) -
                          test.lane_b[j] * test.row_m[r]) -
                         (p[j] * test.lane_scale[j]) * test.row_scale[r];
      // The comparison is false for a NaN bound, so its bit stays clear.
      bits |= static_cast<uint32_t>(low <= test.lane_cut[j]) << j;
    }
    kept[r] = static_cast<uint16_t>(bits);
  }
}

RoundedVector portable_round(const float* v, const float* center, size_t n, float limit, int bits,
                             int16_t* rounded) {
  // Four partial sums, so the additions overlap.
  double partial[4] = {};
  bool within = true;
  float largest = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const double y = moved_value(v, center, i);
    partial[i % 4] += y * y;
    // Tests the value before centring; a NaN fails the comparison and so clears `within`.
    within &= std::fabs(v[i]) <= limit;
    largest = std::max(largest, static_cast<float>(std::fabs(y)));
  }
  const double squared = (partial[0] + partial[1]) + (partial[2] + partial[3]);
  within &= largest == 0.0f || largest >= kSmallestRounded;
  // Filled before the early return, so a rejected vector leaves zeros, and an odd n gets its zero
  // padding.
  std::fill(rounded, rounded + rounded_length(n), int16_t{0});
  if (!within) return {squared, 0.0, 1.0, false};
  const RoundingScale scale = rounding_scale(largest, bits);
  double residual[4] = {};
  for (size_t i = 0; i < n; ++i) {
    const float y = moved_value(v, center, i);
    // Rounding can reach 2^bits itself: with bits = 7, 0.999 scales to 127.87 and becomes 128.
    const float whole = std::nearbyint(y * scale.up);
    rounded[i] = static_cast<int16_t>(whole);
    const double d = y - scale.down * whole;
    residual[i % 4] += d * d;
  }
  return {squared, (residual[0] + residual[1]) + (residual[2] + residual[3]), scale.down, true};
}

bool avx512_products_available() {
  // Relies on available_kernel_forms() listing the AVX-512 form last.
  return std::string_view(available_kernel_forms().back().name) == "avx512";
}

FirstPassKernels first_pass_kernels() {
  if (avx512_products_available()) return {avx512_integer_products, avx2_pre_test, avx2_round};
  if (vectorised_kernels_available()) return {avx2_integer_products, avx2_pre_test, avx2_round};
  return {portable_integer_products, portable_pre_test, portable_round};
}

}  // namespace lumora
