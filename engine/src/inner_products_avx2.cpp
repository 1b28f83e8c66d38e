// The AVX2 + FMA form of inner_products.h, compiled alone with -mavx2 -mfma.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "inner_products.h"
#include "integer_passes.h"

namespace lumora {

namespace {

// Multiplies rounded int16 rows by panels of 16 queries, turns the sums into one keep bit per row
// and query, and rounds float vectors to the int16 values. avx2_integer_products drives the
// six-row block below through products_in_passes, leaving 16 int32 sums per row, the layout
// avx2_pre_test reads. avx2_round works on one vector at a time and zero-pads odd lengths, because
// the products consume values in pairs.
constexpr size_t kRows = 6;
// Value pairs per pass over a panel (integer_passes.h).
constexpr size_t kPassPairs = 256;

// Values 2p and 2p+1 travel as one 32-bit unit repeated in all eight lanes, so each query's pair
// meets the same row pair. The memcpy avoids any alignment or aliasing demand on the row.
inline __m256i pair_of(const int16_t* row, size_t p) {
  int32_t pair;
  std::memcpy(&pair, row + 2 * p, sizeof(pair));
  return _mm256_set1_epi32(pair);
}

// Six rows against the 16 queries of a panel, pairs [begin, end): twelve
// accumulators of 8 queries each, starting from zero or from `out`. Per
// pair: two loads of the panel, one broadcast per row and twelve
// multiply-add-pairs with their sums; the accumulators, the two panel halves
// and one broadcast fill fifteen of the sixteen registers. They are named
// one by one: held in an array, they were stored back to memory on every
// step.
void six_rows_against_panel(const int16_t* panel, const int16_t* const* rows, size_t begin,
                            size_t end, int32_t* out) {
  const int16_t *x0 = rows[0], *x1 = rows[1], *x2 = rows[2], *x3 = rows[3], *x4 = rows[4],
                *x5 = rows[5];
  __m256i a0 = _mm256_setzero_si256(), b0 = a0, a1 = a0, b1 = a0, a2 = a0, b2 = a0, a3 = a0,
          b3 = a0, a4 = a0, b4 = a0, a5 = a0, b5 = a0;
  const auto load = [out](size_t h) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + 8 * h));
  };
  // The first pass never reads `out`, so it may arrive uninitialised, as the scratch block of
  // products_in_passes does.
  if (begin > 0) {
    a0 = load(0), b0 = load(1), a1 = load(2), b1 = load(3), a2 = load(4), b2 = load(5),
    a3 = load(6), b3 = load(7), a4 = load(8), b4 = load(9), a5 = load(10), b5 = load(11);
  }
  for (size_t p = begin; p < end; ++p) {
    // Each pair takes 32 values of the panel, two per query: pair 3 starts at value 96, with
    // queries 0-7 in q0 and 8-15 in q1.
    const int16_t* q = panel + p * 2 * kPanelQueries;
    const __m256i q0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i q1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + kPanelQueries));
    __m256i x = pair_of(x0, p);
    // A query pair (3, -2) against a row pair (10, 4) adds 30 - 8 = 22 to that query's lane. The
    // 32-bit addition wraps silently, so the inputs must be small enough for the full sum to fit.
    a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(q0, x));
    b0 = _mm256_add_epi32(b0, _mm256_madd_epi16(q1, x));
    x = pair_of(x1, p);
    a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(q0, x));
    b1 = _mm256_add_epi32(b1, _mm256_madd_epi16(q1, x));
    x = pair_of(x2, p);
    a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(q0, x));
    b2 = _mm256_add_epi32(b2, _mm256_madd_epi16(q1, x));
    x = pair_of(x3, p);
    a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(q0, x));
    b3 = _mm256_add_epi32(b3, _mm256_madd_epi16(q1, x));
    x = pair_of(x4, p);
    a4 = _mm256_add_epi32(a4, _mm256_madd_epi16(q0, x));
    b4 = _mm256_add_epi32(b4, _mm256_madd_epi16(q1, x));
    x = pair_of(x5, p);
    a5 = _mm256_add_epi32(a5, _mm256_madd_epi16(q0, x));
    b5 = _mm256_add_epi32(b5, _mm256_madd_epi16(q1, x));
  }
  // Row r fills halves 2r and 2r + 1, putting query j at out[16 * r + j]. The order must match the
  // loads above, or a later pass would resume the wrong sums.
  const __m256i results[2 * kRows] = {a0, b0, a1, b1, a2, b2, a3, b3, a4, b4, a5, b5};
  for (size_t h = 0; h < 2 * kRows; ++h) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * h), results[h]);
  }
}

}  // namespace

// `out` receives count * kPanelQueries sums. With 8 rows, six are written directly and the other
// two go through a padded block.
void avx2_integer_products(const int16_t* panel, const int16_t* const* rows, size_t count,
                           size_t pairs, int32_t* out) {
  products_in_passes<kRows, kPassPairs>(panel, rows, count, pairs, out, six_rows_against_panel);
}

