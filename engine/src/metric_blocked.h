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
// Every sum is written for P pairs at once: P vectors `many[p]` each against
// one vector `one`, every pair with its own accumulators and exactly the
// operations a single pair gets. P = 1 is the ordinary kernel; larger P
// interleaves independent chains, which hides the latency of the dependent
// fused multiply-adds and reads `one` once for all of them (the block
// kernels). Every term is symmetric in its two arguments (x - y and y - x
// square to the same bits; products commute), so which side is `one` does
// not change the result.
//
// Everything here sits in an unnamed namespace: each wide unit gets its own
// copy built for its own instruction set, and the linker can never hand one
// unit's copy to the other.
#pragma once

#include <immintrin.h>

#include <algorithm>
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

// reduce() of `count` <= 4 accumulators s[0 .. count - 1] in the lanes of
// one register (0 in the others): the same additions in the same pairs, with
// the horizontal steps shared. _mm_hadd_ps(x, y) is [x0 + x1, x2 + x3,
// y0 + y1, y2 + y3], so two rounds of it over the halves' sums h give
// (h0 + h1) + (h2 + h3) for four accumulators at once.
inline __m128 reduce_four(const __m256* s, size_t count) {
  const auto halves = [](__m256 v) {
    return _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  };
  __m128 h[4];
  for (size_t g = 0; g < 4; ++g) h[g] = g < count ? halves(s[g]) : _mm_setzero_ps();
  return _mm_hadd_ps(_mm_hadd_ps(h[0], h[1]), _mm_hadd_ps(h[2], h[3]));
}

// The first `count` <= 4 lanes of v into out.
inline void store_lanes(__m128 v, size_t count, float* out) {
  if (count == 4) return _mm_storeu_ps(out, v);
  float lanes[4];
  _mm_storeu_ps(lanes, v);
  for (size_t g = 0; g < count; ++g) out[g] = lanes[g];
}

// reduce() of each of P accumulators, four at a time.
template <size_t P>
inline void reduce_each(const __m256 (&s)[P], float (&t)[P]) {
  for (size_t p = 0; p < P; p += 4) {
    const size_t count = std::min<size_t>(4, P - p);
    store_lanes(reduce_four(s + p, count), count, t + p);
  }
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

// From position i, for each pair: blocks of 8 into s[p]. Returns the first
// index left over, for the tails.
template <typename Term, size_t P>
inline size_t add_blocks_of_8(const float* one, const float* const* many, size_t n, size_t i,
                              __m256 (&s)[P]) {
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(one + i);
    for (size_t p = 0; p < P; ++p) {
      s[p] = Term::template step<Narrow>(s[p], _mm256_loadu_ps(many[p] + i), x);
    }
  }
  return i;
}

// From position i, for each pair: blocks of 8 into s[p], the horizontal
// reduction, then the remaining indices one by one with separate rounding.
template <typename Term, size_t P>
inline void finish_sums(const float* one, const float* const* many, size_t n, size_t i,
                        __m256 (&s)[P], float (&out)[P]) {
  i = add_blocks_of_8<Term>(one, many, n, i, s);
  reduce_each(s, out);
  if (i == n) return;
  for (size_t p = 0; p < P; ++p) {
    for (size_t r = i; r < n; ++r) out[p] = out[p] + Term::tail(many[p][r], one[r]);
  }
}

// Lets every sum of blocks of 32 run to its end.
struct RunToEnd {
  template <typename Value>
  bool operator()(size_t, const Value&, const Value&) const {
    return false;
  }
};

