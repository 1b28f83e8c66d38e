// The AVX-512 form of the integer products of inner_products.h, compiled
// alone with the AVX-512 flags (see metric_avx512.cpp) and entered only
// where the run-time check has found them. One 32-value register holds a
// value pair of all 16 queries of a panel, which the AVX2 form reads in two
// halves, so every multiply-add-pairs serves the whole panel.
#include <immintrin.h>

#include <cstring>

#include "inner_products.h"
#include "integer_passes.h"

namespace lumora {

namespace {

constexpr size_t kRows = 12;
// Value pairs per pass over a panel (integer_passes.h).
constexpr size_t kPassPairs = 256;

inline __m512i pair_of(const int16_t* row, size_t p) {
  int32_t pair;
  std::memcpy(&pair, row + 2 * p, sizeof(pair));
  return _mm512_set1_epi32(pair);
}

// Twelve rows against the 16 queries of a panel, pairs [begin, end): one
// accumulator of 16 queries a row, starting from zero or from `out`. Per
// pair: one load of the panel, then a broadcast and a multiply-add-pairs
// with its sum per row. The accumulators are named one by one for the
// reason the AVX2 form gives (in an array they went through memory).
void twelve_rows_against_panel(const int16_t* panel, const int16_t* const* rows, size_t begin,
                               size_t end, int32_t* out) {
  const int16_t *x0 = rows[0], *x1 = rows[1], *x2 = rows[2], *x3 = rows[3], *x4 = rows[4],
                *x5 = rows[5], *x6 = rows[6], *x7 = rows[7], *x8 = rows[8], *x9 = rows[9],
                *x10 = rows[10], *x11 = rows[11];
  __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0,
          a7 = a0, a8 = a0, a9 = a0, a10 = a0, a11 = a0;
  const auto load = [out](size_t r) { return _mm512_loadu_si512(out + kPanelQueries * r); };
  if (begin > 0) {
    a0 = load(0), a1 = load(1), a2 = load(2), a3 = load(3), a4 = load(4), a5 = load(5),
    a6 = load(6), a7 = load(7), a8 = load(8), a9 = load(9), a10 = load(10), a11 = load(11);
  }
  const auto step = [](__m512i acc, __m512i q, const int16_t* row, size_t p) {
    return _mm512_add_epi32(acc, _mm512_madd_epi16(q, pair_of(row, p)));
  };
  for (size_t p = begin; p < end; ++p) {
    const __m512i q = _mm512_loadu_si512(panel + p * 2 * kPanelQueries);
    a0 = step(a0, q, x0, p);
    a1 = step(a1, q, x1, p);
    a2 = step(a2, q, x2, p);
    a3 = step(a3, q, x3, p);
    a4 = step(a4, q, x4, p);
    a5 = step(a5, q, x5, p);
    a6 = step(a6, q, x6, p);
    a7 = step(a7, q, x7, p);
    a8 = step(a8, q, x8, p);
    a9 = step(a9, q, x9, p);
    a10 = step(a10, q, x10, p);
    a11 = step(a11, q, x11, p);
  }
  const __m512i results[kRows] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11};
  for (size_t r = 0; r < kRows; ++r) _mm512_storeu_si512(out + kPanelQueries * r, results[r]);
}

}  // namespace

void avx512_integer_products(const int16_t* panel, const int16_t* const* rows, size_t count,
                             size_t pairs, int32_t* out) {
  products_in_passes<kRows, kPassPairs>(panel, rows, count, pairs, out,
                                        twelve_rows_against_panel);
}

}  // namespace lumora
