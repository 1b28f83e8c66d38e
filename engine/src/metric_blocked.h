// The summation orders of the vectorised kernels, written once for every
// wide instruction set. Included only by the wide units (metric_avx2.cpp,
// metric_avx512.cpp), each compiled for its own instruction set.
//
// An accumulator has 8 float lanes. The main loops work on a "wide" value of
// 16 lanes: the first eight are one accumulator and the last eight the next
// one (AVX2 holds them in two registers, AVX-512 in one). A wide type W
// supplies
//   W::Value            the 16 lanes
//   W::zero()           all lanes +0.0
//   W::load(p)          p[0 .. 15]
//   W::sub(x, y)        x - y lane by lane, rounded
//   W::fmadd(x, y, acc) x * y + acc lane by lane, rounded once
//   W::halves_sum(w)    first accumulator + second accumulator, lane by lane
// Each lane then sees exactly the operations of one 8-lane accumulator, so
// every wide type gives the same bits.
//
// The block widths, accumulator counts, pairing and reduction order below
// decide the rounding of the result and must not be rearranged.
//
// Everything here sits in an unnamed namespace: each wide unit gets its own
// copy built for its own instruction set, and the linker can never hand one
// unit's copy to the other.
#pragma once

#include <immintrin.h>

#include <cstddef>

#include "metric.h"

namespace lumora::blocked {
namespace {

// ((s0 + s4) + (s1 + s5)) + ((s2 + s6) + (s3 + s7))
inline float reduce(__m256 s) {
  const __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  // h = [s0+s4, s1+s5, s2+s6, s3+s7]; pair neighbours, then the two pairs.
  const __m128 sums = _mm_add_ps(h, _mm_shuffle_ps(h, h, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtss_f32(_mm_add_ss(sums, _mm_movehl_ps(sums, sums)));
}

// The per-element terms: a lane-wise step for any register width and the
// scalar tail step, each product and difference rounded on its own.
struct SquaredDifference {
  template <typename W, typename V>
  static V step(V acc, V x, V y) {
    const V d = W::sub(x, y);
    return W::fmadd(d, d, acc);
  }
  static float tail(float x, float y) {
    const float d = x - y;
    return d * d;
  }
};

struct Product {
  template <typename W, typename V>
  static V step(V acc, V x, V y) {
    return W::fmadd(x, y, acc);
  }
  static float tail(float x, float y) { return x * y; }
};

// 8-lane operations, shared by every wide type.
struct Narrow {
  static __m256 sub(__m256 x, __m256 y) { return _mm256_sub_ps(x, y); }
  static __m256 fmadd(__m256 x, __m256 y, __m256 acc) { return _mm256_fmadd_ps(x, y, acc); }
};

// From position i: blocks of 8 into S, the horizontal reduction, then the
// remaining indices one by one with separate rounding.
template <typename Term>
inline float finish_sum(const float* a, const float* b, size_t n, size_t i, __m256 s) {
  for (; i + 8 <= n; i += 8) {
    s = Term::template step<Narrow>(s, _mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
  }
  float t = reduce(s);
  for (; i < n; ++i) t = t + Term::tail(a[i], b[i]);
  return t;
}

// L2 and DOT: blocks of 32 into four accumulators A0 .. A3 (two wide values),
// S = (A0 + A1) + (A2 + A3), then finish_sum.
template <typename W, typename Term>
inline float sum_in_blocks_of_32(const float* a, const float* b, size_t n) {
  size_t i = 0;
  __m256 s = _mm256_setzero_ps();
  if (n >= 32) {
    typename W::Value acc01 = W::zero(), acc23 = W::zero();
    for (; i + 32 <= n; i += 32) {
      acc01 = Term::template step<W>(acc01, W::load(a + i), W::load(b + i));
      acc23 = Term::template step<W>(acc23, W::load(a + i + 16), W::load(b + i + 16));
    }
    s = _mm256_add_ps(W::halves_sum(acc01), W::halves_sum(acc23));
  }
  return finish_sum<Term>(a, b, n, i, s);
}

// One COSINE sum: blocks of 16 into two accumulators (one wide value), their
// sum, then finish_sum. The inner product uses (a, b); a squared norm (v, v).
template <typename W>
inline float sum_in_blocks_of_16(const float* a, const float* b, size_t n) {
  size_t i = 0;
  __m256 s = _mm256_setzero_ps();
  if (n >= 16) {
    typename W::Value acc = W::zero();
    for (; i + 16 <= n; i += 16) acc = W::fmadd(W::load(a + i), W::load(b + i), acc);
    s = W::halves_sum(acc);
  }
  return finish_sum<Product>(a, b, n, i, s);
}

template <typename W>
inline float l2_distance(const float* a, const float* b, size_t n) {
  return sum_in_blocks_of_32<W, SquaredDifference>(a, b, n);
}

template <typename W>
inline float dot_distance(const float* a, const float* b, size_t n) {
  return -sum_in_blocks_of_32<W, Product>(a, b, n);
}

// COSINE's three sums, D = sum a*b, P = sum a*a, Q = sum b*b, in one pass
// over the blocks of 16; each lane of each sum sees exactly the operations
// of sum_in_blocks_of_16. The blocks of 8 and the tails of the three sums
// are independent of each other, so each is finished on its own.
template <typename W>
inline float cosine_distance(const float* a, const float* b, size_t n) {
  size_t i = 0;
  __m256 d = _mm256_setzero_ps(), p = d, q = d;
  if (n >= 16) {
    typename W::Value dw = W::zero(), pw = W::zero(), qw = W::zero();
    for (; i + 16 <= n; i += 16) {
      const typename W::Value x = W::load(a + i), y = W::load(b + i);
      dw = W::fmadd(x, y, dw);
      pw = W::fmadd(x, x, pw);
      qw = W::fmadd(y, y, qw);
    }
    d = W::halves_sum(dw);
    p = W::halves_sum(pw);
    q = W::halves_sum(qw);
  }
  return cosine_finish(finish_sum<Product>(a, b, n, i, d), finish_sum<Product>(a, a, n, i, p),
                       finish_sum<Product>(b, b, n, i, q));
}

template <typename W>
inline float cosine_norm(const float* v, size_t n) {
  return __builtin_sqrtf(sum_in_blocks_of_16<W>(v, v, n));
}

template <typename W>
inline float cosine_distance_with_norms(const float* a, const float* b, size_t n, float norm_a,
                                        float norm_b) {
  return cosine_finish_with_norms(sum_in_blocks_of_16<W>(a, b, n), norm_a, norm_b);
}

}  // namespace
}  // namespace lumora::blocked