// L2 and DOT: blocks of 32 into four accumulators A0 .. A3 (two wide values),
// S = (A0 + A1) + (A2 + A3), then finish_sums. After each block of 32 the
// sums so far are shown to `stop` (with the count of terms in them), which
// ends them early by returning true (then `out` is not written and the
// result is false).
template <typename W, typename Term, size_t P, typename Stop = RunToEnd>
inline bool sums_in_blocks_of_32(const float* one, const float* const* many, size_t n,
                                 float (&out)[P], Stop&& stop = {}) {
  size_t i = 0;
  __m256 s[P];
  for (size_t p = 0; p < P; ++p) s[p] = _mm256_setzero_ps();
  if (n >= 32) {
    typename W::Value acc01[P], acc23[P];
    for (size_t p = 0; p < P; ++p) acc01[p] = acc23[p] = W::zero();
    // Each block is read as two halves, the first half of every vector before
    // any second half: the order the loads are issued decides how fast rows
    // stream in from memory. With two rows a call, 100,000 x 768 from memory,
    // AVX-512, this order read 17.0 GB/s against 14.8 GB/s when each row's
    // whole block was read before the next row's (which cannot change any
    // sum: every accumulator still sees its own terms in the same order).
    for (; i + 32 <= n; i += 32) {
      const typename W::Value x01 = W::load(one + i);
      for (size_t p = 0; p < P; ++p) {
        acc01[p] = Term::template step<W>(acc01[p], W::load(many[p] + i), x01);
      }
      const typename W::Value x23 = W::load(one + i + 16);
      for (size_t p = 0; p < P; ++p) {
        acc23[p] = Term::template step<W>(acc23[p], W::load(many[p] + i + 16), x23);
      }
      if (stop(i + 32, acc01, acc23)) return false;
    }
    for (size_t p = 0; p < P; ++p) {
      s[p] = _mm256_add_ps(W::halves_sum(acc01[p]), W::halves_sum(acc23[p]));
    }
  }
  finish_sums<Term>(one, many, n, i, s, out);
  return true;
}

// One COSINE sum: blocks of 16 into two accumulators (one wide value), their
// sum, then finish_sums. The inner product uses (a, b); a squared norm (v, v).
// blocks_of_16_into leaves the sums of the blocks of 16 in s and returns the
// first index after them.
template <typename W, size_t P>
inline size_t blocks_of_16_into(const float* one, const float* const* many, size_t n,
                                __m256 (&s)[P]) {
  size_t i = 0;
  for (size_t p = 0; p < P; ++p) s[p] = _mm256_setzero_ps();
  if (n >= 16) {
    typename W::Value acc[P];
    for (size_t p = 0; p < P; ++p) acc[p] = W::zero();
    for (; i + 16 <= n; i += 16) {
      const typename W::Value x = W::load(one + i);
      for (size_t p = 0; p < P; ++p) acc[p] = W::fmadd(W::load(many[p] + i), x, acc[p]);
    }
    for (size_t p = 0; p < P; ++p) s[p] = W::halves_sum(acc[p]);
  }
  return i;
}

template <typename W, size_t P>
inline void sums_in_blocks_of_16(const float* one, const float* const* many, size_t n,
                                 float (&out)[P]) {
  __m256 s[P];
  const size_t i = blocks_of_16_into<W>(one, many, n, s);
  finish_sums<Product>(one, many, n, i, s, out);
}

// The same sums, one vector of `many` to its last block before the next
// begins: each pair has only its own four (L2, DOT) or two (COSINE)
// accumulators live, so P can exceed what fits in the registers block by
// block, and a single query streaming rows keeps more rows in flight.
template <typename W, typename Term>
inline __m256 blocks_of_32(const float* one, const float* v, size_t blocked) {
  typename W::Value acc01 = W::zero(), acc23 = W::zero();
  for (size_t i = 0; i < blocked; i += 32) {
    acc01 = Term::template step<W>(acc01, W::load(v + i), W::load(one + i));
    acc23 = Term::template step<W>(acc23, W::load(v + i + 16), W::load(one + i + 16));
  }
  return _mm256_add_ps(W::halves_sum(acc01), W::halves_sum(acc23));
}

template <typename W, typename Term, size_t P>
inline void sums_in_blocks_of_32_one_by_one(const float* one, const float* const* many, size_t n,
                                            float (&out)[P]) {
  const size_t blocked = n - n % 32;
  __m256 s[P];
  for (size_t p = 0; p < P; ++p) {
    s[p] = blocked == 0 ? _mm256_setzero_ps() : blocks_of_32<W, Term>(one, many[p], blocked);
  }
  finish_sums<Term>(one, many, n, blocked, s, out);
}

template <typename W>
inline __m256 blocks_of_16(const float* one, const float* v, size_t blocked) {
  typename W::Value acc = W::zero();
  for (size_t i = 0; i < blocked; i += 16) acc = W::fmadd(W::load(v + i), W::load(one + i), acc);
  return W::halves_sum(acc);
}