// Bit j of kept[r] is set when row_c - lane_a * row_n - lane_b * row_m - product * lane_scale *
// row_scale is at most lane_cut, taking the lane values of query j.
void avx2_pre_test(const int32_t* products, size_t count, const PreTest& test, uint16_t* kept) {
  __m256d a[4], b[4], scale[4], cut[4];
  for (size_t h = 0; h < 4; ++h) {
    a[h] = _mm256_loadu_pd(test.lane_a + 4 * h);
    b[h] = _mm256_loadu_pd(test.lane_b + 4 * h);
    scale[h] = _mm256_loadu_pd(test.lane_scale + 4 * h);
    cut[h] = _mm256_loadu_pd(test.lane_cut + 4 * h);
  }
  for (size_t r = 0; r < count; ++r) {
    const int32_t* p = products + r * kPanelQueries;
    const __m256d c = _mm256_set1_pd(test.row_c[r]);
    const __m256d n = _mm256_set1_pd(test.row_n[r]);
    const __m256d m = _mm256_set1_pd(test.row_m[r]);
    const __m256d row_scale = _mm256_set1_pd(test.row_scale[r]);
    int bits = 0;
    for (size_t h = 0; h < 4; ++h) {
      // Doubles hold every int32 exactly, so the conversion loses nothing.
      const __m256d product = _mm256_cvtepi32_pd(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * h)));
      __m256d low = _mm256_fnmadd_pd(a[h], n, c);
      low = _mm256_fnmadd_pd(b[h], m, low);
      low = _mm256_fnmadd_pd(_mm256_mul_pd(product, scale[h]), row_scale, low);
      // The ordered comparison is false for NaN, which leaves the bit clear. Group h supplies bits
      // 4h to 4h + 3, so lane 1 of group 2 is query 9.
      bits |= _mm256_movemask_pd(_mm256_cmp_pd(low, cut[h], _CMP_LE_OQ)) << (4 * h);
    }
    kept[r] = static_cast<uint16_t>(bits);
  }
}

// Two passes are needed because the scale depends on the largest magnitude, known only after the
// whole vector is read. The first also sums the squares and checks the range; the second rounds
// and sums the squared errors.
RoundedVector avx2_round(const float* v, const float* center, size_t n, float limit, int bits,
                         int16_t* rounded) {
  const auto moved = [&](size_t i) {
    const __m256 x = _mm256_loadu_ps(v + i);
    return center != nullptr ? _mm256_sub_ps(x, _mm256_loadu_ps(center + i)) : x;
  };
  // The sum of the squares of y's eight values into two double sums.
  const auto add_squares = [](__m256 y, __m256d& s0, __m256d& s1) {
    // The square of a float is exact in double, so only the additions round.
    const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(y));
    const __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(y, 1));
    s0 = _mm256_fmadd_pd(lo, lo, s0);
    s1 = _mm256_fmadd_pd(hi, hi, s1);
  };
  const auto total = [](__m256d s0, __m256d s1) {
    double lanes[4];
    _mm256_storeu_pd(lanes, _mm256_add_pd(s0, s1));
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  };
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256 bound = _mm256_set1_ps(limit);
  __m256d s0 = _mm256_setzero_pd(), s1 = s0;
  __m256 outside = _mm256_setzero_ps(), largest8 = outside;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Not (|x| <= limit): true for NaN too.
    const __m256 x = _mm256_loadu_ps(v + i);
    // The limit applies to the raw value, before the center is subtracted.
    outside = _mm256_or_ps(outside, _mm256_cmp_ps(_mm256_and_ps(x, magnitude), bound, _CMP_NLE_UQ));
    const __m256 y = moved(i);
    // max_ps returns its second operand when either is NaN, so a NaN can vanish from here;
    // `outside` is what remembers one in v.
    largest8 = _mm256_max_ps(largest8, _mm256_and_ps(y, magnitude));
    add_squares(y, s0, s1);
  }
  double squared = total(s0, s1);
  bool within = _mm256_movemask_ps(outside) == 0;
  float sizes[8];
  _mm256_storeu_ps(sizes, largest8);
  float largest = *std::max_element(sizes, sizes + 8);
  for (size_t t = i; t < n; ++t) {
    const double y = moved_value(v, center, t);
    squared += y * y;
    within &= std::fabs(v[t]) <= limit;
    largest = std::max(largest, static_cast<float>(std::fabs(y)));
  }
  // An all-zero moved vector is accepted, but a nonzero one whose largest magnitude is below
  // kSmallestRounded is refused.
  within &= largest == 0.0f || largest >= kSmallestRounded;
  if (!within) {
    std::fill(rounded, rounded + rounded_length(n), int16_t{0});
    return {squared, 0.0, 1.0, false};
  }
  const RoundingScale scale = rounding_scale(largest, bits);
  const __m256 up = _mm256_set1_ps(scale.up), down = _mm256_set1_ps(scale.down);
  s0 = s1 = _mm256_setzero_pd();
  for (i = 0; i + 8 <= n; i += 8) {
    const __m256 y = moved(i);
    const __m256 whole =
        _mm256_round_ps(_mm256_mul_ps(y, up), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256i w = _mm256_cvtps_epi32(whole);
    // Packing the two 128-bit halves keeps the values in order; a 256-bit pack would interleave
    // them by lane.
    const __m128i packed =
        _mm_packs_epi32(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rounded + i), packed);
    // With up = 2 and down = 0.5, y = 1.3 becomes 3, and the error 1.3 - 1.5 = -0.2 adds 0.04 to
    // the residual.
    add_squares(_mm256_fnmadd_ps(whole, down, y), s0, s1);  // exact, as is whole * down
  }
  double residual = total(s0, s1);
  for (; i < n; ++i) {
    const float y = moved_value(v, center, i);
    const float whole = std::nearbyint(y * scale.up);
    rounded[i] = static_cast<int16_t>(whole);
    const double d = y - scale.down * whole;
    residual += d * d;
  }
  // For n = 5 this clears rounded[5], so the last pair multiplies to value 4 alone; the buffer
  // needs room for that extra element.
  if (n % 2) rounded[n] = 0;
  return {squared, residual, scale.down, true};
}

}  // namespace lumora
