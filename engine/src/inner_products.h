// The kernels of the batch scans' first pass (product_screen): every vector
// rounded to small integers at a power-of-two scale, the exact inner
// products of a block of such queries with many such rows (the matrix
// product), and the pre-test over them. They only have to be fast and
// within what product_screen.cpp allows, not bit-identical to the distance
// kernels.
//
// A product of rounded vectors is an exact integer sum: no rounding enters
// it, so it is the same whatever the order of its terms, the form that
// computed it or the rows and queries that shared its call. Its distance
// from the real inner product comes from the rounding of the vectors alone,
// which round_vector measures for each of them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumora {

// Queries per block: a block is stored as a panel of value pairs, values 2p
// and 2p + 1 of query j at panel[(p * kPanelQueries + j) * 2 + 0 and 1], so
// one load reads a pair of every query of half the panel.
inline constexpr size_t kPanelQueries = 16;

// The integer bits a rounded value of an n-value vector may use: every
// rounded value has |v| <= 2^rounded_bits(n), so a sum of n products of two
// of them stays below 2^31 (n * 4^bits < 2^31), and every value fits an
// int16. For 1 <= n <= 2^16 it is between 7 and 14.
int rounded_bits(size_t n);

// The powers of two a vector whose largest |value| is `largest` (0, or
// between 2^-100 and 2^52) is rounded at: value * up < 2^bits in size, and
// down = 1 / up; both are floats.
struct RoundingScale {
  float up, down;
};
RoundingScale rounding_scale(float largest, int bits);

// The smallest largest |value| a rounded vector may have, unless it is 0.
inline constexpr float kSmallestRounded = 0x1p-100f;

// y[i] of round_vector below.
inline float moved_value(const float* v, const float* center, size_t i) {
  return center != nullptr ? v[i] - center[i] : v[i];
}

// Values of an n-value vector as a rounded row or panel lane holds them: n
// rounded up to even, the last one zero when n is odd.
inline size_t rounded_length(size_t n) { return n + n % 2; }

// out[r * kPanelQueries + j] = the exact sum over i of query j's value i
// times rows[r][i], for r < count; every row holds 2 * pairs rounded values
// and every sum stays within int32 (rounded_bits).
using IntegerProductsFn = void (*)(const int16_t* panel, const int16_t* const* rows, size_t count,
                                   size_t pairs, int32_t* out);

// The pre-test over the products of `count` rows and a panel: bit j of
// kept[r] is set when the lower bound of row r and lane j does not exceed
// lane_cut[j], the lower bound being, with p = products[r * kPanelQueries +
// j] in double,
//   ((row_c[r] - lane_a[j] * row_n[r]) - lane_b[j] * row_m[r])
//       - (p * lane_scale[j]) * row_scale[r]
// each operation rounded in double, except that a form may fuse each product
// with the difference after it into one rounding. A NaN bound keeps nothing.
struct PreTest {
  const double* row_c;
  const double* row_n;
  const double* row_m;
  const double* row_scale;
  const double* lane_a;
  const double* lane_b;
  const double* lane_scale;
  const double* lane_cut;
};
using PreTestFn = void (*)(const int32_t* products, size_t count, const PreTest& test,
                           uint16_t* kept);

// One vector v of n values, moved by `center` when one is given (y = v -
// center, each difference rounded to float; y = v otherwise), rounded to
// integers: rounded[i] = y[i] / scale rounded to nearest (ties to even),
// scale a power of two chosen from the largest |y[i]| so that |rounded[i]|
// <= 2^bits. Written to rounded[0 .. rounded_length(n)), the padding zero;
// all zeros when `within` is false.
struct RoundedVector {
  double squared;   // sum of y[i]^2, summed in double (products exact)
  double residual;  // sum of (y[i] - scale * rounded[i])^2 likewise (each
                    // difference exact in float)
  double scale;
  bool within;      // every |v[i]| <= limit, and the largest |y[i]| is 0 or
                    // at least kSmallestRounded
};
using RoundFn = RoundedVector (*)(const float* v, const float* center, size_t n, float limit,
                                  int bits, int16_t* rounded);

struct FirstPassKernels {
  IntegerProductsFn products;
  PreTestFn pre_test;
  RoundFn round;
};

// The forms for this processor: AVX2 + FMA when present, else portable;
// the products on AVX-512 registers where the AVX-512 kernel form runs.
FirstPassKernels first_pass_kernels();

// Whether the AVX-512 kernel form runs here (available_kernel_forms()).
bool avx512_products_available();

// Each form, for tests; the avx2 ones only where vectorised_kernels_available(),
// the avx512 one only where avx512_products_available().
void portable_integer_products(const int16_t* panel, const int16_t* const* rows, size_t count,
                               size_t pairs, int32_t* out);
void avx2_integer_products(const int16_t* panel, const int16_t* const* rows, size_t count,
                           size_t pairs, int32_t* out);
void avx512_integer_products(const int16_t* panel, const int16_t* const* rows, size_t count,
                             size_t pairs, int32_t* out);
void portable_pre_test(const int32_t* products, size_t count, const PreTest& test,
                       uint16_t* kept);
void avx2_pre_test(const int32_t* products, size_t count, const PreTest& test, uint16_t* kept);
RoundedVector portable_round(const float* v, const float* center, size_t n, float limit, int bits,
                             int16_t* rounded);
RoundedVector avx2_round(const float* v, const float* center, size_t n, float limit, int bits,
                         int16_t* rounded);

}  // namespace lumora