template <typename W, size_t P>
inline size_t blocks_of_16_one_by_one_into(const float* one, const float* const* many, size_t n,
                                           __m256 (&s)[P]) {
  const size_t blocked = n - n % 16;
  for (size_t p = 0; p < P; ++p) {
    s[p] = blocked == 0 ? _mm256_setzero_ps() : blocks_of_16<W>(one, many[p], blocked);
  }
  return blocked;
}

// ---- The kernels of one pair ------------------------------------------------

template <typename W, typename Term>
inline float sum_in_blocks_of_32(const float* a, const float* b, size_t n) {
  float out[1];
  sums_in_blocks_of_32<W, Term>(a, &b, n, out);
  return out[0];
}

template <typename W>
inline float sum_in_blocks_of_16(const float* a, const float* b, size_t n) {
  float out[1];
  sums_in_blocks_of_16<W>(a, &b, n, out);
  return out[0];
}

template <typename W>
inline float l2_distance(const float* a, const float* b, size_t n) {
  return sum_in_blocks_of_32<W, SquaredDifference>(a, b, n);
}

// l2_distance, stopped at the first partial sum (at the term counts first,
// first + every, ... below n) that exceeds the threshold. A partial sum adds
// up the four accumulators as the full sum of the first m terms would, so
// it is l2_distance of the first m values.
template <typename W>
struct StopAboveThreshold {
  double threshold;
  size_t next, every, n;
  size_t stopped_after = 0;

  template <typename Value>
  bool operator()(size_t summed, const Value (&acc01)[1], const Value (&acc23)[1]) {
    if (summed != next || next >= n) return false;
    next += every;
    const float partial = reduce(_mm256_add_ps(W::halves_sum(acc01[0]), W::halves_sum(acc23[0])));
    if (!partial_exceeds(partial, threshold)) return false;
    stopped_after = summed;
    return true;
  }
};

template <typename W>
inline BoundedL2 l2_with_bound(const float* a, const float* b, size_t n, double threshold,
                               size_t first, size_t every) {
  StopAboveThreshold<W> stop{threshold, first, every, n};
  float out[1];
  if (!sums_in_blocks_of_32<W, SquaredDifference>(a, &b, n, out, stop)) {
    return {0.0f, stop.stopped_after};
  }
  return {out[0], 0};
}

template <typename W>
inline float dot_distance(const float* a, const float* b, size_t n) {
  return -sum_in_blocks_of_32<W, Product>(a, b, n);
}

