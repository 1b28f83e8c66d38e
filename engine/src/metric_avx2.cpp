// Vectorised kernels on AVX2 registers. This unit alone is compiled with
// -mavx2 -mfma and is only entered after the run-time check in metric.cpp
// has passed. The summation orders live in metric_blocked.h.
#include <immintrin.h>

#include "metric_blocked.h"

namespace lumora::avx2 {

namespace {

// 16 lanes as the two 8-lane accumulators they are.
struct Wide {
  struct Value {
    __m256 first, second;
  };
  static Value zero() { return {_mm256_setzero_ps(), _mm256_setzero_ps()}; }
  static Value load(const float* p) { return {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)}; }
  static Value sub(Value x, Value y) {
    return {_mm256_sub_ps(x.first, y.first), _mm256_sub_ps(x.second, y.second)};
  }
  static Value fmadd(Value x, Value y, Value acc) {
    return {_mm256_fmadd_ps(x.first, y.first, acc.first),
            _mm256_fmadd_ps(x.second, y.second, acc.second)};
  }
  static __m256 halves_sum(Value w) { return _mm256_add_ps(w.first, w.second); }
};

}  // namespace

float l2_distance(const float* a, const float* b, size_t n) {
  return blocked::l2_distance<Wide>(a, b, n);
}

BoundedL2 l2_with_bound(const float* a, const float* b, size_t n, double threshold, size_t first,
                        size_t every) {
  return blocked::l2_with_bound<Wide>(a, b, n, threshold, first, every);
}

float dot_distance(const float* a, const float* b, size_t n) {
  return blocked::dot_distance<Wide>(a, b, n);
}

float cosine_distance(const float* a, const float* b, size_t n) {
  return blocked::cosine_distance<Wide>(a, b, n);
}

float cosine_norm(const float* v, size_t n) { return blocked::cosine_norm<Wide>(v, n); }

float cosine_distance_with_norms(const float* a, const float* b, size_t n, float norm_a,
                                 float norm_b) {
  return blocked::cosine_distance_with_norms<Wide>(a, b, n, norm_a, norm_b);
}

}  // namespace lumora::avx2

namespace lumora {

// Three vectors a call: each L2 or DOT pair holds four accumulators in
// registers, and with four pairs the 16 AVX2 registers no longer hold them
// all: three is faster than two, and four no faster than three for L2 and
// slower for DOT. A COSINE pair holds two, so six pairs fit; graph walks
// over 256-dimensional text vectors built and searched faster with six
// than with three.
BlockKernel avx2_block_kernel(Metric metric) {
  if (metric == Metric::kCosine) return blocked::block_kernel<avx2::Wide, 6>(metric);
  return blocked::block_kernel<avx2::Wide, 3>(metric);
}

BlockKernel avx2_streaming_block_kernel(Metric metric) {
  return blocked::block_kernel<avx2::Wide, 4, blocked::Order::kOneByOne>(metric);
}

// On rows in L2 or L3, eight rows one by one beat four and six one by one
// and every width block by block (from four rows on, their four
// accumulators each no longer fit in the registers). COSINE too, now that
// its finish takes four rows a register; before, six rows block by block
// had been its best.
BlockKernel avx2_in_cache_block_kernel(Metric metric) {
  return blocked::block_kernel<avx2::Wide, 8, blocked::Order::kOneByOne>(metric);
}

}  // namespace lumora