// COSINE's three sums, D = sum a*b, P = sum a*a, Q = sum b*b, in one pass
// over the blocks of 16; each lane of each sum sees exactly the operations
// of sums_in_blocks_of_16. The blocks of 8 and the tails of the three sums
// are independent of each other, so each is finished on its own.
template <typename W>
inline float cosine_distance(const float* a, const float* b, size_t n) {
  size_t i = 0;
  __m256 d[1] = {_mm256_setzero_ps()}, p[1] = {d[0]}, q[1] = {d[0]};
  if (n >= 16) {
    typename W::Value dw = W::zero(), pw = W::zero(), qw = W::zero();
    for (; i + 16 <= n; i += 16) {
      const typename W::Value x = W::load(a + i), y = W::load(b + i);
      dw = W::fmadd(x, y, dw);
      pw = W::fmadd(x, x, pw);
      qw = W::fmadd(y, y, qw);
    }
    d[0] = W::halves_sum(dw);
    p[0] = W::halves_sum(pw);
    q[0] = W::halves_sum(qw);
  }
  float dot[1], norm_a_sq[1], norm_b_sq[1];
  finish_sums<Product>(a, &b, n, i, d, dot);
  finish_sums<Product>(a, &a, n, i, p, norm_a_sq);
  finish_sums<Product>(b, &b, n, i, q, norm_b_sq);
  return cosine_finish(dot[0], norm_a_sq[0], norm_b_sq[0]);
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

// ---- Block kernels: P vectors against one -----------------------------------
//
// The BlockKernel signature (metric.h): out[p] = distance(many[p], one),
// with the bits of the single kernel above.

// The order a block kernel sums its pairs in: block by block across the
// vectors (sums_in_blocks_of_*), or each vector to its end before the next
// (sums_in_blocks_of_*_one_by_one). Both give every pair the same bits.
enum class Order { kBlockByBlock, kOneByOne };

template <typename W, typename Term, size_t P, Order kOrder>
inline void sums_of_32(const float* one, const float* const* many, size_t n, float (&out)[P]) {
  if constexpr (kOrder == Order::kOneByOne) {
    sums_in_blocks_of_32_one_by_one<W, Term>(one, many, n, out);
  } else {
    sums_in_blocks_of_32<W, Term>(one, many, n, out);
  }
}

template <typename W, size_t P, Order kOrder>
inline size_t blocks_of_16_in_order(const float* one, const float* const* many, size_t n,
                                    __m256 (&s)[P]) {
  if constexpr (kOrder == Order::kOneByOne) {
    return blocks_of_16_one_by_one_into<W>(one, many, n, s);
  } else {
    return blocks_of_16_into<W>(one, many, n, s);
  }
}

template <typename W, size_t P, Order kOrder>
void l2_block(const float* one, float, const float* const* many, const float*, size_t n,
              float* out) {
  float sums[P];
  sums_of_32<W, SquaredDifference, P, kOrder>(one, many, n, sums);
  for (size_t p = 0; p < P; ++p) out[p] = sums[p];
}

template <typename W, size_t P, Order kOrder>
void dot_block(const float* one, float, const float* const* many, const float*, size_t n,
               float* out) {
  float sums[P];
  sums_of_32<W, Product, P, kOrder>(one, many, n, sums);
  for (size_t p = 0; p < P; ++p) out[p] = -sums[p];
}

// cosine_finish_with_norms of four pairs, lane by lane, with its bits: the
// product of the norms, the correctly rounded quotient, the clamps, and 1
// where the product is not a positive finite number. max(-1, s) is
// (-1 > s ? -1 : s) and min(1, s) is (1 < s ? 1 : s), the scalar clamps' own
// comparisons, so a NaN quotient stays NaN.
inline __m128 cosine_finish_four(__m128 dots, __m128 many_norms, float one_norm) {
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 w = _mm_mul_ps(many_norms, _mm_set1_ps(one_norm));
  const __m128 usable = _mm_and_ps(_mm_cmpgt_ps(w, _mm_setzero_ps()),
                                   _mm_cmplt_ps(w, _mm_set1_ps(__builtin_inff())));
  __m128 s = _mm_div_ps(dots, w);
  s = _mm_max_ps(_mm_set1_ps(-1.0f), s);
  s = _mm_min_ps(one, s);
  return _mm_blendv_ps(one, _mm_sub_ps(one, s), usable);
}

// values[0 .. count - 1], count <= 4, in the first lanes (1 in the others).
inline __m128 load_lanes(const float* values, size_t count) {
  if (count == 4) return _mm_loadu_ps(values);
  float lanes[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  for (size_t g = 0; g < count; ++g) lanes[g] = values[g];
  return _mm_loadu_ps(lanes);
}

// cosine_distance_with_norms for every pair, with norms from cosine_norm.
// Where no tails are left, four pairs are reduced and finished in one
// register each, their sums never leaving it.
template <typename W, size_t P, Order kOrder>
void cosine_block(const float* one, float one_norm, const float* const* many,
                  const float* many_norms, size_t n, float* out) {
  __m256 s[P];
  size_t i = blocks_of_16_in_order<W, P, kOrder>(one, many, n, s);
  i = add_blocks_of_8<Product>(one, many, n, i, s);
  if (i == n) {
    for (size_t p = 0; p < P; p += 4) {
      const size_t count = std::min<size_t>(4, P - p);
      const __m128 dots = reduce_four(s + p, count);
      store_lanes(cosine_finish_four(dots, load_lanes(many_norms + p, count), one_norm), count,
                  out + p);
    }
    return;
  }
  float dots[P];
  finish_sums<Product>(one, many, n, i, s, dots);
  for (size_t p = 0; p < P; ++p) {
    out[p] = cosine_finish_with_norms(dots[p], many_norms[p], one_norm);
  }
}

template <typename W, size_t P, Order kOrder = Order::kBlockByBlock>
BlockKernel block_kernel(Metric metric) {
  if (metric == Metric::kL2) return {P, l2_block<W, P, kOrder>, nullptr};
  if (metric == Metric::kCosine) return {P, cosine_block<W, P, kOrder>, cosine_norm<W>};
  return {P, dot_block<W, P, kOrder>, nullptr};
}

}  // namespace
}  // namespace lumora::blocked
